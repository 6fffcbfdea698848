// Interim answers (status 1xx) that a server may send before the final answer to a request, and
// which every HTTP client of the native side reads past the same way: the request client
// (net/http.hpp) and the websocket's opening handshake (net/ws_frame_limit.hpp).
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace vidovo::http {

// The most bytes of interim answers read before a final answer, all of them together: a peer that
// sends them for ever fails a request that has no time limit of its own instead of holding it.
// 64 KiB is the most one answer's head may take, and holds some two thousand "100 Continue".
inline constexpr std::size_t interim_answers_limit = 64 * 1024;

// Why the answers before the final one could not be read past.
enum class InterimError {
    // A 101 to a request that asked for no upgrade: what follows is no longer HTTP this client reads.
    unasked_switch = 1,
    // More than interim_answers_limit bytes of interim answers.
    too_long,
};
boost::system::error_code interim_error_code(InterimError e);

// Skips each interim answer whole, up to its blank line, until the final answer's head begins. A 101
// is the final answer to a request that asked for an upgrade, and a failure of the answer to any other.
class InterimAnswers {
public:
    explicit InterimAnswers(bool upgrade_asked) : upgrade_asked_(upgrade_asked) {}

    struct Step {
        enum Kind {
            need_more,   // more of the answer must arrive to tell
            interim,     // the first `length` bytes are an interim answer: drop them and look again
            final_head,  // the final answer's head begins here
            failed,      // `error` says why
        } kind;
        std::size_t length = 0;
        boost::system::error_code error{};
    };

    // Looks at what has arrived of the answer, from where the answers already dropped ended.
    Step look(std::string_view arrived);

private:
    bool upgrade_asked_;
    std::size_t dropped_ = 0;  // the bytes of the interim answers dropped so far
    std::size_t scanned_ = 0;  // how far the current interim answer has been searched for its end
};

}  // namespace vidovo::http
