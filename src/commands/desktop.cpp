// Commands about this computer and the desktop: the status-bar item, notifications, the viewer.
#include "commands/bodies.hpp"
#include "platform/local.hpp"
#include "stream/viewer.hpp"

namespace vidovo {

Answer cmd_tray_update(Core&, const TrayUpdateArgs& a) {
    apply_tray_texts(*a.items->tray, tray_texts(a.online, a.total, a.approvals, a.streaming));
    return shell::Value(nullptr);
}

Answer cmd_local_home(Core&, const NoArgs&) { return shell::Value(local_home()); }

// The next three ask the desktop (a child program or a D-Bus round trip): they answer from the
// blocking pool, never from the main thread, and settle the call when the answer is there.
Task cmd_local_hostname(Core& core, NoArgs) {
    auto name = co_await core.runtime.blocking([&core] { return core.services.computer_name->hostname(); });
    co_return shell::Value(std::move(name));
}

Task cmd_notify_linux(Core& core, NotifyLinuxArgs a) {
    auto sent = co_await core.runtime.blocking(
        [&core, &a] { return notify_desktop(*core.services.notifications, a.title, a.body); });
    if (!sent) co_return sent.error();
    co_return shell::Value(nullptr);
}

Task cmd_platform_info(Core& core, NoArgs) {
    co_return co_await core.runtime.blocking([&core] { return core.services.facts->facts(); });
}

Answer cmd_stream_set_client(Core&, const StreamSetClientArgs& a) {
    auto refused = stream_set_client(a.path);
    if (!refused) return refused.error();
    return shell::Value(nullptr);
}

Answer cmd_stream_env(Core&, const NoArgs&) { return stream_env(stream_viewer_candidates()); }

}  // namespace vidovo
