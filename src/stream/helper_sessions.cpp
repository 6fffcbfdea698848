#include "stream/helper_sessions.hpp"

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "base/await.hpp"
#include "base/channel.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "programs/child.hpp"
#include "programs/line_reader.hpp"
#include "programs/zv_locator.hpp"
#include "stream/helper_lines.hpp"
#include "stream/names.hpp"
#include "targets/targets.hpp"

namespace vidovo {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// At most this many sessions run at once.
constexpr std::size_t max_sessions = 6;
constexpr std::size_t note_chars = 58;

// What the three tasks of one session share.
struct Session {
    Session(AppLink& l, std::uint64_t i, std::string d, std::string k, bool f)
        : link(l), id(i), device(std::move(d)), kind(std::move(k)), has_feature(f) {}

    AppLink& link;
    const std::uint64_t id;
    const std::string device;
    const std::string kind;
    const bool has_feature;
    // Whether the viewer was last told "live"; changed only by exchange, so of two readers that see
    // a connected line at once exactly one tells the viewer.
    std::atomic<bool> live{false};

    std::string last_error_line() {
        std::lock_guard lock(mutex);
        return last_err;
    }
    void set_last_error_line(std::string line) {
        std::lock_guard lock(mutex);
        last_err = std::move(line);
    }

private:
    std::mutex mutex;
    std::string last_err;
};

void on_line(Session& s, const char* stream, std::string line) {
    if (stream == std::string_view("err")) s.set_last_error_line(line);
    if (s.has_feature) {
        switch (helper_line_signal(s.kind, line)) {
            case HelperLineSignal::lost:
                if (s.live.exchange(false)) set_features(s.device, s.kind, "starting", "Reconnecting");
                break;
            case HelperLineSignal::connected:
                if (!s.live.exchange(true)) set_features(s.device, s.kind, "live", "");
                break;
            case HelperLineSignal::none:
                break;
        }
    }
    shell::Value event;
    event["id"] = s.id;
    event["stream"] = stream;
    event["line"] = std::move(line);
    s.link.emit("helper-line", std::move(event));
}

// Passes every line of one of the child's outputs on, until the pipe ends (drained once the exit
// watcher said the child has exited), fails or carries a line that is not UTF-8. `drained` goes
// with it: the exit watcher learns from it that the output has all been read.
asio::awaitable<void> read_helper_lines(std::shared_ptr<Session> s, const char* stream,
                                        std::shared_ptr<OutputPipe> pipe, SignalSender drained) {
    // Enough bytes for the characters a line is cut to, whatever their width.
    constexpr std::size_t keep = helper_line_chars * 4;
    co_await read_lines(
        *pipe,
        [&](std::string_view line) {
            on_line(*s, stream, std::string(first_chars(line, helper_line_chars)));
            return true;
        },
        keep);
    // A child that goes on writing after a line that is not UTF-8 gets a broken pipe, not a full one.
    pipe->close();
    static_cast<void>(drained);
}

// Ends the child when the session is stopped, waits for its end, takes the session out of the
// registry, tells the viewer and the page.
asio::awaitable<void> watch_helper_exit(std::shared_ptr<Session> s, ChildProcess child, ProcessRef process,
                                        std::shared_ptr<OutputPipe> out, std::shared_ptr<OutputPipe> err,
                                        SignalReceiver stop, SignalReceiver drained, HelperTimings timings) {
    bool stopped = false;
    std::optional<int> status;
    auto first = co_await (child.wait() || stop.recv());
    if (first.index() == 0) {
        status = std::get<0>(first);
    } else {
        stopped = true;
        // Through the child's own handle: never a process that merely took over its number.
        process.signal(SIGINT);
        auto ended = co_await (child.wait() || sleep_for(timings.stop_grace));
        if (ended.index() == 0) {
            status = std::get<0>(ended);
        } else {
            child.kill();
            status = co_await child.wait();
        }
    }

    // What the helper wrote last may still be in the pipes: the readers take all of it (the
    // child has exited, so it is there and no more comes from it) before the last line is read.
    // They never wait for a grandchild that holds the pipes open.
    out->child_exited();
    err->child_exited();
    co_await drained.recv();

    static_cast<void>(helper_sessions_take(s->id));
    const bool exited = status && WIFEXITED(*status);
    const bool signalled = status && WIFSIGNALED(*status);
    if (s->has_feature && !helper_sessions_has(s->device, s->kind)) {
        if (stopped || signalled || (exited && WEXITSTATUS(*status) == 0)) {
            set_features(s->device, s->kind, "off", "");
        } else {
            std::string note = s->last_error_line();
            set_features(s->device, s->kind, "error", note.empty() ? "zv stopped" : note);
        }
    }

    shell::Value event;
    event["id"] = s->id;
    event["code"] = exited ? shell::Value(WEXITSTATUS(*status)) : shell::Value(nullptr);
    event["signal"] = signalled;
    s->link.emit("helper-exit", std::move(event));
}

// The `zv` arguments of a session; the target goes after "--" when it looks like an option.
Result<std::vector<std::string>> helper_arguments(const HelperSpec& spec, const std::string& target,
                                                  bool after_dashes) {
    std::vector<std::string> args;
    if (spec.kind == "clip") {
        args = {"clip-sync", target};
        if (spec.no_images.value_or(false)) args.emplace_back("--no-images");
    } else if (spec.kind == "voice") {
        const std::string mode = spec.mode.value_or("mic");
        if (mode != "mic" && mode != "speaker" && mode != "duplex")
            return make_error("bad_request", "voice mode must be mic, speaker or duplex");
        args = {"voice", target, "--mode", mode, "--stats-json"};
    } else {
        return make_error("bad_request", "unknown helper");
    }
    if (after_dashes) {
        args.erase(args.begin() + 1);
        args.emplace_back("--");
        args.push_back(target);
    }
    return args;
}

void fire_stops(std::vector<HelperSession> sessions) {
    for (auto& session : sessions)
        if (session.stop) static_cast<void>(session.stop->send(Signal{}));
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> start_helper(Core& core, HelperSpec spec) {
    // The name is checked before anything is remembered under it.
    if (auto named = is_machine_name(spec.device); !named) co_return named.error();

    std::optional<std::string> connect_id;
    if (spec.connect_id) {
        if (!spec.connect_id->empty()) {
            remember_connect_id(spec.device, spec.connect_id);
            connect_id = spec.connect_id;
        }
    } else {
        connect_id = remembered_connect_id(spec.device);
    }
    if (connect_id && !is_account_computer_id(*connect_id))
        co_return make_error("bad_request", "that is not an account computer id");
    const std::string target = connect_id ? *connect_id : spec.device;
    auto args = helper_arguments(spec, target, connect_id && connect_id->front() == '-');
    if (!args) co_return args.error();

    auto tool = co_await core.runtime.blocking([] { return find_zv_cli(); });
    if (!tool) co_return zv_not_found_error();

    const bool has_feature = spec.kind == "clip" || spec.mode.value_or("mic") != "speaker";

    // The session is registered before its child starts, in the same step as the count, so that
    // starts racing each other can never run more than the limit together. The sessions it
    // replaces are taken out first (so they do not count) but told to stop only once this one is
    // registered: their ends then see it and leave the viewer alone.
    auto replaced = helper_sessions_take_matching(spec.device, spec.kind);
    auto [stop_tx, stop_rx] = signal_pair();
    HelperSession entry;
    entry.kind = spec.kind;
    entry.device = spec.device;
    entry.stop = std::move(stop_tx);
    const auto id = helper_sessions_insert_within(std::move(entry), max_sessions);
    fire_stops(std::move(replaced));
    if (!id) co_return make_error("busy", "too many voice or clipboard sessions are already running");

    if (has_feature) set_features(spec.device, spec.kind, "starting", "");

    auto strand = asio::make_strand(core.runtime.executor());
    auto started = start_piped(strand, tool->path, *args, StdioPipes{false, true, true});
    if (!started) {
        static_cast<void>(helper_sessions_take(*id));
        if (has_feature) set_features(spec.device, spec.kind, "error", "could not start zv");
        co_return std::move(started).error();
    }
    ChildProcess child = std::move(started->process);
    ProcessRef process = child.process_ref();
    // False when the session was stopped while its child started: the watcher then finds the stop
    // signal waiting and ends the child at once.
    static_cast<void>(helper_sessions_set_process(*id, static_cast<std::uint32_t>(child.pid()), process));

    shell::Value event;
    event["id"] = *id;
    event["kind"] = spec.kind;
    event["device"] = spec.device;
    event["mode"] = spec.mode ? shell::Value(*spec.mode) : shell::Value(nullptr);
    event["no_images"] = spec.no_images.value_or(false);
    core.link.emit("helper-started", std::move(event));

    auto session = std::make_shared<Session>(core.link, *id, spec.device, spec.kind, has_feature);
    // The readers and the exit watcher share the pipes, all on the session's strand.
    auto out = std::make_shared<OutputPipe>(std::move(started->out));
    auto err = std::make_shared<OutputPipe>(std::move(started->err));
    auto [drained_tx, drained_rx] = signal_pair();
    spawn_on(core.runtime, strand, read_helper_lines(session, "out", out, drained_tx));
    spawn_on(core.runtime, strand, read_helper_lines(session, "err", err, drained_tx));
    spawn_on(core.runtime, strand,
             watch_helper_exit(session, std::move(child), std::move(process), out, err, std::move(stop_rx),
                               std::move(drained_rx), core.state.timings.helper));
    co_return *id;
}

bool helper_stop(std::uint64_t id) {
    auto session = helper_sessions_take(id);
    if (!session || !session->stop) return false;
    return session->stop->send(Signal{});
}

void stop_device_helpers(const std::string& device, const std::string& kind) {
    fire_stops(helper_sessions_take_matching(device, kind));
}

void set_features(const std::string& device, const std::string& kind, const std::string& state,
                  const std::string& note) {
    const std::string feature = kind == "voice" ? "mic" : "clipboard";
    // Members sorted by name; the order means nothing to the viewer.
    nlohmann::json line = {
        {"cmd", "set_features"}, {feature, state}, {feature + "_note", std::string(first_chars(note, note_chars))}};
    // A viewer that went away meanwhile has nothing to be told.
    static_cast<void>(
        stream_procs_send_to_device(device, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace vidovo
