/*
 * Gives fixed answers to the page's permission questions: an unknown status, and an "unsupported"
 * error with its own text for each request.
 */
#include "platform/permissions.hpp"

namespace vidovo {

std::string microphone_status() { return "unknown"; }

Error microphone_request() {
    return make_error("unsupported", "Linux has no microphone permission for RI Vidovo to ask for");
}

Error local_network_request() {
    return make_error("unsupported", "Linux has no Local Network permission for RI Vidovo to ask for");
}

Error open_privacy_pane() { return make_error("unsupported", "Linux has no privacy settings pane to open"); }

}  // namespace vidovo
