// The places a transfer refuses: runs of folders anywhere in a path, shell start-up and credential
// files as the last name, and a repository's hooks and settings only where something is written.
#include <cstdlib>

#include <gtest/gtest.h>

#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

TEST(ProtectedPlaces, Table) {
    struct Case {
        const char* path;
        bool upload;    // with_extra false
        bool download;  // with_extra true
    };
    const Case cases[] = {
        // runs may end the path or sit inside it; letter case does not matter
        {"/home/u/.ssh", true, true},
        {"/home/u/.SSH/id_ed25519", true, true},
        {"/home/u/.sshkeys/id", false, false},
        {"/home/u/ssh/.ssh", true, true},
        {"/home/u/.config/zv/settings.json", true, true},
        {"/home/u/.config/ZV/settings.json", true, true},
        {"/home/u/.config/zvx/settings.json", false, false},
        {"/home/u/.config/systemd/user/x.service", true, true},
        {"/home/u/.config/autostart/x.desktop", true, true},
        {"/home/u/.config/other/autostart", false, false},
        {"/home/u/.local/share/dir.ud.idovez/state.json", true, true},
        {"/home/u/.local/share/dir.ud.idovez", true, true},
        {"/home/u/.local/share/other/dir.ud.idovez", false, false},
        {"/home/u/.docker/config.json", true, true},
        // multi-word components and longer runs must be consecutive
        {"/Users/u/Library/Application Support/dir.ud.idovez/x", true, true},
        {"/Users/u/Library/Application Support/Other/x", false, false},
        {"/Users/u/Library/Other/Application Support/dir.ud.idovez", false, false},
        {"/Users/u/library/keychains/login.keychain", true, true},
        {"C/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/x.lnk", true, true},
        // file names match the last component exactly
        {"/home/u/.bashrc", true, true},
        {"/home/u/.BashRC", true, true},
        {"/home/u/.bashrc.bak", false, false},
        {"/home/u/.bashrc/notes", false, false},
        {"/home/u/.git-credentials", true, true},
        {".netrc", true, true},
        {"/home/u/.bashrc/", true, true},  // a trailing separator leaves the name last
        // a repository's hooks and settings only where something is written
        {"/src/app/.git/config", false, true},
        {"/src/app/.git/hooks/pre-commit", false, true},
        {"/src/app/.GIT/Hooks", false, true},
        {"/src/app/.github/config", false, false},
        {"/src/app/.git/objects/ab", false, false},
        // how the path is split
        {"/home/u/./.ssh//id", true, true},
        {"/home/u/.config/./zv", true, true},
        {"/", false, false},
        {"", false, false},
        {"/home/u/Documents/report.pdf", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_protected_place(c.path, false), c.upload);
        EXPECT_EQ(is_protected_place(c.path, true), c.download);
    }
}

TEST(ProtectedPlaces, TheDaemonSettingsFolderWhereverTheConfigurationHomeIs) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_TRUE(is_protected_place("/srv/cfg/ZV", false));
    EXPECT_TRUE(is_protected_place("/srv/cfg/zv/keys/device.key", false));
    EXPECT_FALSE(is_protected_place("/srv/cfg/ZVX/notes", false));
    EXPECT_FALSE(is_protected_place("/srv/cfg", false));
    ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    EXPECT_FALSE(is_protected_place("relative/cfg/ZV/x", false)) << "a relative value is ignored, as XDG says";
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ProtectedPlaces, ContainsSequence) {
    const std::vector<std::string> parts = {"/", "a", "B", "c"};
    EXPECT_TRUE(contains_sequence(parts, {"b", "C"}));
    EXPECT_TRUE(contains_sequence(parts, {"/", "a"}));
    EXPECT_FALSE(contains_sequence(parts, {"a", "c"}));
    EXPECT_FALSE(contains_sequence(parts, {"/", "a", "b", "c", "d"}));
    EXPECT_FALSE(contains_sequence({}, {"a"}));
}

}  // namespace
}  // namespace vidovo::xfer
