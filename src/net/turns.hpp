// How many exchanges run at once. Each computer an exchange is with (its party) has a bound of its
// own, so that a computer that never answers holds only its own turns; all the exchanges of the
// process together stay under one ceiling, the guard against running out of descriptors. Parts of
// the ceiling are kept, so that no set of computers that never answer takes the last turns from one
// that does: a share for this computer's own services (its daemon, its connect service), which
// other parties never take, a share for parties that hold no turn, which a party holding one
// never takes, and within that a share for parties that answered lately, which parties that have
// not (computers that never answer, each with one turn) never take. Bulk exchanges (a transfer's many workers) never
// take the last turns of a party or of the ceiling, so a single request of the page always finds one.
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
    Turn(Turn&& o) noexcept : party_(o.party_), answered_(o.answered_) { o.party_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    // The party answered this exchange (its answer's head came). A party that answered lately may
    // take the share kept for such parties; one whose exchange ends without an answer loses it.
    void answered();

private:
    Party* party_;
    bool answered_ = false;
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
// cancellation ends the wait. `bounds` are the client's, the same for every call of one client;
// `this_computer` says that the party is one of this computer's own services, the same for every
// call on one party.
boost::asio::awaitable<std::variant<Turn, NoTurn>> take_turn(
    PartyKey party, PartyBounds bounds, bool this_computer, bool bulk,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// A turn for a connection that stays open past one exchange (a websocket), held for as long as it
// lasts, waited for until `deadline`: the descriptors such connections hold count under the ceiling
// too. They are one party of their own, without a bound of its own, and take turns as bulk exchanges
// do, so that however many are open a single request still finds a turn.
boost::asio::awaitable<std::variant<Turn, NoTurn>> take_lasting_turn(std::chrono::steady_clock::time_point deadline);

// The most exchanges the whole process runs at once: half the descriptors it may open, within
// limits. Bulk exchanges leave a quarter of it to the others; parties other than this computer's
// own services leave them a sixteenth; those that hold a turn leave an eighth more to those that
// hold none; and of those that hold none, those that have not answered in the last minute leave a
// sixteenth to those that have, so that however many computers that never answer each hold one
// turn, a computer that answers still finds one.
std::size_t exchange_ceiling();
// The most idle connections the process keeps for reuse, over all clients: a quarter of the
// exchange ceiling, so that connections kept for later never take the descriptors that running
// exchanges need.
std::size_t idle_connection_ceiling();
// Tests: sets the ceiling (0 goes back to the one worked out from the descriptor limit).
void set_exchange_ceiling(std::size_t ceiling);
// Tests: how many exchanges wait for a turn now with parties other than this computer's own
// services. Such a wait ends only when a turn of the process is given back (or its time runs out).
std::size_t exchanges_waiting_on_others();

}  // namespace vidovo::http
