/*
 * Turns the text of a hardware address into a wake-up packet and sends it over UDP. Both addresses
 * are checked before a socket is opened, so bad input sends nothing. After that the first system
 * call that fails ends the send. No state outlives a call.
 */
#include "net/wake_on_lan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vidovo {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The range is checked after each digit, so a long text cannot overflow the value: "00ff" gives
// 255, while "100" fails at its third digit with 256. A lone "+" counts as empty.
std::optional<std::uint8_t> hex_byte(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Callers pass errno in the return statement itself, so it is read before Socket's destructor
// calls close, which may change it.
Error system_error_text(int error) { return Error{"", std::system_category().message(error)}; }

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<MacAddress> parse_mac(std::string_view text) {
    std::vector<std::uint8_t> kept;
    for (;;) {
        const auto cut = text.find_first_of(":-");
        // At the last part cut is npos and substr takes the whole rest, so that part is read
        // before the loop ends. "1:2:3:4:5:6:zz" still gives an address, because "zz" is skipped.
        if (auto byte = hex_byte(text.substr(0, cut))) kept.push_back(*byte);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    if (kept.size() != 6) return std::nullopt;
    MacAddress mac;
    std::copy(kept.begin(), kept.end(), mac.begin());
    return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
    MagicPacket packet;
    std::fill_n(packet.begin(), 6, 0xFF);
    // The last copy, i = 15, starts at byte 96 and ends at 102, exactly the packet's size.
    for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * 6);
    return packet;
}

Status send_wake_on_lan(std::string_view mac_text, const std::optional<std::string>& broadcast) {
    const auto mac = parse_mac(mac_text);
    if (!mac) return Error{"bad_request", "invalid MAC address"};
    const std::string host = broadcast.value_or("255.255.255.255");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // inet_pton takes exactly four dotted decimal parts: no names, no shorthand forms. It reads
    // only up to a NUL, so a text holding one is refused first: the whole text must be the address.
    if (host.find('\0') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        return Error{"bad_request", "the broadcast address must be an IPv4 address"};

    const MagicPacket packet = magic_packet(*mac);
    Socket socket;
    if (socket.fd() < 0) return system_error_text(errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return system_error_text(errno);
    const int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return system_error_text(errno);
    for (const std::uint16_t port : wake_on_lan_ports) {
        to.sin_port = htons(port);
        ssize_t sent;
        do {
            sent = ::sendto(socket.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof to);
        } while (sent < 0 && errno == EINTR);
        // A failure on the second port is reported although the first datagram has already gone
        // out.
        if (sent < 0) return system_error_text(errno);
    }
    return success();
}

}  // namespace vidovo
