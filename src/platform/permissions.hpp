// The privacy permissions the page asks about. Linux desktops have no per-application microphone or
// local-network permission and no privacy panes: the status is "unknown", and the three requests
// answer "unsupported" without sending, starting or opening anything.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vidovo {

// `microphone_status`: always "unknown". Any thread.
std::string microphone_status();

// `microphone_request`, `local_network_request`, `open_privacy_pane`: the "unsupported: ..." error
// saying why. Any thread.
Error microphone_request();
Error local_network_request();
Error open_privacy_pane();

}  // namespace vidovo
