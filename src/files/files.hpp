// The file commands that need no transfer engine: listing a folder of this computer, and saving a
// capture that a daemon keeps.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// `local_list`: the entries of one folder, folders first, then by lower-cased name. Its error texts
// carry no kind (Error::kind is empty).
boost::asio::awaitable<Result<nlohmann::ordered_json>> local_list(Runtime& runtime, std::string path);

// The `modified` text of a modification time (seconds and nanoseconds since the epoch), or null.
nlohmann::ordered_json utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds);

// `capture_download`: fetches capture `id` from the daemon that `target` names into Downloads/RI Vidovo (or the
// private captures folder for dest "cache"), then reveals or opens it through `desktop`:
// {path, bytes, mime}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> capture_download(Runtime& runtime, const AppState& state,
                                                                        Desktop& desktop, Result<DaemonTarget> target,
                                                                        std::string device, std::string id,
                                                                        std::string dest, std::string then);

}  // namespace vidovo
