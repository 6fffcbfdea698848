// The grant the page runs under and the security policy its pages are served with.
#include "app/capabilities.hpp"

#include <set>

#include <gtest/gtest.h>

#include "vidovo/app_config.hpp"

namespace vidovo {
namespace {

// The one origin these tests expect to be accepted. OnlyOurOwnPageInTheMainWindow varies each of
// the two fields in turn and expects a refusal.
const shell::CallOrigin main_local{"main", true};

// Nine commands written in full and seventeen notification ones that share a prefix, 26 together.
// The list is written by hand rather than read from the configuration, so a grant added there by
// accident does not slip in here.
std::vector<std::string> allowed_shell_commands() {
    std::vector<std::string> names{
        "plugin:app|version",     "plugin:event|listen",          "plugin:event|unlisten",
        "plugin:opener|open_url", "plugin:window|set_focus",      "plugin:window|set_theme",
        "plugin:window|show",     "plugin:window|start_dragging", "plugin:window|unminimize"};
    for (const char* c :
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
          "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
          "register_listener", "remove_active", "remove_listener", "request_permission", "show"})
        names.push_back(std::string("plugin:notification|") + c);
    return names;
}

// The eighty of the permission tables, `ws_ack`, with which the terminal paces its output, and
// `carets_still`, with which it keeps the window's carets from redrawing the page.
TEST(Capabilities, TheMainWindowMayCallExactlyTheEightyTwoGrantedCommands) {
    std::vector<std::string> allowed = allowed_shell_commands();
    ASSERT_EQ(allowed.size(), 26u);
    for (auto name : config::app_commands()) allowed.emplace_back(name);
    ASSERT_EQ(allowed.size(), 82u);
    // The other half of "exactly": the loop below shows that each listed name is allowed, and the
    // equal count leaves no room for a grant outside the list. 26 shell commands and 56
    // application commands make 82.
    EXPECT_EQ(config::grants().size(), 82u);

    for (const auto& name : allowed) {
        auto access = check_capability(name, main_local);
        EXPECT_TRUE(access.allowed) << name;
        // Opening a URL is the one command whose grant carries a scope; TheOpenerIsScopedToHttps
        // checks what is in it.
        if (name != "plugin:opener|open_url") {
            EXPECT_TRUE(access.scope.is_null()) << name;
        }
    }
}

TEST(Capabilities, RefusalsNameTheCommand) {
    // Besides plugin commands that are not granted, the list has near misses of a granted name,
    // one with a capital and one with a trailing space: names must match to the character.
    const std::vector<std::string> refused{"plugin:event|emit",
                                           "plugin:event|emit_to",
                                           "plugin:dialog|open",
                                           "plugin:dialog|message",
                                           "plugin:window-state|save_window_state",
                                           "plugin:window-state|restore_state",
                                           "plugin:path|resolve_directory",
                                           "plugin:opener|reveal_item_in_dir",
                                           "plugin:opener|open_path",
                                           "plugin:window|close",
                                           "plugin:tray|new",
                                           "plugin:menu|new",
                                           "Daemon_call",
                                           "daemon_call ",
                                           "nope",
                                           ""};
    for (const auto& name : refused) {
        auto access = check_capability(name, main_local);
        EXPECT_FALSE(access.allowed) << name;
        // The name is repeated as it was given, so the empty one leaves two spaces in a row.
        EXPECT_EQ(access.refusal, "Command " + name + " not allowed by ACL");
    }
}

TEST(Capabilities, OnlyOurOwnPageInTheMainWindow) {
    // One application command and one plugin command, since both kinds must be tied to the origin.
    for (const auto& name : {std::string("daemon_call"), std::string("plugin:app|version")}) {
        // Each origin is wrong in one field only: the first has the right label with a false flag,
        // the others a true flag with a wrong label. Labels are case-sensitive, so "Main" is
        // refused.
        for (const shell::CallOrigin& origin : {shell::CallOrigin{"main", false}, shell::CallOrigin{"other", true},
                                                shell::CallOrigin{"Main", true}, shell::CallOrigin{"", true}}) {
            auto access = check_capability(name, origin);
            EXPECT_FALSE(access.allowed) << name << " from " << origin.window_label;
            EXPECT_EQ(access.refusal, "Command " + name + " not allowed by ACL");
        }
    }
}

TEST(Capabilities, TheOpenerIsScopedToHttps) {
    auto access = check_capability("plugin:opener|open_url", main_local);
    ASSERT_TRUE(access.allowed);
    // Compared as parsed JSON, so key order and spacing do not matter, but the order of the two
    // URL patterns does.
    EXPECT_EQ(access.scope, shell::json::parse(R"({"allow":[{"url":"https://*"},{"url":"https://*/**"}],"deny":[]})"));
}

TEST(Capabilities, EveryApplicationCommandHasItsPermissionPair) {
    std::set<std::string> names;
    for (const auto& p : config::permissions())
        if (p.manifest == "__app-acl__") names.insert(std::string(p.name));
    // An allow and a deny entry for each of the 56 application commands. The set drops repeats, so
    // these are 112 different names.
    EXPECT_EQ(names.size(), 112u);
    // A sample of the naming: the underscores of a command become hyphens, so daemon_call gives
    // allow-daemon-call and deny-daemon-call.
    for (const char* n :
         {"allow-daemon-call", "deny-daemon-call", "allow-login-item-set-enabled", "allow-zv-approver-add",
          "allow-ws-ack", "deny-ws-ack", "allow-carets-still", "deny-carets-still"})
        EXPECT_TRUE(names.count(n)) << n;
}

TEST(Configuration, TheSecurityPolicyText) {
    // Compared letter for letter, directive order included. The script-src has no hashes here;
    // serve_asset adds them when it answers with a page.
    EXPECT_EQ(config::content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "font-src 'self' data:; connect-src 'self' ipc: zvapp://localhost; object-src 'none'; base-uri 'none'; "
              "frame-src 'none'; frame-ancestors 'none'; form-action 'none'");
}

TEST(Configuration, IdentityWindowAndIcons) {
    const auto& id = config::identity();
    EXPECT_EQ(id.product_name, "RI Vidovo");
    EXPECT_EQ(id.package_version, "0.1.0");
    EXPECT_EQ(id.identifier, "dir.ud.idovez");
    const auto& w = config::main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1240, 800, 960, 620));
    // The window starts hidden, so it appears only once something shows it.
    EXPECT_FALSE(w.visible);

    // PNG signature, then IHDR's width and height.
    auto size_of = [](std::span<const std::uint8_t> png) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_GT(png.size(), 24u);
        EXPECT_EQ(png[0], 0x89);
        EXPECT_EQ(png[1], 'P');
        // PNG stores numbers with the high byte first: 00 00 00 20 reads as 32. The bytes widen to
        // int before shifting, which is why the result compares with a pair of plain ints.
        auto be32 = [&](std::size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
        // Width starts at 16, after the 8-byte signature and the chunk's 4-byte length and 4-byte
        // type; height follows at 20.
        return std::make_pair(be32(16), be32(20));
    };
    EXPECT_EQ(size_of(config::window_icon_png()), std::make_pair(32, 32));
    EXPECT_EQ(size_of(config::tray_icon_png()), std::make_pair(64, 64));
}

}  // namespace
}  // namespace vidovo
