// AppState: the one managed application state, built once at start-up and handed to commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cancel.hpp"
#include "ws.hpp"

namespace vidovo {

// The shared HTTP client's settings. The pooled client that uses them joins this record when the
// daemon client lands; every request sets its own overall time-out.
struct HttpClient {
    std::chrono::milliseconds connect_timeout{4000};
    std::chrono::milliseconds idle_timeout{30000};
    bool use_proxies = false;
    std::string user_agent = "RI-Vidovo/0.1.0";
};

// The running transfers' cancellation tokens by transfer id.
struct Transfers {
    std::mutex mutex;
    std::map<std::string, CancelToken> tokens;
};

struct AppState {
    HttpClient client;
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
