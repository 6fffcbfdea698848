// The idle keep-alive connections of the clients, per client, host and port, and computer behind a relay.
#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/socket.h>

#include "net/http_detail.hpp"

namespace vidovo::http {

bool nothing_waiting(Connection& c) {
    if (c.buffer.size() != 0 || !c.stream.socket().is_open()) return false;
    char byte;
    const auto n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ConnectionPtr IdleConnections::take(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    ConnectionPtr found;
    // The most recently used first: it is the least likely to have been closed meanwhile.
    while (!found && !list.empty()) {
        Entry entry = std::move(list.back());
        list.pop_back();
        forget_one(key.client);
        // The peer closed it, or sent something unasked, while it sat idle.
        if (nothing_waiting(*entry.connection)) found = std::move(entry.connection);
    }
    if (found) found->reused = true;
    if (list.empty()) idle_.erase(it);
    return found;
}

void IdleConnections::put(const PoolKey& key, ConnectionPtr connection, std::chrono::milliseconds idle_for,
                          std::size_t limit) {
    std::lock_guard lock(mutex_);
    const std::size_t process_limit = idle_connection_ceiling();
    if (limit == 0 || process_limit == 0) return;
    while (idle_count_[key.client] >= limit) drop_oldest(key.client);
    while (idle_total_ >= process_limit) drop_oldest(std::nullopt);
    ++idle_count_[key.client];
    ++idle_total_;
    Entry entry;
    entry.serial = ++last_serial_;
    entry.timer = std::make_unique<asio::steady_timer>(connection->stream.get_executor(), idle_for);
    // The handler runs only while the context (and so this service) lives.
    entry.timer->async_wait([this, key, serial = entry.serial](error_code ec) {
        if (!ec) expire(key, serial);
    });
    entry.connection = std::move(connection);
    idle_[key].push_back(std::move(entry));
}

void IdleConnections::expire(const PoolKey& key, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    const auto dropped = std::erase_if(it->second, [&](const Entry& e) { return e.serial == serial; });
    for (std::size_t i = 0; i < dropped; ++i) forget_one(key.client);
    if (it->second.empty()) idle_.erase(it);
}

void IdleConnections::forget_one(std::uint64_t client) {
    auto it = idle_count_.find(client);
    if (it != idle_count_.end() && --it->second == 0) idle_count_.erase(it);
    if (idle_total_ > 0) --idle_total_;
}

void IdleConnections::drop_oldest(std::optional<std::uint64_t> client) {
    auto oldest_list = idle_.end();
    const auto first = client ? idle_.lower_bound(PoolKey{*client, {}, 0, {}}) : idle_.begin();
    for (auto it = first; it != idle_.end() && (!client || it->first.client == *client); ++it) {
        // Each list is in the order of putting: its front is its oldest.
        if (!it->second.empty() &&
            (oldest_list == idle_.end() || it->second.front().serial < oldest_list->second.front().serial))
            oldest_list = it;
    }
    if (oldest_list == idle_.end()) {
        // Nothing idle where the counts say there is: they start afresh.
        if (client) {
            idle_total_ -= std::min(idle_total_, idle_count_[*client]);
            idle_count_.erase(*client);
        } else {
            idle_count_.clear();
            idle_total_ = 0;
        }
        return;
    }
    const std::uint64_t owner = oldest_list->first.client;
    oldest_list->second.erase(oldest_list->second.begin());
    if (oldest_list->second.empty()) idle_.erase(oldest_list);
    forget_one(owner);
}

void IdleConnections::shutdown() {
    std::map<PoolKey, std::vector<Entry>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(idle_);
    idle_count_.clear();
    idle_total_ = 0;
}

IdleConnections& idle_connections(const asio::any_io_executor& ex) {
    return asio::use_service<IdleConnections>(asio::query(ex, asio::execution::context));
}

}  // namespace vidovo::http
