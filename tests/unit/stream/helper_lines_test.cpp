// What a helper's output line says about its connection.
#include "stream/helper_lines.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(HelperLineSignal, ReadsTheToolsWording) {
    using S = HelperLineSignal;
    struct Case {
        const char* kind;
        std::string line;
        S expected;
    };
    const Case cases[] = {
        {"clip", "  * CONNECTED TO office-pc", S::connected},  // blanks and a bullet before the words
        {"clip", "Clipboard sync: reconnected to office-pc", S::connected},
        {"clip", "\u2714 connected to office-pc", S::connected},  // a non-ASCII symbol in front
        {"clip", "not connected to anything", S::none},           // only at the start
        {"clip", "voice session with office-pc", S::none},        // another kind's wording
        {"voice", "Voice session with office-pc (mic)", S::connected},
        {"voice", "connected to office-pc", S::none},
        {"voice", "Connection LOST, trying again", S::lost},
        {"clip", "cannot reconnect: office-pc is offline", S::lost},
        {"voice", "[warn] reconnecting in 2s", S::lost},
        // Both at once: lost wins.
        {"clip", "connected to office-pc, reconnecting", S::lost},
        {"clip", "", S::none},
        {"video", "connected to office-pc", S::none},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_line_signal(c.kind, c.line), c.expected) << c.kind << ": " << c.line;
}

}  // namespace
}  // namespace vidovo
