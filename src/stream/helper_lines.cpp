#include "stream/helper_lines.hpp"

#include <array>
#include <string>

#include "base/text.hpp"

namespace vidovo {
namespace {

constexpr std::array<std::string_view, 3> lost_texts{"reconnecting", "cannot reconnect", "connection lost"};
constexpr std::array<std::string_view, 1> voice_connected{"voice session"};
constexpr std::array<std::string_view, 2> clip_connected{"connected to", "clipboard sync: reconnected to"};

}  // namespace

HelperLineSignal helper_line_signal(std::string_view kind, std::string_view line) {
    const std::string lower = ascii_lower(line);
    for (auto text : lost_texts)
        if (lower.find(text) != std::string::npos) return HelperLineSignal::lost;

    // The tool may put a bullet, blanks or a symbol before the words; only they count.
    std::string_view words = lower;
    while (!words.empty() && !is_ascii_alnum(words.front())) words.remove_prefix(1);
    auto starts_with_any = [&](const auto& texts) {
        for (auto text : texts)
            if (words.substr(0, text.size()) == text) return true;
        return false;
    };
    if (kind == "voice" && starts_with_any(voice_connected)) return HelperLineSignal::connected;
    if (kind == "clip" && starts_with_any(clip_connected)) return HelperLineSignal::connected;
    return HelperLineSignal::none;
}

}  // namespace vidovo
