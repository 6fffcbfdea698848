// The setup state: every fact that changes the state, the action, the message or the owner, and
// the status record as the page receives it.
#include "setup/status.hpp"

#include <gtest/gtest.h>

#include "support/setup_support.hpp"

namespace vidovo {
namespace {

using Kind = DaemonProbe::Kind;

// The hostname "desk", the os "linux" and a kill switch that is off stay the same for every
// caller; only the version varies. The record test at the end expects the hostname and os back and
// turns the switch on itself.
DaemonProbe answered(std::string version = "1.4.2") {
    return DaemonProbe{Kind::answered, DaemonInfo{std::move(version), "desk", "linux", false}};
}

// Found and running are set apart because the decision reads them apart: a running helper or older
// service means "ready", while one that is only found leads to "other_app_owns", "older_service"
// or a state of our own unit.
UnitJob job(bool found, bool running) {
    UnitJob j;
    j.found = found;
    j.running = running;
    return j;
}

// Nothing installed, nothing running; this copy carries zvd and runs from an installed place.
SetupFacts nothing_installed() {
    SetupFacts f;
    // An empty list says that the inspection worked and named no other app. Rows that reset this
    // to nullopt stand for a failed inspection, which decides differently.
    f.other_apps.emplace();
    // The rows below use 1 for our unit enabled, -1 for no user manager and 3 for status not
    // found. With the other facts as here, 0 and 3 both end in "needs_setup".
    f.helper_status = 0;
    // The "install" action of the baseline depends on this flag and the next: clearing this one
    // gives "unsupported", clearing the next gives "move_app".
    f.bundle_has_helper = true;
    f.runs_installed = true;
    return f;
}

// A row holds only what differs from nothing_installed(), and the whole decision it must lead to:
// state, action, message and owner, in that order.
struct Row {
    const char* name;
    std::function<void(SetupFacts&)> change;
    SetupDecision want;
};

// Many rows set facts that would satisfy a later rule as well, so the table pins the order of the
// rules and not only their results. When adding a rule, add a row that also holds the facts of the
// rule it must beat.
TEST(SetupDecision, FirstMatchingRowWins) {
    const std::string other_off =
        "ZV is set up through VA Zive on this computer and is not answering. Open it to start "
        "ZV. RI Vidovo does not add a second one.";
    // Shared by two rows with different causes: a failed inspection and a copy that carries no
    // zvd.
    const std::string not_included = "This copy of RI Vidovo does not include ZV. Install the latest RI Vidovo.";
    const std::vector<Row> rows{
        {"daemon answers, our unit enabled",
         [](SetupFacts& f) {
             f.daemon = answered();
             // The enabled unit is what names RI Vidovo as owner here; an answering daemon alone
             // names nobody.
             f.helper_status = 1;
         },
         {"ready", "none", "ZV is running on this computer (version 1.4.2).", "RI Vidovo"}},
        {"daemon answers, one other app",
         [](SetupFacts& f) {
             f.daemon = answered("2");
             // A single known app is taken as the owner of the answering daemon.
             f.other_apps = std::vector<std::string>{"VA Zive"};
         },
         {"ready", "none", "ZV is running on this computer (version 2).", "VA Zive"}},
        {"daemon answers, two other apps",
         [](SetupFacts& f) {
             f.daemon = answered("2");
             // With two candidates nothing tells which one set ZV up, so the owner stays empty
             // instead of being the first name.
             f.other_apps = std::vector<std::string>{"VA Zive", "ZV"};
         },
         {"ready", "none", "ZV is running on this computer (version 2).", std::nullopt}},
        {"daemon answers whatever else holds, a failed inspection too",
         [](SetupFacts& f) {
             f.daemon = answered("3");
             // Without the answer, each of these three facts leads to another state in the rows
             // below. Here they only cost the owner, since no app name is known.
             f.other_apps.reset();
             f.helper_status = -1;
             f.older_service_job = job(true, false);
         },
         {"ready", "none", "ZV is running on this computer (version 3).", std::nullopt}},
        {"port held by something else",
         [](SetupFacts& f) {
             f.daemon.kind = Kind::port_held;
             // An enabled unit alone would give "stopped" with "start", but starting is not
             // offered while the port is taken.
             f.helper_status = 1;
         },
         {"other_app_owns", "none",
          "Something else is using ZV's port on this computer, possibly ZV under another account. RI Vidovo did not "
          "change anything.",
          std::nullopt}},
        {"inspection failed",
         [](SetupFacts& f) {
             // The missing list outranks even a running helper, which on its own would be "ready"
             // as in the next row.
             f.other_apps.reset();
             f.helper_job = job(true, true);
         },
         {"unsupported", "none", not_included, std::nullopt}},
        {"our helper running but not answering yet",
         [](SetupFacts& f) {
             f.helper_job = job(true, true);
             // Alone, this installed older service would give "older_service"; the running helper
             // is looked at first.
             f.older_service_job = job(true, false);
         },
         {"ready", "none", "ZV is running on this computer.", std::nullopt}},
        {"older service running",
         [](SetupFacts& f) { f.older_service_job = job(true, true); },
         {"ready", "none", "ZV is running on this computer.", std::nullopt}},
        {"older service installed",
         [](SetupFacts& f) {
             f.older_service_job = job(true, false);
             // Our enabled unit would otherwise offer "start", and that would put a second service
             // beside the older one.
             f.helper_status = 1;
         },
         {"older_service", "none",
          "An older ZV background service (doz.uv.ero) is installed. Run `zv service uninstall` first; RI Vidovo will "
          "not start a second one.",
          std::nullopt}},
        {"no user manager",
         [](SetupFacts& f) {
             f.helper_status = -1;
             // The app name alone would give "other_app_owns". Without the user manager that rule
             // is not reached, and the owner stays empty.
             f.other_apps = std::vector<std::string>{"VA Zive"};
         },
         {"unsupported", "none",
          "ZV setup needs the systemd user manager (systemctl --user), which is not available here.", std::nullopt}},
        {"our unit enabled, daemon silent",
         [](SetupFacts& f) {
             f.helper_status = 1;
             // A found job without our unit enabled is credited to another app, as two rows
             // further down. The enabled status must be checked before it.
             f.helper_job = job(true, false);
         },
         {"stopped", "start", "ZV is on but not answering yet.", "RI Vidovo"}},
        {"another app's unit found, not running",
         [](SetupFacts& f) {
             f.other_apps = std::vector<std::string>{"VA Zive"};
             // The found job selects the wording "is not answering". With only the app's name
             // known, the later row says "may be off" and gives a command to check it.
             f.helper_job = job(true, false);
         },
         {"other_app_owns", "none", other_off, "VA Zive"}},
        {"a unit found with no other app named",
         [](SetupFacts& f) { f.helper_job = job(true, false); },
         {"other_app_owns", "none",
          "ZV is set up through another ZV app on this computer and is not answering. Open it to start ZV. RI Vidovo "
          "does not add a second one.",
          "another ZV app"}},
        {"another app's unit installed but switched off",
         [](SetupFacts& f) { f.other_apps = std::vector<std::string>{"ZV"}; },
         {"other_app_owns", "none",
          "ZV is set up through ZV on this computer and may be off. Check it with `systemctl --user status "
          "doz.uv.ero.helper`, or open it. RI Vidovo does not add a second one.",
          "ZV"}},
        {"nothing installed",
         [](SetupFacts&) {},
         {"needs_setup", "install", "ZV is not set up on this computer yet.", std::nullopt}},
        {"zvd carried, status not found",
         [](SetupFacts& f) { f.helper_status = 3; },
         {"needs_setup", "install", "ZV is not set up on this computer yet.", std::nullopt}},
        {"not run from an installed place",
         [](SetupFacts& f) { f.runs_installed = false; },
         {"move_app", "none", "Install RI Vidovo first (it must run from /usr, /opt or ~/.local), then set up ZV.",
          std::nullopt}},
        {"zvd not carried",
         [](SetupFacts& f) {
             // The same status 3 gave "needs_setup" two rows earlier, so this flag alone makes the
             // difference: there is nothing to install from.
             f.bundle_has_helper = false;
             f.helper_status = 3;
         },
         {"unsupported", "none", not_included, std::nullopt}},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so that no change leaks into the next one.
        SetupFacts facts = nothing_installed();
        row.change(facts);
        EXPECT_EQ(decide_setup_state(facts), row.want) << row.name;
    }
}

TEST(SetupDecision, OurOwnUnitInAnOddStateIsOursToDescribe) {
    // Each message below begins with this text, which names our own unit by its full name, ending
    // in ".zaduzu".
    const std::string service = "ZV's background service (doz.uv.ero.helper.zaduzu)";
    // The load state and the unit file state are separate facts, and either can decide the row:
    // "bad-setting" with "enabled" fails on the load state, "loaded" with "linked" on the file
    // state.
    struct OwnRow {
        const char* load;
        const char* file;
        SetupDecision want;
    };
    // States that a new setup can repair offer "install"; those that the person must clear first
    // offer "none" and give the command. That command carries --runtime exactly for the linked and
    // masked states that end in "-runtime", because systemctl keeps those links apart from the
    // permanent ones.
    const std::vector<OwnRow> rows{
        {"loaded",
         "enabled-runtime",
         {"needs_setup", "install",
          service + " is switched on only until you log out (enabled-runtime). Set up ZV to "
                    "keep it on.",
          "RI Vidovo"}},
        {"loaded",
         "linked",
         {"stopped", "none",
          service + " is linked to a unit file that RI Vidovo did not write (linked). Remove the link with `systemctl "
                    "--user disable doz.uv.ero.helper.zaduzu`, then set up ZV.",
          "RI Vidovo"}},
        {"loaded",
         "linked-runtime",
         {"stopped", "none",
          service + " is linked to a unit file that RI Vidovo did not write (linked-runtime). Remove the link with "
                    "`systemctl --user disable --runtime doz.uv.ero.helper.zaduzu`, then set up ZV.",
          "RI Vidovo"}},
        {"masked",
         "masked",
         {"stopped", "none",
          service + " is masked, so systemd will not start it. Unmask it with `systemctl --user unmask "
                    "doz.uv.ero.helper.zaduzu`, then set up ZV.",
          "RI Vidovo"}},
        {"masked",
         "masked-runtime",
         {"stopped", "none",
          service + " is masked, so systemd will not start it. Unmask it with `systemctl --user unmask --runtime "
                    "doz.uv.ero.helper.zaduzu`, then set up ZV.",
          "RI Vidovo"}},
        {"bad-setting",
         "bad",
         {"needs_setup", "install", service + " cannot be loaded by systemd (bad). Set up ZV again to rewrite it.",
          "RI Vidovo"}},
        {"error",
         "invalid",
         {"needs_setup", "install", service + " cannot be loaded by systemd (invalid). Set up ZV again to rewrite it.",
          "RI Vidovo"}},
        // Enabled, yet systemd cannot load the file: starting it would only fail.
        {"bad-setting",
         "enabled",
         {"needs_setup", "install",
          service + " cannot be loaded by systemd (bad-setting). Set up ZV again to rewrite it.", "RI Vidovo"}},
        {"loaded",
         "static",
         {"stopped", "none",
          service + " is in the state \"static\", which RI Vidovo does not set up. Check it with `systemctl --user "
                    "status doz.uv.ero.helper.zaduzu`.",
          "RI Vidovo"}},
    };
    for (const auto& row : rows) {
        // Found (not running), as systemd reports such a unit; another app's name is known too.
        SetupFacts facts = nothing_installed();
        // With usual unit states, this job and the app name below would give "other_app_owns" for
        // VA Zive. Expecting RI Vidovo as owner in each row shows that our own unit's state is
        // looked at first.
        facts.helper_job = job(true, false);
        facts.other_apps = std::vector<std::string>{"VA Zive"};
        facts.own_load_state = row.load;
        facts.own_unit_file_state = row.file;
        EXPECT_EQ(decide_setup_state(facts), row.want) << row.load << " " << row.file;
    }
    // The usual states keep their rows.
    SetupFacts facts = nothing_installed();
    // From here on one set of facts is changed step by step, so each expectation also rests on the
    // assignments before it.
    facts.own_load_state = "loaded";
    facts.own_unit_file_state = "disabled";
    EXPECT_EQ(decide_setup_state(facts).state, "needs_setup");
    facts.own_unit_file_state = "enabled";
    facts.helper_status = 1;
    EXPECT_EQ(decide_setup_state(facts).state, "stopped");
    EXPECT_EQ(decide_setup_state(facts).action, "start");
    // Running, whatever its state, is running.
    facts.own_unit_file_state = "linked";
    // "linked" without a running job gave "stopped" in the table above; the running job is checked
    // before it.
    facts.helper_job = job(true, true);
    EXPECT_EQ(decide_setup_state(facts).state, "ready");
}

// Covers the way from systemctl's answer through inspect_background_items to the decision, where
// the tests above fill in the facts by hand.
TEST(SetupInspection, ReadsOurUnitsStatesFromSystemd) {
    // Through the stand-in systemctl: our unit file is there, shown in each state.
    for (const auto& [load, file, state] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"loaded", "enabled-runtime", "needs_setup"},
             {"loaded", "linked", "stopped"},
             {"loaded", "linked-runtime", "stopped"},
             {"masked", "masked", "stopped"},
             {"bad-setting", "bad", "needs_setup"},
             {"error", "invalid", "needs_setup"},
         }) {
        // A sandbox of its own for each state keeps unit files and scripted answers from carrying
        // over.
        setup_test::Sandbox box;
        const auto host = box.host(box.install_app());
        setup_test::write_file(box.unit_dir() / "doz.uv.ero.helper.zaduzu.service",
                               "[Unit]\nDescription=ZV\n[Service]\nExecStart=/bin/true\n");
        box.script_units({{"doz.uv.ero.helper.zaduzu.service", {{"load_state", load}, {"unit_file_state", file}}}});
        // The default probe brings neither an answer nor a held port, which would settle the state
        // before the units are looked at.
        const auto facts = inspect_background_items(host, DaemonProbe{});
        // The facts are compared before the decision, so a failure shows whether the reading or
        // the rule went wrong.
        EXPECT_EQ(facts.own_load_state, load);
        EXPECT_EQ(facts.own_unit_file_state, file);
        const auto decision = decide_setup_state(facts);
        EXPECT_EQ(decision.state, state) << file;
        EXPECT_EQ(decision.owner, "RI Vidovo") << file;
        EXPECT_NE(decision.message.find("(doz.uv.ero.helper.zaduzu)"), std::string::npos) << decision.message;
        // Here npos is the wanted result: our own unit must not be described with the wording for
        // an unnamed other app.
        EXPECT_EQ(decision.message.find("another ZV app"), std::string::npos) << decision.message;
    }
}

