// Local setup: installs or starts ZV on this computer in one run, after the person agrees, and
// reports each step with the state after the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/services.hpp"
#include "setup/host.hpp"
#include "setup/status.hpp"

namespace vidovo {

struct SetupStep {
    std::string step;  // "settings", "helper", "check", "start"
    bool ok = false;
    std::string detail;
    bool operator==(const SetupStep&) const = default;
};

struct SetupReport {
    bool ok = false;  // the state after the run is "ready"
    SetupStatus status;
    std::vector<SetupStep> steps;
    std::optional<std::string> error;
};

// {ok, status, steps, error} in this order.
nlohmann::ordered_json setup_report_json(const SetupReport& report);

// SETUP_BUSY: set while a run is in progress, anywhere in the process.
bool setup_busy();

// The dialog's texts for an action ("install" or "start"): title, message, button.
struct SetupQuestion {
    std::string title, message, action;
};
SetupQuestion setup_question(const std::string& action);

// The command `setup_install`. Errors: "busy: ZV setup is already running", "cancelled: nothing was
// changed". `host` must outlive the task.
boost::asio::awaitable<Result<SetupReport>> setup_install(Runtime& runtime, ConfirmDialog& dialog,
                                                          const SetupHost& host);

}  // namespace vidovo
