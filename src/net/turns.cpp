#include "net/turns.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/resource.h>

#include "base/await.hpp"

namespace vidovo::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A waiter is handed its turn through its channel (capacity 1, so the hand-over never waits).
using Handover = asio::experimental::concurrent_channel<void(error_code)>;

struct Waiter {
    std::shared_ptr<Handover> handover;
    std::uint64_t serial = 0;  // the order of coming, over all parties
    bool bulk = false;
};

}  // namespace

struct Turn::Party {
    const PartyKey* key = nullptr;  // the keeper's own copy
    PartyBounds bounds;
    bool this_computer = false;
    std::size_t running = 0;
    std::deque<Waiter> waiting;  // in the order they came
};

namespace {

std::atomic<std::size_t> ceiling_set_by_test{0};

// How long an answer counts as recent: the page asks each computer every few seconds.
constexpr std::chrono::seconds answer_counts_for{60};
// The most parties whose last answer is remembered; the oldest answers are forgotten first.
constexpr std::size_t answers_remembered = 4096;

std::size_t ceiling_from_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 128, 4096);
}

// How many of `bound` turns bulk exchanges may hold, leaving `reserve`; at least one, so that they
// always move.
std::size_t bulk_share(std::size_t bound, std::size_t reserve) { return bound > reserve ? bound - reserve : 1; }

// The turns of the whole process.
class Keeper {
public:
    // Never destroyed: turns may still be given back while the process ends.
    static Keeper& get() {
        static Keeper* keeper = new Keeper;
        return *keeper;
    }

    std::mutex mutex;
    std::map<PartyKey, Turn::Party> parties;
    std::size_t running = 0;  // over all parties
    std::size_t waiting = 0;  // over all parties
    std::uint64_t last_serial = 0;
    // When each party last answered, for parties whose last exchange that ended got an answer.
    std::map<PartyKey, std::chrono::steady_clock::time_point> answered_at;

    bool answered_lately(const PartyKey& key) const {
        const auto it = answered_at.find(key);
        return it != answered_at.end() && std::chrono::steady_clock::now() - it->second < answer_counts_for;
    }
    void note_answer(const PartyKey& key) {
        const auto now = std::chrono::steady_clock::now();
        answered_at[key] = now;
        if (answered_at.size() <= answers_remembered) return;
        std::erase_if(answered_at, [&](const auto& entry) { return now - entry.second >= answer_counts_for; });
        while (answered_at.size() > answers_remembered)
            answered_at.erase(std::min_element(answered_at.begin(), answered_at.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    }

    std::size_t ceiling() const {
        const std::size_t set = ceiling_set_by_test.load();
        return set != 0 ? set : computed_ceiling_;
    }

    // Whether a party's own bound leaves room for one more exchange of this sort. Under the lock.
    static bool party_has_room(const Turn::Party& party, bool bulk) {
        const auto& b = party.bounds;
        return party.running < (bulk ? bulk_share(b.per_party, b.bulk_reserve) : b.per_party);
    }
    // How far up the ceiling an exchange of `party` may go: this computer's own services to the
    // top; others below the share kept for those; a party that holds a turn below the share kept
    // for parties that hold none as well, and one that holds none but has not answered lately below
    // the part of that share kept for those that have, so that computers that never answer, however
    // many of them hold turns, leave room for one that answers. Under the lock.
    std::size_t reach(const Turn::Party& party, bool bulk) const {
        const std::size_t all = ceiling();
        std::size_t top = all;
        if (!party.this_computer) {
            top -= all / 16;
            if (party.running > 0)
                top -= all / 8;
            else if (!answered_lately(*party.key))
                top -= all / 16;
        }
        return bulk ? std::min(top, bulk_share(all, all / 4)) : top;
    }
    bool fits(const Turn::Party& party, bool bulk) const {
        return party_has_room(party, bulk) && running < reach(party, bulk);
    }

    void start(Turn::Party& party) {
        ++party.running;
        ++running;
    }

    // Hands free turns to the waiters that may now take one, the longest waiting first, and adds
    // their channels to `granted` (told once the lock is released). Under the lock.
    void hand_on(std::vector<std::shared_ptr<Handover>>& granted) {
        while (waiting > 0) {
            Turn::Party* best = nullptr;
            std::deque<Waiter>::iterator best_waiter;
            for (auto& [key, party] : parties) {
                if (party.waiting.empty() || !party_has_room(party, false)) continue;
                // The first of the party's waiters that fits: a bulk one may not, a later single one may.
                const auto it = std::find_if(party.waiting.begin(), party.waiting.end(),
                                             [&](const Waiter& w) { return fits(party, w.bulk); });
                if (it != party.waiting.end() && (!best || it->serial < best_waiter->serial)) {
                    best = &party;
                    best_waiter = it;
                }
            }
            if (!best) return;
            granted.push_back(std::move(best_waiter->handover));
            best->waiting.erase(best_waiter);
            --waiting;
            start(*best);
        }
    }

    // Forgets a party that has nothing running or waiting. Under the lock.
    void forget_if_idle(Turn::Party& party) {
        if (party.running == 0 && party.waiting.empty()) parties.erase(*party.key);
    }

    void give_back(Turn::Party& party, bool answered) {
        std::vector<std::shared_ptr<Handover>> granted;
        {
            std::lock_guard lock(mutex);
            // An exchange that ended without an answer: the party is not known to answer any more.
            if (!answered) answered_at.erase(*party.key);
            --party.running;
            --running;
            hand_on(granted);
            forget_if_idle(party);
        }
        // Taken off the queue under the lock: the turn is the waiter's now, whether or not it is
        // still there to hear of it (then it gives the turn back itself).
        for (auto& handover : granted) handover->try_send(error_code{});
    }

    // What held the waiter up, for its failure. Under the lock.
    NoTurn why_not(const Turn::Party& party, bool bulk, bool cancelled) const {
        NoTurn why;
        why.cancelled = cancelled;
        why.party_full = !party_has_room(party, bulk);
        why.running = why.party_full ? party.running : running;
        return why;
    }

private:
    std::size_t computed_ceiling_ = ceiling_from_descriptor_limit();
};

}  // namespace

Turn::~Turn() {
    if (party_) Keeper::get().give_back(*party_, answered_);
}

void Turn::answered() {
    if (!party_ || answered_) return;
    answered_ = true;
    Keeper& keeper = Keeper::get();
    std::lock_guard lock(keeper.mutex);
    keeper.note_answer(*party_->key);
}

asio::awaitable<std::variant<Turn, NoTurn>> take_turn(PartyKey key, PartyBounds bounds, bool this_computer, bool bulk,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
    Keeper& keeper = Keeper::get();
    const auto executor = co_await asio::this_coro::executor;
    auto handover = std::make_shared<Handover>(executor, 1);
    Turn::Party* party = nullptr;
    bool started = false;
    {
        std::lock_guard lock(keeper.mutex);
        auto [it, fresh] = keeper.parties.try_emplace(std::move(key));
        party = &it->second;
        if (fresh) {
            party->key = &it->first;
            party->bounds = bounds;
            party->this_computer = this_computer;
        }
        // Whoever waits cannot take a turn now (hand_on would have given it one), so one that fits
        // goes ahead of nobody who could.
        started = keeper.fits(*party, bulk);
        if (started) {
            keeper.start(*party);
        } else {
            party->waiting.push_back(Waiter{handover, ++keeper.last_serial, bulk});
            ++keeper.waiting;
        }
    }
    if (started) co_return Turn(party);

    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(executor, *deadline);
        // Touches only what is safe from any thread: the flag and the channel.
        timer->async_wait([handover, timed_out](const error_code& ec) {
            if (ec) return;
            timed_out->store(true);
            handover->cancel();
        });
    }
    auto [ec] = co_await handover->async_receive(use_tuple);
    if (timer) timer->cancel();

