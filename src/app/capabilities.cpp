#include "app/capabilities.hpp"

#include <algorithm>

#include "vidovo/app_config.hpp"

namespace vidovo {

shell::Access check_capability(const std::string& command, const shell::CallOrigin& origin) {
    auto grants = config::grants();
    auto it = std::lower_bound(grants.begin(), grants.end(), std::string_view(command),
                               [](const config::Grant& g, std::string_view c) { return g.command < c; });
    shell::Access access;
    if (it == grants.end() || it->command != command || it->window != origin.window_label ||
        (it->local_only && !origin.local)) {
        access.refusal = "Command " + command + " not allowed by ACL";
        return access;
    }
    access.allowed = true;
    if (!it->scope.empty()) access.scope = shell::json::parse(it->scope);
    return access;
}

}  // namespace vidovo
