#include "pairing/attempts.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stream/names.hpp"

namespace vidovo {

namespace {

struct Attempt {
    std::uint64_t token = 0;
    SignalSender sender;
};

struct Attempts {
    std::mutex mutex;
    std::uint64_t last_token = 0;
    std::map<std::string, Attempt> map;
};

Attempts& PAIRING_ATTEMPTS() {
    static Attempts attempts;
    return attempts;
}

}  // namespace

std::uint64_t register_attempt(const std::string& key, SignalSender sender) {
    auto& attempts = PAIRING_ATTEMPTS();
    std::optional<Attempt> replaced;  // dropped (and so fired) after the lock is released
    std::lock_guard lock(attempts.mutex);
    const std::uint64_t token = ++attempts.last_token;
    auto it = attempts.map.find(key);
    if (it != attempts.map.end()) {
        replaced.emplace(std::move(it->second));
        it->second = Attempt{token, std::move(sender)};
    } else {
        attempts.map.emplace(key, Attempt{token, std::move(sender)});
    }
    return token;
}

void unregister_attempt(const std::string& key, std::uint64_t token) {
    auto& attempts = PAIRING_ATTEMPTS();
    std::optional<Attempt> removed;
    std::lock_guard lock(attempts.mutex);
    auto it = attempts.map.find(key);
    if (it == attempts.map.end() || it->second.token != token) return;
    removed.emplace(std::move(it->second));
    attempts.map.erase(it);
}

bool stream_pair_cancel(std::string_view device) {
    if (!is_machine_name(device)) return false;
    std::vector<Attempt> taken;
    {
        auto& attempts = PAIRING_ATTEMPTS();
        std::lock_guard lock(attempts.mutex);
        for (const char* prefix : {"pair:", "unpair:"}) {
            auto it = attempts.map.find(prefix + std::string(device));
            if (it == attempts.map.end()) continue;
            taken.push_back(std::move(it->second));
            attempts.map.erase(it);
        }
    }
    bool reached = false;
    for (auto& attempt : taken) reached = attempt.sender.send(Signal{}) || reached;
    return reached;
}

bool attempt_registered(const std::string& key) {
    auto& attempts = PAIRING_ATTEMPTS();
    std::lock_guard lock(attempts.mutex);
    return attempts.map.contains(key);
}

}  // namespace vidovo
