#include "files/commands.hpp"

#include "files/files.hpp"

namespace vidovo {
namespace {

struct CaptureDownloadArgs {
    Result<DaemonTarget> target = DaemonTarget{};
    std::string device;
    std::string id;
    std::string dest;
    std::string then;
    static auto fields() {
        return std::tuple{arg::parsed("ip", &CaptureDownloadArgs::target, parse_daemon_target),
                          arg::field("device", &CaptureDownloadArgs::device),
                          arg::field("id", &CaptureDownloadArgs::id), arg::field("dest", &CaptureDownloadArgs::dest),
                          arg::field("then", &CaptureDownloadArgs::then)};
    }
};

struct LocalListArgs {
    std::string path;
    static auto fields() { return std::tuple{arg::field("path", &LocalListArgs::path)}; }
};

Task cmd_capture_download(Core& core, CaptureDownloadArgs a) {
    auto saved = co_await capture_download(core.runtime, core.state, *core.services.desktop, std::move(a.target),
                                           std::move(a.device), std::move(a.id), std::move(a.dest), std::move(a.then));
    if (!saved) co_return saved.error();
    co_return std::move(*saved);
}

Task cmd_local_list(Core& core, LocalListArgs a) {
    auto listed = co_await local_list(core.runtime, std::move(a.path));
    if (!listed) co_return listed.error();
    co_return std::move(*listed);
}

}  // namespace

std::vector<Command> files_commands() {
    return {
        async_command<CaptureDownloadArgs>("capture_download", cmd_capture_download),
        async_command<LocalListArgs>("local_list", cmd_local_list),
    };
}

}  // namespace vidovo
