#include "xfer/commands.hpp"

#include "xfer/xfer.hpp"

namespace vidovo {
namespace {

struct FilesUploadArgs {
    std::string id;
    std::string ip;
    std::string local_path;
    std::string zaduzu_path;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesUploadArgs::id), arg::field("ip", &FilesUploadArgs::ip),
                          arg::field("localPath", &FilesUploadArgs::local_path),
                          arg::field("zaduzuPath", &FilesUploadArgs::zaduzu_path),
                          arg::field("onEvent", &FilesUploadArgs::on_event)};
    }
};

struct FilesDownloadArgs {
    std::string id;
    std::string ip;
    std::string zaduzu_path;
    std::string local_dir;
    std::string name;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesDownloadArgs::id),
                          arg::field("ip", &FilesDownloadArgs::ip),
                          arg::field("zaduzuPath", &FilesDownloadArgs::zaduzu_path),
                          arg::field("localDir", &FilesDownloadArgs::local_dir),
                          arg::field("name", &FilesDownloadArgs::name),
                          arg::field("onEvent", &FilesDownloadArgs::on_event)};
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

}  // namespace

std::vector<Command> xfer_commands() {
    return {
        async_command<FilesUploadArgs>("files_upload", cmd_files_upload),
        async_command<FilesDownloadArgs>("files_download", cmd_files_download),
        sync_command<TransferCancelArgs>("transfer_cancel", cmd_transfer_cancel),
    };
}

}  // namespace vidovo
