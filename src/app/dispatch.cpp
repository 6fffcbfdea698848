// The application's command table: the commands of every concern folder, joined. Synchronous
// commands run on the main thread and settle their call before the dispatcher returns; asynchronous
// ones become tasks of the runtime.
#include "app/dispatch.hpp"

#include <initializer_list>
#include <iterator>

#include "approver/commands.hpp"
#include "connect/commands.hpp"
#include "core/command_table.hpp"
#include "core/commands.hpp"
#include "daemon/commands.hpp"
#include "files/commands.hpp"
#include "pairing/commands.hpp"
#include "platform/commands.hpp"
#include "programs/commands.hpp"
#include "setup/commands.hpp"
#include "stream/commands.hpp"
#include "ws/commands.hpp"
#include "xfer/commands.hpp"

namespace vidovo {
namespace {

std::vector<Command> joined(std::initializer_list<std::vector<Command> (*)()> lists) {
    std::vector<Command> all;
    for (auto list : lists) {
        auto some = list();
        all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    return all;
}

const CommandTable& command_table() {
    static const CommandTable table(joined({
        core_commands,
        programs_commands,
        platform_commands,
        connect_commands,
        daemon_commands,
        setup_commands,
        approver_commands,
        stream_commands,
        pairing_commands,
        xfer_commands,
        files_commands,
        ws_commands,
    }));
    return table;
}

}  // namespace

std::vector<std::string_view> command_names() { return command_table().names(); }

bool command_is_async(std::string_view name) {
    const Command* c = command_table().find(name);
    return c && c->async;
}

bool invoke_handler(Core& core, const shell::Invoke& invoke) { return command_table().dispatch(core, invoke); }

}  // namespace vidovo
