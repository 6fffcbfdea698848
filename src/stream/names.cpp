/*
 * Checks machine names and keeps one process-wide map from a machine's name to its account
 * computer id. Both accessors hold the map's mutex for their whole work, and a lookup hands back
 * its own copy, so no caller keeps a reference into the map.
 */
#include "stream/names.hpp"

#include <map>
#include <mutex>

#include "base/text.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace {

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
    for (char c : text) ok = ok && (is_ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok) return Error{"bad_request", "that is not a machine name"};
    return success();
}

void remember_connect_id(const std::string& device, const std::optional<std::string>& connect_id) {
    auto& ids = HELPER_CONNECT_IDS();
    std::lock_guard lock(ids.mutex);
    // An absent or invalid id erases the old entry, so a later helper session cannot be sent to
    // the computer of an earlier stream.
    if (connect_id && is_account_computer_id(*connect_id))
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
