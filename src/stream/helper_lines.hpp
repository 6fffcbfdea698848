// Reading a voice or clipboard helper's output: splitting it into capped lines with bounded memory,
// and the `zv` tool's wording for a connection that came up or was lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vidovo {

// The longest line a helper's output is passed on with, in characters.
inline constexpr std::size_t helper_line_chars = 600;

// What one output line of a helper of `kind` ("voice" or "clip") says about its connection. Lost
// wins over connected: a line that mentions reconnecting is never taken as connected.
enum class HelperLineSignal { none, connected, lost };
HelperLineSignal helper_line_signal(std::string_view kind, std::string_view line);

// Splits a byte stream into lines at "\n" (a "\r" right before it is dropped), keeping only the
// first `max_chars` characters of each line. A line of any length costs at most that much memory:
// the rest is only checked as UTF-8 on its way past. A line that is not UTF-8 ends the splitting.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_chars = helper_line_chars) : max_chars_(max_chars) {}

    // Appends the lines that `bytes` completes to `lines`; false once a line was not UTF-8 (the
    // lines before it are appended, nothing after it is read).
    bool feed(std::string_view bytes, std::vector<std::string>& lines);
    // At the end of the stream: a last line without a line feed counts. False when it is not UTF-8.
    bool finish(std::vector<std::string>& lines);

private:
    void consume(std::string_view bytes);
    bool end_line(std::vector<std::string>& lines);

    std::size_t max_chars_;
    std::string kept_;       // the line's first characters, at most max_chars_
    std::size_t chars_ = 0;  // characters of the line so far, kept or not
    std::string carry_;      // a character cut off at the end of the last read
    bool valid_ = true;
    bool ends_with_cr_ = false;
    bool pending_ = false;  // bytes of an unfinished line were read
    bool broken_ = false;
};

}  // namespace vidovo
