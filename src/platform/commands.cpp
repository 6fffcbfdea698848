#include "platform/commands.hpp"

#include "net/wake_on_lan.hpp"
#include "platform/code_app.hpp"
#include "platform/local.hpp"
#include "platform/permissions.hpp"

namespace vidovo {
namespace {

struct NotifyLinuxArgs {
    std::string title;
    std::string body;
    static auto fields() {
        return std::tuple{arg::field("title", &NotifyLinuxArgs::title), arg::field("body", &NotifyLinuxArgs::body)};
    }
};

struct OpenPrivacyPaneArgs {
    std::string pane;
    static auto fields() { return std::tuple{arg::field("pane", &OpenPrivacyPaneArgs::pane)}; }
};

struct ZvcodeOpenArgs {
    std::optional<std::string> path;
    static auto fields() { return std::tuple{arg::field("path", &ZvcodeOpenArgs::path)}; }
};

struct CaretsStillArgs {
    bool still = false;
    static auto fields() { return std::tuple{arg::field("still", &CaretsStillArgs::still)}; }
};

struct WolSendArgs {
    std::string mac;
    std::optional<std::string> broadcast;
    static auto fields() {
        return std::tuple{arg::field("mac", &WolSendArgs::mac), arg::field("broadcast", &WolSendArgs::broadcast)};
    }
};

Answer cmd_local_home(Core&, const NoArgs&) { return shell::Value(local_home()); }

// The next ones ask the desktop (a child program or a D-Bus round trip): they answer from the
// blocking pool or a lane, never from the main thread, and settle the call when the answer is there.
Task cmd_local_hostname(Core& core, NoArgs) {
    auto name = co_await core.runtime.blocking([&core] { return core.services.computer_name->hostname(); });
    co_return shell::Value(std::move(name));
}

// The notification service is a D-Bus round trip that a hung service holds for D-Bus's own time
// limit: notifications go one at a time on a lane of their own, so that a flood of them (a computer
// that makes request after request, each announced) holds neither the blocking pool nor more than
// a few seconds of waiting each.
Task cmd_notify_linux(Core& core, NotifyLinuxArgs a) {
    auto late = [] {
        return Status(
            make_error("busy", "the desktop's notification service is still busy with earlier notifications"));
    };
    auto sent = co_await core.runtime.lane(Lane::notify, core.state.timings.notification_start, late, [&core, &a] {
        return notify_desktop(*core.services.notifications, a.title, a.body);
    });
    if (!sent) co_return sent.error();
    co_return shell::Value(nullptr);
}

// The cursor's blink is the toolkit's to tell, on the main thread, where a command's body starts;
// the rest of the record waits for the session bus on the blocking pool.
Task platform_facts(Core& core, nlohmann::ordered_json cursor_blink) {
    auto facts = co_await core.runtime.blocking([&core] { return core.services.facts->facts(); });
    facts["cursor_blink"] = std::move(cursor_blink);
    co_return facts;
}

Task cmd_platform_info(Core& core, NoArgs) { return platform_facts(core, core.services.facts->cursor_blink()); }

// The toolkit's settings, here on the main thread.
Answer cmd_carets_still(Core& core, const CaretsStillArgs& a) {
    core.services.desktop->keep_carets_still(a.still);
    return shell::Value(nullptr);
}

Answer cmd_microphone_status(Core&, const NoArgs&) { return shell::Value(microphone_status()); }

Answer cmd_microphone_request(Core&, const NoArgs&) { return microphone_request(); }

Task cmd_local_network_request(Core&, NoArgs) { co_return local_network_request(); }

Answer cmd_open_privacy_pane(Core&, const OpenPrivacyPaneArgs&) { return open_privacy_pane(); }

Answer cmd_zvcode_installed(Core&, const NoArgs&) { return shell::Value(find_code_app().has_value()); }

Answer cmd_zvcode_open(Core& core, const ZvcodeOpenArgs& a) {
    auto opened = zvcode_open(core.runtime, find_code_app(), a.path.value_or(std::string()));
    if (!opened) return opened.error();
    return shell::Value(nullptr);
}

// Sending takes a system call per datagram: off the event loop, like every call that may block.
Task cmd_wol_send(Core& core, WolSendArgs a) {
    auto sent = co_await core.runtime.blocking([&a] { return send_wake_on_lan(a.mac, a.broadcast); });
    if (!sent) co_return std::move(sent).error();
    co_return shell::Value(nullptr);
}

}  // namespace

std::vector<Command> platform_commands() {
    return {
        sync_command<NoArgs>("local_home", cmd_local_home),
        async_command<NoArgs>("local_hostname", cmd_local_hostname),
        async_command<NotifyLinuxArgs>("notify_linux", cmd_notify_linux),
        async_command<NoArgs>("platform_info", cmd_platform_info),
        sync_command<CaretsStillArgs>("carets_still", cmd_carets_still),
        sync_command<NoArgs>("microphone_status", cmd_microphone_status),
        sync_command<NoArgs>("microphone_request", cmd_microphone_request),
        async_command<NoArgs>("local_network_request", cmd_local_network_request),
        sync_command<OpenPrivacyPaneArgs>("open_privacy_pane", cmd_open_privacy_pane),
        sync_command<NoArgs>("zvcode_installed", cmd_zvcode_installed),
        sync_command<ZvcodeOpenArgs>("zvcode_open", cmd_zvcode_open),
        async_command<WolSendArgs>("wol_send", cmd_wol_send),
    };
}

}  // namespace vidovo
