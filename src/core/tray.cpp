/*
 * Builds the status-bar menu and turns counts into the wording shown in it. `tray_texts` only
 * computes a value and touches no menu, so its results can be compared and tested without a
 * desktop; `apply_tray_texts` then writes that value into a live tray. The two ends meet through
 * the entry ids set in `tray_menu_items`.
 */
#include "core/tray.hpp"

#include "base/text.hpp"

namespace vidovo {

// The ids must stay equal to those used in `apply_tray_texts`. The entries for computers and
// streaming start disabled and stay so there, as plain status lines.
std::vector<shell::TrayItem> tray_menu_items() {
    return {
        {"open", "Open RI Vidovo", true, ""},
        shell::TrayItem::separator(),
        {"computers", "Checking computers\u2026", false, ""},
        {"approvals", "No requests waiting", false, ""},
        {"streaming", "No one is streaming this computer", false, ""},
        {"stop", "Stop", false, ""},
        shell::TrayItem::separator(),
        {"quit", "Quit RI Vidovo", true, "CmdOrCtrl+Q"},
    };
}

TrayTexts tray_texts(std::uint32_t online, std::uint32_t total, std::uint32_t approvals,
                     const std::optional<std::string>& streaming) {
    TrayTexts t;
    if (streaming) {
        t.streaming = strip_control_chars(*streaming, 120);
    } else {
        t.streaming = "No one is streaming this computer";
    }
    t.stop_enabled = streaming.has_value();
    // The plural follows the total, not the online count: 1 of 3 gives "1 of 3 computers online",
    // 1 of 1 gives "1 of 1 computer online".
    t.computers =
        std::to_string(online) + " of " + std::to_string(total) + (total == 1 ? " computer" : " computers") + " online";
    if (approvals != 0)
        t.approvals = std::to_string(approvals) + (approvals == 1 ? " request" : " requests") + " waiting for you";
    else
        t.approvals = "No requests waiting";
    t.approvals_enabled = approvals != 0;
    t.tooltip = "RI Vidovo \u00b7 " + std::to_string(online) + " online";
    if (approvals != 0) t.tooltip += " \u00b7 " + std::to_string(approvals) + " waiting";
    if (streaming) t.tooltip += " \u00b7 being streamed";
    return t;
}

void apply_tray_texts(shell::Tray& tray, const TrayTexts& texts) {
    tray.set_text("streaming", texts.streaming);
    tray.set_enabled("stop", texts.stop_enabled);
    tray.set_text("computers", texts.computers);
    tray.set_text("approvals", texts.approvals);
    tray.set_enabled("approvals", texts.approvals_enabled);
    tray.set_tooltip(texts.tooltip);
}

}  // namespace vidovo
