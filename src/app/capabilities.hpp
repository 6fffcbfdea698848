// The shell's capability check: what the page may call, from the grant compiled into the program.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace vidovo {

// Allowed only when a grant entry of `command` names the calling window and the page is one of
// our own; otherwise refused with "Command <command> not allowed by ACL". A scoped command gets
// its scope ({"allow": [...], "deny": [...]}).
shell::Access check_capability(const std::string& command, const shell::CallOrigin& origin);

}  // namespace vidovo
