// Commands about this computer and the desktop: the status-bar item, notifications, the viewer.
#include "commands/bodies.hpp"
#include "platform/local.hpp"
#include "platform/platform_info.hpp"
#include "stream/viewer.hpp"

namespace vidovo {

Answer cmd_tray_update(Core&, const TrayUpdateArgs& a) {
    apply_tray_texts(*a.items->tray, tray_texts(a.online, a.total, a.approvals, a.streaming));
    return shell::Value(nullptr);
}

Answer cmd_local_home(Core&, const NoArgs&) { return shell::Value(local_home()); }

Answer cmd_local_hostname(Core&, const NoArgs&) { return shell::Value(local_hostname()); }

Answer cmd_notify_linux(Core&, const NotifyLinuxArgs& a) {
    auto sent = notify_linux(a.title, a.body);
    if (!sent) return sent.error();
    return shell::Value(nullptr);
}

Answer cmd_platform_info(Core&, const NoArgs&) { return platform_info(); }

Answer cmd_stream_set_client(Core&, const StreamSetClientArgs& a) {
    auto refused = stream_set_client(a.path);
    if (!refused) return refused.error();
    return shell::Value(nullptr);
}

Answer cmd_stream_env(Core&, const NoArgs&) { return stream_env(); }

}  // namespace vidovo
