// Wake-on-LAN packets on the wire, inside a private network namespace: receivers on UDP ports 9
// and 7 of every local address check each datagram byte for byte. The loopback's broadcast address
// 127.255.255.255 stands in for a home network's; 255.255.255.255 has no route until a test adds one.
#include <unistd.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "net/wake_on_lan.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A UDP socket bound to 0.0.0.0:port, which broadcasts reach.
class Receiver {
public:
    explicit Receiver(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind");
    }
    ~Receiver() { ::close(fd_); }

    // Every datagram that arrives within `wait` of the last one (or of the call).
    std::vector<Bytes> datagrams(int wait_ms = 300) {
        timeval tv{0, wait_ms * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<Bytes> got;
        for (;;) {
            Bytes buffer(2048);
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) return got;
            buffer.resize(static_cast<std::size_t>(n));
            got.push_back(std::move(buffer));
        }
    }

private:
    int fd_;
};

// The packet as the standard has it, written out by hand.
Bytes expected_packet(const Bytes& mac) {
    Bytes packet(6, 0xFF);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

class WakeOnLan : public ::testing::Test {
protected:
    Receiver port9{9};
    Receiver port7{7};
};

TEST_F(WakeOnLan, OneMagicPacketGoesToEachPort) {
    ASSERT_TRUE(send_wake_on_lan("aa-bb-cc-0d-0e-0f", std::string("127.255.255.255")));
    const auto expected = std::vector<Bytes>{expected_packet({0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F})};
    EXPECT_EQ(port9.datagrams(), expected);
    EXPECT_EQ(port7.datagrams(), expected);
    EXPECT_EQ(expected.front().size(), 102u);
}

TEST_F(WakeOnLan, WithoutABroadcastAddressItGoesTo255x4) {
    // No route yet: the system's words alone, and nothing sent.
    auto unrouted = send_wake_on_lan("AA:BB:CC:DD:EE:FF", std::nullopt);
    ASSERT_FALSE(unrouted);
    EXPECT_EQ(unrouted.error().text(), "Network is unreachable");
    EXPECT_TRUE(port9.datagrams(100).empty());
    EXPECT_TRUE(port7.datagrams(100).empty());

    ASSERT_EQ(std::system("ip route add 255.255.255.255/32 dev lo"), 0);
    ASSERT_TRUE(send_wake_on_lan("AA:BB:CC:DD:EE:FF", std::nullopt));
    const auto expected = std::vector<Bytes>{expected_packet({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})};
    EXPECT_EQ(port9.datagrams(), expected);
    EXPECT_EQ(port7.datagrams(), expected);
}

TEST_F(WakeOnLan, RefusalsSendNothing) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"AA:BB:CC:DD:EE", std::string("127.255.255.255")},
        {"AABBCCDDEEFF", std::nullopt},
    };
    for (const auto& [mac, broadcast] : cases)
        EXPECT_EQ(send_wake_on_lan(mac, broadcast).error().text(), "bad_request: invalid MAC address") << mac;
    // A name would be looked up by whoever answers the resolver: only an address is taken.
    using namespace std::string_literals;
    for (const std::string& broadcast :
         {"localhost"s, ""s, "127.255.255"s, "127.0.0.0x1"s, "0177.255.255.255"s, "127.255.255.255:9"s, "::1"s,
          "ff02::1"s, " 127.255.255.255"s, "127.255.255.256"s, "127.0.0.1\0x"s, "127.255.255.255\0"s})
        EXPECT_EQ(send_wake_on_lan("AA:BB:CC:DD:EE:FF", broadcast).error().text(),
                  "bad_request: the broadcast address must be an IPv4 address")
            << broadcast;
    EXPECT_TRUE(port9.datagrams(100).empty());
    EXPECT_TRUE(port7.datagrams(100).empty());
}

TEST_F(WakeOnLan, TheCommandAnswersNullOrTheError) {
    CoreOptions options;
    options.args = {"ri-vidovo"};
    options.workers = 1;
    Core core(options);
    auto call = [&](json args) {
        testing::Call c("wol_send", std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_TRUE(c.resolver->wait());
        return c;
    };
    EXPECT_EQ(call({{"mac", "a:b:c:d:e:f"}, {"broadcast", "127.255.255.255"}}).resolver->value(), json(nullptr));
    EXPECT_EQ(port9.datagrams(), std::vector<Bytes>{expected_packet({10, 11, 12, 13, 14, 15})});
    EXPECT_EQ(call({{"mac", "a:b:c:d:e:f"}, {"broadcast", "router.local"}}).resolver->error(),
              "bad_request: the broadcast address must be an IPv4 address");
    // A NUL written into the page's text ("\u0000") reaches the command whole and is refused.
    EXPECT_EQ(call({{"mac", "a:b:c:d:e:f"}, {"broadcast", std::string("127.255.255.255\0x", 17)}}).resolver->error(),
              "bad_request: the broadcast address must be an IPv4 address");
    EXPECT_EQ(call({{"mac", "nonsense"}, {"broadcast", nullptr}}).resolver->error(),
              "bad_request: invalid MAC address");
    const auto missing = call({{"broadcast", "127.255.255.255"}}).resolver->error();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("invalid args `mac` for command `wol_send`", 0), 0u) << *missing;
    EXPECT_EQ(port7.datagrams(100).size(), 1u);
}

}  // namespace
}  // namespace vidovo
