// Reading a hardware address the way people write it, and the magic packet built from it.
#include "net/wake_on_lan.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(ParseMac, KeepsSixHexadecimalPartsAndSkipsTheRest) {
    const MacAddress aabbcc = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::pair<const char*, MacAddress> accepted[] = {
        {"AA:BB:CC:DD:EE:FF", aabbcc},
        {"aa-bb-cc-dd-ee-ff", aabbcc},
        {"aA:Bb-cc:dD-ee:FF", aabbcc},                                    // both separators, either case
        {"a:b:c:d:e:f", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},            // one digit is a byte
        {"0000AA:+BB:0:+0ff:1:2", {0xAA, 0xBB, 0x00, 0xFF, 0x01, 0x02}},  // leading zeros and "+"
        {"AA:BB:CC:DD:EE:FF:GG", aabbcc},                                 // a seventh part that is no number
        {"AA::BB:CC:DD:EE:FF", aabbcc},                                   // an empty part
        {":AA:BB:CC:DD:EE:FF-", aabbcc},
        {"AA:100:BB:CC:DD:EE:FF", aabbcc},                                // past 255: skipped
        {"AA: BB:CC:DD:EE:FF:11", {0xAA, 0xCC, 0xDD, 0xEE, 0xFF, 0x11}},  // " BB" is not a number
    };
    for (const auto& [text, mac] : accepted) {
        auto parsed = parse_mac(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, mac) << text;
    }
    const char* refused[] = {
        "AABBCCDDEEFF",          // one part, too large for a byte
        "AA:BB:CC:DD:EE",        // five
        "AA:BB:CC:DD:EE:FF:11",  // seven numbers
        "AA.BB.CC.DD.EE.FF",     // not a separator
        "",
        "+:+:+:+:+:+",
        "-AA:BB:CC:DD:EE:FF00000000000000000000000000000000000000000000000000000",
        "0x1:2:3:4:5:6",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_mac(text)) << text;
}

TEST(MagicPacket, IsSixFFBytesThenTheAddressSixteenTimes) {
    const MagicPacket packet = magic_packet({1, 2, 3, 0xFD, 0xFE, 0xFF});
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF) << i;
    for (std::size_t i = 6; i < packet.size(); i += 6)
        EXPECT_EQ((MacAddress{packet[i], packet[i + 1], packet[i + 2], packet[i + 3], packet[i + 4], packet[i + 5]}),
                  (MacAddress{1, 2, 3, 0xFD, 0xFE, 0xFF}))
            << i;
}

}  // namespace
}  // namespace vidovo
