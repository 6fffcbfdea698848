#include "xfer/commands.hpp"

#include "xfer/xfer.hpp"

namespace vidovo {
namespace {

// The arguments of a transfer command are its request and the channel its messages go to.
struct FilesUploadArgs : xfer::UploadRequest {
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesUploadArgs::id),
                          arg::parsed("ip", &FilesUploadArgs::target, parse_daemon_target),
                          arg::field("localPath", &FilesUploadArgs::local_path),
                          arg::field("zaduzuPath", &FilesUploadArgs::zaduzu_path),
                          arg::channel("onEvent", &FilesUploadArgs::on_event, xfer::undelivered_error)};
    }
};

struct FilesDownloadArgs : xfer::DownloadRequest {
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesDownloadArgs::id),
                          arg::parsed("ip", &FilesDownloadArgs::target, parse_daemon_target),
                          arg::field("zaduzuPath", &FilesDownloadArgs::zaduzu_path),
                          arg::field("localDir", &FilesDownloadArgs::local_dir),
                          arg::field("name", &FilesDownloadArgs::name),
                          arg::channel("onEvent", &FilesDownloadArgs::on_event, xfer::undelivered_error)};
    }
};

struct TransferCancelArgs {
    std::string id;
    static auto fields() { return std::tuple{arg::field("id", &TransferCancelArgs::id)}; }
};

// A transfer's messages go to its per-call channel as they are made.
xfer::MessageOut channel_out(shell::ChannelPtr channel) {
    return [channel = std::move(channel)](const nlohmann::ordered_json& message) {
        if (channel) channel->send(message);
    };
}

Task cmd_files_upload(Core& core, FilesUploadArgs a) {
    auto out = channel_out(std::move(a.on_event));
    xfer::UploadRequest request = std::move(a);
    co_await xfer::files_upload(core.runtime, core.state, std::move(request), std::move(out));
    co_return shell::Value(nullptr);
}

Task cmd_files_download(Core& core, FilesDownloadArgs a) {
    auto out = channel_out(std::move(a.on_event));
    xfer::DownloadRequest request = std::move(a);
    co_await xfer::files_download(core.runtime, core.state, std::move(request), std::move(out));
    co_return shell::Value(nullptr);
}

Answer cmd_transfer_cancel(Core& core, const TransferCancelArgs& a) {
    transfer_cancel(core.state, a.id);
    return shell::Value(nullptr);
}

}  // namespace

std::vector<Command> xfer_commands() {
    return {
        async_command<FilesUploadArgs>("files_upload", cmd_files_upload),
        async_command<FilesDownloadArgs>("files_download", cmd_files_download),
        sync_command<TransferCancelArgs>("transfer_cancel", cmd_transfer_cancel),
    };
}

}  // namespace vidovo
