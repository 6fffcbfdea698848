#include "core/app_state.hpp"

namespace vidovo {

void register_transfer(AppState& state, const std::string& id, CancelToken token) {
    std::lock_guard lock(state.transfers.mutex);
    state.transfers.tokens.insert_or_assign(id, std::move(token));
}

void remove_transfer(AppState& state, const std::string& id, const CancelToken& token) {
    std::lock_guard lock(state.transfers.mutex);
    auto it = state.transfers.tokens.find(id);
    if (it != state.transfers.tokens.end() && it->second.same_as(token)) state.transfers.tokens.erase(it);
}

void transfer_cancel(AppState& state, const std::string& id) {
    std::optional<CancelToken> token;
    {
        std::lock_guard lock(state.transfers.mutex);
        auto it = state.transfers.tokens.find(id);
        if (it != state.transfers.tokens.end()) token = it->second;
    }
    // Cancelled outside the lock: the token's callbacks may reach the transfer, which takes the lock to remove itself.
    if (token) token->cancel();
}

std::uint64_t next_ws_id(AppState& state) {
    std::lock_guard lock(state.ws_last_id.mutex);
    return ++state.ws_last_id.last;
}

}  // namespace vidovo
