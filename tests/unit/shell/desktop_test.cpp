// Opening a file with the desktop's default handler: how a failure reads to the person.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/shell.hpp>

namespace {

namespace fs = std::filesystem;

// A desktop with no applications at all: GLib reads these folders once, on its first look, and
// this program looks nowhere else first.
class EmptyDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/shell-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            fs::create_directories(root / var);
            setenv(var, (root / var).c_str(), 1);
        }
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(EmptyDesktop, AFileNothingOpensSaysSoInItsOwnWordsAndOtherFailuresKeepTheirs) {
    std::ofstream(root / "picture.png") << "not really a picture";
    EXPECT_EQ(shell::open_uri("file://" + (root / "picture.png").string()),
              "no application on this computer is set to open it");
    EXPECT_EQ(shell::open_uri("file://" + root.string()), "no application on this computer is set to open it");
    const auto missing = shell::open_uri("file://" + (root / "gone.png").string());
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
}

}  // namespace
