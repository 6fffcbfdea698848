// Commands of file transfers and the local file list.
#include "commands/bodies.hpp"
#include "files/files.hpp"
#include "xfer/xfer.hpp"

namespace vidovo {
namespace {

// A transfer's messages go to its per-call channel as they are made.
xfer::MessageOut channel_out(shell::ChannelPtr channel) {
    return [channel = std::move(channel)](const nlohmann::ordered_json& message) {
        if (channel) channel->send(message);
    };
}

}  // namespace

Task cmd_files_upload(Core& core, FilesUploadArgs a) {
    co_await xfer::files_upload(core.runtime, core.state, std::move(a.id), std::move(a.ip), std::move(a.local_path),
                                std::move(a.zaduzu_path), channel_out(std::move(a.on_event)));
    co_return shell::Value(nullptr);
}

Task cmd_files_download(Core& core, FilesDownloadArgs a) {
    co_await xfer::files_download(core.runtime, core.state, std::move(a.id), std::move(a.ip), std::move(a.zaduzu_path),
                                  std::move(a.local_dir), std::move(a.name), channel_out(std::move(a.on_event)));
    co_return shell::Value(nullptr);
}

Answer cmd_transfer_cancel(Core& core, const TransferCancelArgs& a) {
    transfer_cancel(core.state, a.id);
    return shell::Value(nullptr);
}

Task cmd_capture_download(Core& core, CaptureDownloadArgs a) {
    auto saved = co_await capture_download(core.runtime, core.state, *core.services.desktop, std::move(a.ip),
                                           std::move(a.device), std::move(a.id), std::move(a.dest), std::move(a.then));
    if (!saved) co_return saved.error();
    co_return std::move(*saved);
}

Task cmd_local_list(Core& core, LocalListArgs a) {
    auto listed = co_await local_list(core.runtime, std::move(a.path));
    if (!listed) co_return listed.error();
    co_return std::move(*listed);
}

}  // namespace vidovo
