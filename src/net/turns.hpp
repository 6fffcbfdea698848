// How many exchanges run at once. Each computer an exchange is with (its party) has a bound of its
// own, so that a computer that never answers holds only its own turns; all the exchanges of the
// process together stay under one ceiling, the guard against running out of descriptors. Bulk
// exchanges (a transfer's many workers) never take the last turns of a party or of the ceiling,
// so a single request of the page always finds one.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace vidovo::http {

// Who an exchange is with. Each client bounds its own parties.
struct PartyKey {
    std::uint64_t client = 0;
    std::string address;  // the host and port connected to
    std::string relayed;  // the computer behind a relay at `address`; empty when talking to it directly
    auto operator<=>(const PartyKey&) const = default;
};

struct PartyBounds {
    std::size_t per_party = 48;
    // Bulk exchanges leave this many turns of a party to the others.
    std::size_t bulk_reserve = 16;
};

// One exchange's turn; given back when it goes, to the longest waiting exchange that may take it.
class Turn {
public:
    struct Party;  // the keeper's record of a party, which lives as long as a turn of it does
    explicit Turn(Party* party) : party_(party) {}
    Turn(Turn&& o) noexcept : party_(o.party_) { o.party_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

private:
    Party* party_;
};

// Why a wait for a turn ended without one.
struct NoTurn {
    bool cancelled = false;  // else the time limit ran out
    // What was full when the time ran out: the party's own turns (else the process's ceiling), and
    // how many exchanges were running there.
    bool party_full = false;
    std::size_t running = 0;
};

// Waits for a turn on `party` (at once when one is free), until `deadline`; the awaiting task's
// cancellation ends the wait. `bounds` are the client's, the same for every call of one client.
boost::asio::awaitable<std::variant<Turn, NoTurn>> take_turn(
    PartyKey party, PartyBounds bounds, bool bulk, std::optional<std::chrono::steady_clock::time_point> deadline);

// The most exchanges the whole process runs at once: half the descriptors it may open, within
// limits. Bulk exchanges leave a quarter of it to the others.
std::size_t exchange_ceiling();
// Tests: sets the ceiling (0 goes back to the one worked out from the descriptor limit).
void set_exchange_ceiling(std::size_t ceiling);

}  // namespace vidovo::http
