#include "connect/commands.hpp"

#include "connect/connect.hpp"

namespace vidovo {
namespace {

Task cmd_direct_devices(Core& core, NoArgs) { co_return co_await direct_devices(core.state.timings); }

}  // namespace

std::vector<Command> connect_commands() {
    return {
        async_command<NoArgs>("direct_devices", cmd_direct_devices),
    };
}

}  // namespace vidovo
