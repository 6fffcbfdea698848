// Voice and clipboard sessions with another computer, and waking a computer on the local network.
#include "commands/bodies.hpp"
#include "net/wake_on_lan.hpp"
#include "stream/helper_sessions.hpp"

namespace vidovo {

Task cmd_helper_start(Core& core, HelperStartArgs a) {
    auto id = co_await start_helper(core, std::move(a.spec));
    if (!id) co_return std::move(id).error();
    co_return shell::Value(*id);
}

Answer cmd_helper_stop(Core&, const HelperStopArgs& a) { return shell::Value(helper_stop(a.id)); }

// Sending takes a system call per datagram: off the event loop, like every call that may block.
Task cmd_wol_send(Core& core, WolSendArgs a) {
    auto sent = co_await core.runtime.blocking([&a] { return send_wake_on_lan(a.mac, a.broadcast); });
    if (!sent) co_return std::move(sent).error();
    co_return shell::Value(nullptr);
}

}  // namespace vidovo
