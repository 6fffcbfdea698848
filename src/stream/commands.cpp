#include "stream/commands.hpp"

#include "programs/helpers.hpp"
#include "stream/helper_sessions.hpp"
#include "stream/setup.hpp"
#include "stream/stream.hpp"
#include "stream/viewer.hpp"

namespace vidovo {

auto StreamRequest::fields() {
    return std::tuple{
        arg::field("ip", &StreamRequest::ip),           arg::field("preset", &StreamRequest::preset),
        arg::field("device", &StreamRequest::device),   arg::field("name", &StreamRequest::name),
        arg::field("display", &StreamRequest::display), arg::field("connectId", &StreamRequest::connect_id)};
}

namespace {

struct StreamStopArgs {
    std::uint32_t pid = 0;
    static auto fields() { return std::tuple{arg::field("pid", &StreamStopArgs::pid)}; }
};

struct StreamCommandArgs {
    std::uint32_t pid = 0;
    json command;
    static auto fields() {
        return std::tuple{arg::field("pid", &StreamCommandArgs::pid),
                          arg::value("command", &StreamCommandArgs::command)};
    }
};

struct StreamSetClientArgs {
    std::string path;
    static auto fields() { return std::tuple{arg::field("path", &StreamSetClientArgs::path)}; }
};

struct HelperStartArgs {
    HelperSpec spec;
    static auto fields() {
        return std::tuple{arg::record("spec", &HelperStartArgs::spec, "HelperSpec", decode_helper_spec)};
    }
};

struct HelperStopArgs {
    std::uint64_t id = 0;
    static auto fields() { return std::tuple{arg::field("id", &HelperStopArgs::id)}; }
};

Task cmd_stream_start(Core& core, StreamRequest request) {
    auto pid = co_await stream_start(core, std::move(request));
    if (!pid) co_return pid.error();
    co_return shell::Value(*pid);
}

Answer cmd_stream_stop(Core& core, const StreamStopArgs& a) { return shell::Value(stream_stop(core, a.pid)); }

Answer cmd_stream_command(Core&, const StreamCommandArgs& a) {
    auto queued = stream_command(a.pid, a.command);
    if (!queued) return queued.error();
    return shell::Value(nullptr);
}

Answer cmd_stream_env(Core&, const NoArgs&) { return stream_env(stream_viewer_candidates()); }

Answer cmd_stream_set_client(Core&, const StreamSetClientArgs& a) {
    auto refused = stream_set_client(a.path);
    if (!refused) return refused.error();
    return shell::Value(nullptr);
}

Task cmd_stream_setup_status(Core&, NoArgs) { co_return stream_setup_status(); }

Task cmd_stream_setup_enable(Core&, NoArgs) {
    auto answer = stream_setup_enable();
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

Task cmd_helper_start(Core& core, HelperStartArgs a) {
    auto id = co_await start_helper(core, std::move(a.spec));
    if (!id) co_return std::move(id).error();
    co_return shell::Value(*id);
}

Answer cmd_helper_stop(Core&, const HelperStopArgs& a) { return shell::Value(helper_stop(a.id)); }

}  // namespace

std::vector<Command> stream_commands() {
    return {
        async_command<StreamRequest>("stream_start", cmd_stream_start),
        sync_command<StreamStopArgs>("stream_stop", cmd_stream_stop),
        sync_command<StreamCommandArgs>("stream_command", cmd_stream_command),
        sync_command<NoArgs>("stream_env", cmd_stream_env),
        sync_command<StreamSetClientArgs>("stream_set_client", cmd_stream_set_client),
        async_command<NoArgs>("stream_setup_status", cmd_stream_setup_status),
        async_command<NoArgs>("stream_setup_enable", cmd_stream_setup_enable),
        async_command<HelperStartArgs>("helper_start", cmd_helper_start),
        sync_command<HelperStopArgs>("helper_stop", cmd_helper_stop),
    };
}

}  // namespace vidovo
