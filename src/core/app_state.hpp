// AppState: the one managed application state, built once at start-up and handed to commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "core/timings.hpp"
#include "net/http.hpp"
#include "net/ws_queue.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// The running transfers' cancellation tokens by transfer id.
struct Transfers {
    std::mutex mutex;
    std::map<std::string, CancelToken> tokens;
};

struct AppState {
    // The waits and limits of every task that reaches this state.
    Timings timings;
    // The shared HTTP client on which daemon requests and transfers are built; every request sets its
    // own overall time-out.
    http::Client client{daemon_client_settings(std::chrono::seconds(4), std::chrono::seconds(30))};
    std::shared_ptr<WsSockets> ws_sockets = std::make_shared<WsSockets>();
    Transfers transfers;
    struct {
        std::mutex mutex;
        std::uint64_t last = 0;
    } ws_last_id;
};

// Registers `token` under `id`, replacing (and dropping) an older token of the same id.
void register_transfer(AppState& state, const std::string& id, CancelToken token);
// Removes the entry of `id` when it still holds `token` (a newer transfer of the same id keeps its own).
void remove_transfer(AppState& state, const std::string& id, const CancelToken& token);
// Cancels the token under exactly `id`, if any; the entry stays for its transfer to remove.
void transfer_cancel(AppState& state, const std::string& id);
// The next websocket id: the last one plus one, so the first is 1.
std::uint64_t next_ws_id(AppState& state);

}  // namespace vidovo
