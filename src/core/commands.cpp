#include "core/commands.hpp"

#include "core/tray.hpp"

namespace vidovo {
namespace {

struct TrayUpdateArgs {
    std::shared_ptr<TrayMenu> items;  // the status-bar item, once it was built
    std::uint32_t online = 0;
    std::uint32_t total = 0;
    std::uint32_t approvals = 0;
    std::optional<std::string> streaming;
    static auto fields() {
        return std::tuple{arg::state("items", &TrayUpdateArgs::items, &Core::tray_menu),
                          arg::field("online", &TrayUpdateArgs::online), arg::field("total", &TrayUpdateArgs::total),
                          arg::field("approvals", &TrayUpdateArgs::approvals),
                          arg::field("streaming", &TrayUpdateArgs::streaming)};
    }
};

Answer cmd_tray_update(Core&, const TrayUpdateArgs& a) {
    apply_tray_texts(*a.items->tray, tray_texts(a.online, a.total, a.approvals, a.streaming));
    return shell::Value(nullptr);
}

}  // namespace

std::vector<Command> core_commands() {
    return {
        sync_command<TrayUpdateArgs>("tray_update", cmd_tray_update),
    };
}

}  // namespace vidovo
