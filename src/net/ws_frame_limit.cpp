/*
 * Follows a websocket's incoming bytes through a small state machine and stops at the first frame
 * whose header announces more than the limit. Progress is kept between calls, so the bytes may be
 * split anywhere, and payloads are counted, not stored.
 */
#include "net/ws_frame_limit.hpp"

#include <algorithm>
#include <string>

#include <boost/system/error_category.hpp>

namespace vidovo {

namespace {

class FrameErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vidovo.websocket"; }
    std::string message(int) const override { return "WebSocket frame exceeded the 16 MiB limit"; }
};

}  // namespace

boost::beast::error_code frame_error_code(frame_error e) {
    // An error_code keeps only a pointer to its category, so the category must outlive every code
    // made from it.
    static const FrameErrorCategory category;
    return {static_cast<int>(e), category};
}

bool FrameScanner::feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !too_long_) {
        switch (state_) {
            case State::answer_head:
                // Keeps the last four bytes, so the blank line is found even when it is split
                // between two calls.
                tail_ = tail_ << 8 | p[i++];
                if (tail_ == 0x0d0a0d0a) state_ = State::frame_head;
                break;
            case State::payload: {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
                i += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::frame_head;
                break;
            }
            case State::frame_head:
                head_[head_len_++] = p[i++];
                if (head_len_ == head_size()) end_of_head();
                break;
        }
    }
    return !too_long_;
}

// Asked again after each byte, as the answer can grow at the second: 0xFE there (masked, length
// 126) gives 2 + 2 + 4 = 8. The longest header, 14 bytes, just fills head_.
std::size_t FrameScanner::head_size() const {
    if (head_len_ < 2) return 2;
    const unsigned len7 = head_[1] & 0x7f;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
}

void FrameScanner::end_of_head() {
    const unsigned len7 = head_[1] & 0x7f;
    std::uint64_t len = len7;
    if (len7 >= 126) {
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        len = 0;
        for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | head_[2 + k];
    }
    head_len_ = 0;
    if (len > ws_frame_limit) {
        too_long_ = true;
        return;
    }
    remaining_ = len;
    state_ = len ? State::payload : State::frame_head;
}

}  // namespace vidovo
