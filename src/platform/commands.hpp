// The commands of this computer and its desktop: `local_home`, `local_hostname`, `notify_linux`,
// `platform_info`, `carets_still`, the permission requests (`microphone_status`, `microphone_request`,
// `local_network_request`, `open_privacy_pane`), the sibling code application (`zvcode_installed`,
// `zvcode_open`) and waking a computer on the local network (`wol_send`).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> platform_commands();

}  // namespace vidovo
