// File transfer between this computer and a zvd: the commands `files_upload` and `files_download`.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "targets/targets.hpp"

namespace vidovo::xfer {

// Where a transfer's messages go (the per-call channel in the application, a list in tests). Any
// thread; a message that cannot be delivered is dropped.
using MessageOut = std::function<void(const nlohmann::ordered_json&)>;

// One local file sent to a path on a zvd.
struct UploadRequest {
    std::string id;                                // the transfer's own id, which transfer_cancel names
    Result<DaemonTarget> target = DaemonTarget{};  // the page's `ip`
    std::string local_path;
    std::string zaduzu_path;
};

// One file on a zvd fetched into a local folder.
struct DownloadRequest {
    std::string id;                                // the transfer's own id, which transfer_cancel names
    Result<DaemonTarget> target = DaemonTarget{};  // the page's `ip`
    std::string zaduzu_path;
    std::string local_dir;  // the folder it lands in
    std::string name;       // its name there
};

// The message that ends a transfer's channel in place of one that cannot reach the page in time (the
// failure's text, this computer's shortage): its "error", with the code of this computer's own
// failures of descriptors, "io". The transfer itself runs on; its later messages go nowhere.
nlohmann::ordered_json undelivered_error(const std::string& failure);

// The command shape around an engine: register the id, run, remove, send the closing message.
boost::asio::awaitable<void> files_upload(Runtime& runtime, AppState& state, UploadRequest request, MessageOut out);
boost::asio::awaitable<void> files_download(Runtime& runtime, AppState& state, DownloadRequest request, MessageOut out);

}  // namespace vidovo::xfer
