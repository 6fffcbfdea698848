/*
 * Finds the local start folder and prepares and sends desktop notifications. The cleaned texts go
 * to the service passed in, and a reason it returns becomes an "unavailable" error.
 */
#include "platform/local.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

namespace vidovo {

namespace {

// Escapes &, <, >, " and ' for the notification body's markup.
std::string markup_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Working byte by byte keeps UTF-8 intact, because these five ASCII characters never occur
    // inside a multibyte sequence. For example, "a<b" becomes "a&lt;b".
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string local_home() {
    if (auto home = home_folder()) return lossy_utf8(*home);
    return "/";
}

NotificationTexts notification_texts(const std::string& title, const std::string& body) {
    // The limit of 300 applies before escaping, so the body sent can be longer: 300 double quotes
    // would become 1800 characters.
    return {sanitize_display_name(title, 200), markup_escape(sanitize_display_name(body, 300))};
}

Status notify_desktop(Notifications& service, const std::string& title, const std::string& body) {
    const auto texts = notification_texts(title, body);
    if (auto failure = service.send(texts.title, texts.body)) return make_error("unavailable", *failure);
    return success();
}

}  // namespace vidovo
