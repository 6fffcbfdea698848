// File transfer between this computer and a zvd: the commands `files_upload` and `files_download`.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/app_state.hpp"

namespace vidovo::xfer {

// Where a transfer's messages go (the per-call channel in the application, a list in tests). Any
// thread; a message that cannot be delivered is dropped.
using MessageOut = std::function<void(const nlohmann::ordered_json&)>;

// The command shape around an engine: register the id, run, remove, send the closing message.
boost::asio::awaitable<void> files_upload(Runtime& runtime, AppState& state, std::string id, std::string ip,
                                          std::string local_path, std::string zaduzu_path, MessageOut out);
boost::asio::awaitable<void> files_download(Runtime& runtime, AppState& state, std::string id, std::string ip,
                                            std::string zaduzu_path, std::string local_dir, std::string name,
                                            MessageOut out);

}  // namespace vidovo::xfer
