// Waking a sleeping computer on the local network: the magic packet for its network card's
// hardware address, sent as UDP broadcasts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vidovo {

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

// The address of parts separated by ":" or "-". A part counts when it reads as a hexadecimal number
// from 0 to 255 (an optional "+", then hexadecimal digits, leading zeros allowed); other parts,
// empty ones included, are skipped. Exactly six counted parts give the address.
std::optional<MacAddress> parse_mac(std::string_view text);

// Six bytes of 0xFF, then the address sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// The ports a wake-up goes to, in order.
inline constexpr std::array<std::uint16_t, 2> wake_on_lan_ports{9, 7};

// `wol_send`: the magic packet for `mac`, one datagram to `broadcast` (255.255.255.255 when not
// given) on each port of wake_on_lan_ports, from a broadcast-enabled socket bound to any local
// IPv4 address. The broadcast address must be an IPv4 address literal: a name is never looked up,
// so nothing outside decides where the packet goes. Errors: "bad_request: invalid MAC address" and
// "bad_request: the broadcast address must be an IPv4 address" (nothing sent); the system's own
// text, without a kind, when the socket cannot be set up or a datagram cannot be sent (the first
// failure ends it).
Status send_wake_on_lan(std::string_view mac, const std::optional<std::string>& broadcast);

}  // namespace vidovo
