#include "stream/helper_lines.hpp"

#include <array>

#include "base/utf8.hpp"

namespace vidovo {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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
    while (!words.empty() && !ascii_alnum(words.front())) words.remove_prefix(1);
    auto starts_with_any = [&](const auto& texts) {
        for (auto text : texts)
            if (words.substr(0, text.size()) == text) return true;
        return false;
    };
    if (kind == "voice" && starts_with_any(voice_connected)) return HelperLineSignal::connected;
    if (kind == "clip" && starts_with_any(clip_connected)) return HelperLineSignal::connected;
    return HelperLineSignal::none;
}

void LineSplitter::consume(std::string_view bytes) {
    if (bytes.empty()) return;
    pending_ = true;
    ends_with_cr_ = bytes.back() == '\r';
    if (!valid_) return;
    std::string joined;
    std::string_view s = bytes;
    if (!carry_.empty()) {
        joined = carry_;
        joined.append(bytes);
        s = joined;
        carry_.clear();
    }
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8_at(s, i);
        if (!step.valid) {
            const auto lead = static_cast<unsigned char>(s[i]);
            // A character whose bytes the next read brings: keep its start for then.
            if (lead >= 0xC2 && lead <= 0xF4 && i + step.len == s.size()) {
                carry_.assign(s.substr(i));
                return;
            }
            valid_ = false;
            return;
        }
        if (chars_ < max_chars_) kept_.append(s.substr(i, step.len));
        ++chars_;
        i += step.len;
    }
}

bool LineSplitter::end_line(std::vector<std::string>& lines) {
    if (!carry_.empty()) valid_ = false;  // the line ended inside a character
    if (!valid_) {
        broken_ = true;
        return false;
    }
    // The "\r" of a "\r\n" ending is the line's last character; past the cut it was not kept.
    if (ends_with_cr_ && chars_ <= max_chars_) kept_.pop_back();
    lines.push_back(std::move(kept_));
    kept_.clear();
    chars_ = 0;
    ends_with_cr_ = false;
    pending_ = false;
    return true;
}

bool LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
    if (broken_) return false;
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
        consume(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        if (!end_line(lines)) return false;
    }
    consume(bytes);
    return true;
}

bool LineSplitter::finish(std::vector<std::string>& lines) {
    if (broken_) return false;
    if (!pending_) return true;
    ends_with_cr_ = false;  // only a "\r" before a line feed is part of the ending
    return end_line(lines);
}

}  // namespace vidovo
