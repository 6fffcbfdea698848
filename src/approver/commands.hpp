// The approver's commands: this computer's approver key (`approver_info`, `approver_reset`), the
// keychain check (`keychain_status`), registering another computer's key (`zv_approver_add`) and
// deciding an approval request (`approver_decide`). Every keyring call is a D-Bus round trip that
// may wait for an unlock prompt: each runs on the blocking pool, so the main thread never waits for
// the keyring.
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> approver_commands();

}  // namespace vidovo