TEST(SetupDecision, BackgroundItemsDecideOnlyWhereTheyExist) {
    // Linux has no record of background items: the facts never hold them. Where a list is given,
    // the first item whose program is there names the owner.
    SetupFacts f = nothing_installed();
    f.other_apps = std::vector<std::string>{};
    // The last two values are enabled and present. "Gone" is enabled but not present, so it is
    // passed over; "VA Zive" is present but switched off, so it becomes the owner and the action
    // is "open_login_items".
    f.background_items = std::vector<BackgroundItem>{{"doz.uv.ero.helper", "/opt/gone", "Gone", true, false},
                                                     {"doz.uv.ero.helper", "/opt/va", "VA Zive", false, true}};
    auto d = decide_setup_state(f);
    EXPECT_EQ(d.state, "other_app_owns");
    EXPECT_EQ(d.action, "open_login_items");
    EXPECT_EQ(d.owner, "VA Zive");
    // Once the item is on there is nothing left to switch, but the app still owns the setup.
    f.background_items->at(1).enabled = true;
    EXPECT_EQ(decide_setup_state(f).action, "none");
    // Now neither item has its program, so the list no longer counts and the decision falls back
    // to the baseline.
    f.background_items->at(1).present = false;
    EXPECT_EQ(decide_setup_state(f).state, "needs_setup");
}

TEST(SetupStatusRecord, MembersInOrderWithTheDaemonOnlyWhenItAnswered) {
    SetupFacts f = nothing_installed();
    f.daemon = answered("1.0");
    // Set to true so that the record must carry the probe's value and not a fixed false.
    f.daemon.info->kill_switch = true;
    // Compared as text, because comparing JSON objects would not show the order of the members.
    // The owner must appear as null instead of being left out.
    EXPECT_EQ(setup_status_json(build_setup_status(f)).dump(),
              R"({"os":"linux","state":"ready","action":"none","message":"ZV is running on this computer (version )"
              R"(1.0).","owner":null,"daemon":{"version":"1.0","hostname":"desk","os":"linux","kill_switch":true}})");
    // No daemon information comes with a held port, so the member stays in the record as null.
    f.daemon = DaemonProbe{Kind::port_held, std::nullopt};
    const auto held = setup_status_json(build_setup_status(f));
    EXPECT_EQ(held["state"], "other_app_owns");
    EXPECT_TRUE(held["daemon"].is_null());
}

}  // namespace
}  // namespace vidovo