    std::optional<Turn> turn;
    NoTurn why;
    {
        std::lock_guard lock(keeper.mutex);
        auto& waiting = party->waiting;
        const auto it =
            std::find_if(waiting.begin(), waiting.end(), [&](const Waiter& w) { return w.handover == handover; });
        // Off the queue: the turn was handed over, even when the wait ended on an error too late
        // to keep it from coming (it is then handed on at once, below).
        if (it == waiting.end()) turn.emplace(party);
        if (ec) why = keeper.why_not(*party, bulk, !timed_out->load());
        if (it != waiting.end()) {
            waiting.erase(it);
            --keeper.waiting;
            keeper.forget_if_idle(*party);
        }
    }
    if (!ec && turn) co_return std::move(*turn);
    co_return why;
}

asio::awaitable<std::variant<Turn, NoTurn>> take_lasting_turn(std::chrono::steady_clock::time_point deadline) {
    // No client has the number 0, so the party is no client's.
    PartyKey lasting{0, "connections that last", {}};
    const PartyBounds unbounded{std::numeric_limits<std::size_t>::max(), 0};
    co_return co_await take_turn(std::move(lasting), unbounded, true, true, deadline);
}

std::size_t exchange_ceiling() { return Keeper::get().ceiling(); }

std::size_t idle_connection_ceiling() { return exchange_ceiling() / 4; }

std::size_t exchanges_waiting_on_others() {
    Keeper& keeper = Keeper::get();
    std::lock_guard lock(keeper.mutex);
    std::size_t waiting = 0;
    for (const auto& [key, party] : keeper.parties)
        if (!party.this_computer) waiting += party.waiting.size();
    return waiting;
}

void set_exchange_ceiling(std::size_t ceiling) {
    std::vector<std::shared_ptr<Handover>> granted;
    Keeper& keeper = Keeper::get();
    {
        std::lock_guard lock(keeper.mutex);
        ceiling_set_by_test.store(ceiling);
        keeper.hand_on(granted);
    }
    for (auto& handover : granted) handover->try_send(error_code{});
}

}  // namespace vidovo::http
