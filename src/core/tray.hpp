// The status-bar menu: its entries and the texts `tray_update` gives them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace vidovo {

// The eight entries, in order: open, separator, computers, approvals, streaming, stop, separator, quit.
std::vector<shell::TrayItem> tray_menu_items();

// The managed state that `tray_update` writes to; it exists only when the status-bar item was built.
struct TrayMenu {
    std::shared_ptr<shell::Tray> tray;
};

struct TrayTexts {
    std::string computers;
    std::string approvals;
    bool approvals_enabled = false;
    std::string streaming;
    bool stop_enabled = false;
    std::string tooltip;
    bool operator==(const TrayTexts&) const = default;
};

// The texts for these counts and the optional sentence naming who streams this computer (its
// control characters dropped, cut to 120 characters).
TrayTexts tray_texts(std::uint32_t online, std::uint32_t total, std::uint32_t approvals,
                     const std::optional<std::string>& streaming);

// Writes the texts into the menu and the tooltip. Main thread.
void apply_tray_texts(shell::Tray& tray, const TrayTexts& texts);

}  // namespace vidovo
