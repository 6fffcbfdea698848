#include "platform/presence.hpp"

#include <cstdio>

namespace vidovo {

namespace {
const char* const not_built = "owner confirmation is not available in this build yet";
}

std::string as_sentence(std::string_view reason) {
    std::string text(reason);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    while (!text.empty() && (text.back() == '.' || text.back() == '?')) text.pop_back();
    if (text.ends_with("\xE2\x80\xA6")) return text;
    return text + ".";
}

boost::asio::awaitable<PresenceOutcome> confirm_presence(Runtime&, std::string, PresenceTimings) {
    co_return PresenceOutcome{PresenceOutcome::Kind::unavailable, not_built};
}

PresenceOutcome ask_owner_authentication(const std::string&, std::chrono::milliseconds) {
    return {PresenceOutcome::Kind::unavailable, not_built};
}

int presence_test() {
    std::printf("unavailable: %s\n", not_built);
    std::fflush(stdout);
    return 1;
}

}  // namespace vidovo
