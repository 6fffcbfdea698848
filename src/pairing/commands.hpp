// The pairing commands: whether this computer's viewer is paired with a stream host
// (`stream_is_paired`, `stream_pair_status`), pairing and unpairing (`stream_pair`,
// `stream_unpair`) and cancelling a pairing that waits (`stream_pair_cancel`).
#pragma once

#include <vector>

#include "core/command_table.hpp"

namespace vidovo {

std::vector<Command> pairing_commands();

}  // namespace vidovo
