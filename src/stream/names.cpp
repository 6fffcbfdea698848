#include "stream/names.hpp"

#include <map>
#include <mutex>

#include "targets/targets.hpp"

namespace vidovo {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct ConnectIds {
    std::mutex mutex;
    std::map<std::string, std::string> map;
};

ConnectIds& HELPER_CONNECT_IDS() {
    static ConnectIds ids;
    return ids;
}

}  // namespace

Status is_machine_name(std::string_view text) {
    bool ok = !text.empty() && text.size() <= 64 && text.front() != '-';
    for (char c : text) ok = ok && (ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok) return Error{"bad_request", "that is not a machine name"};
    return success();
}

bool is_account_id(std::string_view id) { return !id.empty() && id.size() <= 64 && is_safe_id(id); }

void remember_connect_id(const std::string& device, const std::optional<std::string>& connect_id) {
    auto& ids = HELPER_CONNECT_IDS();
    std::lock_guard lock(ids.mutex);
    if (connect_id && is_account_id(*connect_id))
        ids.map.insert_or_assign(device, *connect_id);
    else
        ids.map.erase(device);
}

std::optional<std::string> remembered_connect_id(const std::string& device) {
    auto& ids = HELPER_CONNECT_IDS();
    std::lock_guard lock(ids.mutex);
    auto it = ids.map.find(device);
    if (it == ids.map.end()) return std::nullopt;
    return it->second;
}

}  // namespace vidovo
