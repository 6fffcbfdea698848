// The lines that add another computer: their exact text, the join-code and manifest checks, the
// quoting of every inserted value, and the Linux line run for real in `sh` against a local HTTP
// server, with the right digest and with a wrong one.
#include "setup/install_line.hpp"

#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "programs/child.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"
#include "vidovo/app_config.hpp"

// POSIX leaves this declaration to the program. FileServer passes it to posix_spawn, so python3
// starts with the environment the fixture has set by then.
extern char** environ;

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 characters of plain hex, the length a digest must have; ManifestChecks shows 63 of them
// refused.
const std::string digest_a(64, 'a');
const std::string download_base = "https://dl.example.test/zv";

// The first entry is also for linux but has the kind cli, so a lookup by os alone would take the
// wrong file. The Windows entry says win32, while add_computer_line is asked for "windows". Linux
// and Windows get different digests, so a mix-up between the two shows in the line.
std::string manifest_with(const std::string& linux_sha, const std::string& windows_sha = std::string(64, 'B')) {
    return json{{"version", "0.1.6-beta"},
                {"assets",
                 {{{"file", "zv-linux-x64"},
                   {"sha256", digest_a},
                   {"size", 1},
                   {"os", "linux"},
                   {"arch", "x64"},
                   {"kind", "cli"}},
                  {{"file", "install-zv.sh"},
                   {"sha256", linux_sha},
                   {"size", 2},
                   {"os", "linux"},
                   {"arch", "x64"},
                   {"kind", "installer"}},
                  {{"file", "install-zv.ps1"},
                   {"sha256", windows_sha},
                   {"size", 3},
                   {"os", "win32"},
                   {"arch", "x64"},
                   {"kind", "installer"}}}}}
        .dump();
}

// The expected text, put together without the quoting helpers, so url and sha must hold no single
// quote. env is either empty or an assignment ending in a space, since it stands right before sh.
// Two spaces separate digest and name, as the checksum tools want in a list. The status goes into
// s before rm overwrites it, and (exit $s) hands it on from a subshell, which leaves the user's
// own shell open.
std::string linux_line(const std::string& url, const std::string& sha, const std::string& env) {
    return "t=$(mktemp -d) && { curl -fsSLo \"$t/zvi.sh\" '" + url + "' && (cd \"$t\" && echo '" + sha +
           "  zvi.sh' | if command -v sha256sum >/dev/null; then sha256sum -c -; else shasum -a 256 -c -; fi "
           ">/dev/null) && " +
           env + "sh \"$t/zvi.sh\"; s=$?; rm -rf \"$t\"; (exit $s); }";
}

// Compares whole lines, so a change of one space fails here. The manifest version 0.1.6-beta turns
// up in the address with a v before it: base + "/v0.1.6-beta/install-zv.sh".
TEST(InstallLine, TheExactLines) {
    const auto manifest = manifest_with(digest_a);
    const std::string code = "zvj3.Abc-123_x";
    const std::string linux_url = download_base + "/v0.1.6-beta/install-zv.sh";
    const std::string windows_url = download_base + "/v0.1.6-beta/install-zv.ps1";
    const std::string windows_sha(64, 'B');
    // The throw comes before any iex, so a script with another digest is never evaluated.
    // Get-FileHash prints upper-case hex, but -ne ignores case, so a lower-case digest would match
    // as well.
    const std::string windows_head = "$f=New-TemporaryFile; iwr -UseBasicParsing '" + windows_url +
                                     "' -OutFile $f; if((Get-FileHash $f).Hash -ne '" + windows_sha +
                                     "'){throw 'ZV script did not match'};";
    // With a join code the two systems differ: the Linux assignment belongs to the one sh command
    // and is gone afterwards, while $env: changes the whole PowerShell session, so the Windows
    // line has to remove the variable in its finally block.
    const struct {
        const char* os;
        std::optional<std::string> code;
        std::string line;
    } cases[] = {
        {"linux", std::nullopt, linux_line(linux_url, digest_a, "")},
        {"linux", code, linux_line(linux_url, digest_a, "ZV_JOIN_CODE='" + code + "' ")},
        {"windows", std::nullopt, windows_head + " try{iex (gc $f -Raw)}finally{Remove-Item $f -ea 0}"},
        {"windows", code,
         windows_head + " $env:ZV_JOIN_CODE='" + code +
             "'; try{iex (gc $f -Raw)}finally{Remove-Item Env:ZV_JOIN_CODE,$f -ea 0}"},
    };
    for (const auto& c : cases) {
        // The answer has two layers: the outer one holds an error or a result, the inner one is
        // empty when the system has no line. Both are checked before the text is read with **line.
        auto line = add_computer_line(c.os, c.code, manifest, download_base);
        ASSERT_TRUE(line) << line.error().text();
        ASSERT_TRUE(*line) << c.os;
        EXPECT_EQ(**line, c.line) << c.os << " " << c.code.value_or("-");
    }
}

// A bad code must be refused whatever the system, even for macos, which would otherwise get an
// empty answer.
TEST(InstallLine, JoinCodesAreCheckedFirst) {
    const auto manifest = manifest_with(digest_a);
    // After the prefix zvj2. a code may have 1 to 400 characters, after zvj3. 1 to 500; the pairs
    // 400/401 and 500/501 sit on both sides of each limit. The prefix is case-sensitive. Space,
    // quote, equals sign, dollar and brackets are refused, so an accepted code cannot end the
    // quotes it is put in.
    const struct {
        std::string code;
        bool accepted;
    } codes[] = {
        {"zvj2.a", true},
        {"zvj3.a", true},
        {"zvj2." + std::string(400, 'x'), true},
        {"zvj2." + std::string(401, 'x'), false},
        {"zvj3." + std::string(500, 'x'), true},
        {"zvj3." + std::string(501, 'x'), false},
        {"zvj3.", false},
        {"zvj2.", false},
        {"", false},
        {"zvj4.abc", false},
        {"ZVJ3.abc", false},
        {"zvj3.ab c", false},
        {"zvj3.ab'c", false},
        {"zvj3.ab=c", false},
        {"zvj3.ab$(x)", false},
    };
    for (const auto& c : codes) {
        EXPECT_EQ(is_install_join_code(c.code), c.accepted) << c.code;
        for (const char* os : {"linux", "windows", "macos"}) {
            auto line = add_computer_line(os, c.code, manifest, download_base);
            if (c.accepted) {
                // For macos this is a success with nothing inside, so just the outer layer is
                // checked.
                EXPECT_TRUE(line) << os << " " << c.code;
            } else {
                ASSERT_FALSE(line) << os << " " << c.code;
                EXPECT_EQ(line.error().text(), "bad_request: that is not a join code");
            }
        }
    }
    auto macos = add_computer_line("macos", std::nullopt, manifest, download_base);
    ASSERT_TRUE(macos);
    EXPECT_EQ(*macos, std::nullopt);
    // An unknown system is treated like macos: success without a line. The broken manifest would
    // give a "pins: " error if it were parsed before the system is looked at.
    auto empty_os = add_computer_line("", std::nullopt, "not even json", download_base);
    ASSERT_TRUE(empty_os) << "the manifest is read only for linux and windows";
    EXPECT_EQ(*empty_os, std::nullopt);
}

TEST(InstallLine, ManifestChecks) {
    // Starts from a valid entry and replaces the given fields, so each case has one thing wrong.
    // update() stores a null as a value instead of removing the key, which means {"file", nullptr}
    // tests a file name of the wrong type.
    const auto installer = [](json fields) {
        json entry{{"file", "install-zv.sh"}, {"sha256", std::string(64, 'a')}, {"os", "linux"}, {"kind", "installer"}};
        entry.update(fields);
        return json{{"version", "0.1.6-beta"}, {"assets", {entry}}}.dump();
    };
    // The version is checked before the assets, so the version cases need no installer, and the
    // one of 121 bytes has no assets at all. Assets of the wrong type, or without a Linux
    // installer, count as "no line for this system" and not as an error.
    const struct {
        const char* what;
        std::string manifest;
        std::optional<std::string> error;  // none: the answer is null
    } cases[] = {
        {"not JSON", "{", "pins: "},
        {"no version", R"({"assets":[]})", "pins: no version"},
        {"a version that is no name", R"({"version":"0.1 beta","assets":[]})", "pins: no version"},
        {"a version of 121 bytes", json{{"version", std::string(121, '1')}}.dump(), "pins: no version"},
        {"a number as version", R"({"version":1,"assets":[]})", "pins: no version"},
        {"not an object", "[]", "pins: no version"},
        {"assets not a list", R"({"version":"1","assets":{}})", std::nullopt},
        {"no installer for linux", R"({"version":"1","assets":[{"kind":"installer","os":"win32"}]})", std::nullopt},
        {"a file name with a slash", installer({{"file", "../x.sh"}}), "pins: bad file name"},
        {"no file name", installer({{"file", nullptr}}), "pins: bad file name"},
        {"a short digest", installer({{"sha256", std::string(63, 'a')}}), "pins: bad sha256"},
        {"a digest that is no hex", installer({{"sha256", std::string(63, 'a') + "g"}}), "pins: bad sha256"},
        {"a digest with a quote", installer({{"sha256", std::string(63, 'a') + "'"}}), "pins: bad sha256"},
    };
    for (const auto& c : cases) {
        auto line = add_computer_line("linux", std::nullopt, c.manifest, download_base);
        if (!c.error) {
            ASSERT_TRUE(line) << c.what << ": " << line.error().text();
            EXPECT_EQ(*line, std::nullopt) << c.what;
        } else {
            ASSERT_FALSE(line) << c.what;
            // A prefix is enough: for the broken JSON the parser's own words follow "pins: ".
            EXPECT_TRUE(line.error().text().starts_with(*c.error)) << c.what << ": " << line.error().text();
        }
    }
    // Upper-case digests are taken as they stand.
    auto upper = add_computer_line("linux", std::nullopt, installer({{"sha256", std::string(64, 'F')}}), download_base);
    ASSERT_TRUE(upper && *upper);
    // The digest is copied into the line unchanged. Turning it into lower case would break this
    // search.
    EXPECT_NE((*upper)->find("echo '" + std::string(64, 'F') + "  zvi.sh'"), std::string::npos);

    // A download location that would not stay one line is refused.
    for (const char* bad : {"", "https://a b", "https://a\nb", "https://a\tb", "https://a/{x,y}", "https://a/[1-9]"}) {
        // Braces and brackets are refused too, because curl expands {x,y} and [1-9] in an address
        // by itself, even when the shell has quoted them, and would ask for several files.
        auto line = add_computer_line("linux", std::nullopt, manifest_with(digest_a), bad);
        ASSERT_FALSE(line) << bad << " gave " << **line;
        EXPECT_EQ(line.error().text(), "pins: bad download location") << bad;
    }
}

// What `sh` makes of a quoted value is the value itself, whatever it holds.
TEST(InstallLine, ShellQuotingKeepsEveryValueWhole) {
    // The fifth value looks like an already escaped quote and must come back as it is, not
    // unescaped once more. The others hold characters the shell would expand, split or take as an
    // end of the text.
    const std::string values[] = {
        "plain", "", "it's", "''", "a'\\''b", "$(touch pwned)", "`id`", "a\nb", "!x", "\\", "a\"b", "*", "caf\xC3\xA9",
    };
    for (const auto& value : values) {
        // printf %s adds no newline and interprets nothing in its argument, so the output can be
        // compared byte for byte.
        auto run = run_child_blocking("/bin/sh", {"-c", "printf %s " + sh_quoted(value)}, 10s);
        ASSERT_TRUE(run) << run.error().text();
        EXPECT_EQ(run->out, value);
        EXPECT_EQ(run->exit_code, 0) << value;
    }
    // Inside single quotes PowerShell reads two quotes as one.
    EXPECT_EQ(powershell_quoted("it's"), "'it''s'");
    // PowerShell also accepts these four curly quotes as single quotes, so each could end the text
    // and is doubled with its own kind.
    EXPECT_EQ(powershell_quoted("a\u2019b\u2018c\u201Ad\u201Be"),
              "'a\u2019\u2019b\u2018\u2018c\u201A\u201Ad\u201B\u201Be'");
    // Single quotes already stop PowerShell from expanding variables, so the dollar sign needs no
    // change.
    EXPECT_EQ(powershell_quoted("$env:X"), "'$env:X'");
}

// Goes through the command handler with the manifest built into the program, whose version and
// digests change with releases; that is why just the fixed start and end of the lines are
// compared.
TEST(InstallLine, TheCompiledInPinsGiveBothLines) {
    Core core{CoreOptions{{"ri-vidovo"}, 0}};
    // Gives back the resolver and not the value, so that the same helper serves the cases that
    // expect an answer and those that expect an error.
    auto call = [&](json args) {
        testing::Call c("setup_add_computer_line", std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        return c.resolver;
    };
    // Stops at "/v", before the version number.
    const std::string url_start = "'" + std::string(config::download_base_url()) + "/v";
    const auto linux_answer = call({{"os", "linux"}})->value();
    ASSERT_TRUE(linux_answer && linux_answer->is_string());
    EXPECT_TRUE(
        linux_answer->get<std::string>().starts_with("t=$(mktemp -d) && { curl -fsSLo \"$t/zvi.sh\" " + url_start));
    const auto windows_answer = call({{"os", "windows"}, {"joinCode", "zvj3.abc"}})->value();
    ASSERT_TRUE(windows_answer && windows_answer->is_string());
    // This ending exists just in the line with a join code; without one, Remove-Item names $f
    // alone. So it also shows that joinCode reached the builder.
    EXPECT_TRUE(windows_answer->get<std::string>().ends_with("finally{Remove-Item Env:ZV_JOIN_CODE,$f -ea 0}"));

    // Nothing on this desktop lists the programs started at login, so that command says so.
    testing::Call open("login_items_open", json::object());
    EXPECT_TRUE(invoke_handler(core, open.invoke));
    const auto refusal = open.resolver->error();
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("unsupported: this desktop has no page")) << *refusal;
    // No line becomes a JSON null in the answer, not an error.
    EXPECT_EQ(call({{"os", "macos"}})->value(), json(nullptr));
    EXPECT_EQ(call({{"os", "macos"}, {"joinCode", "zvj3.a b"}})->error(), "bad_request: that is not a join code");
    // An empty joinCode is refused like any bad code; it does not mean the same as leaving the
    // argument out.
    EXPECT_EQ(call({{"os", "linux"}, {"joinCode", ""}})->error(), "bad_request: that is not a join code");
}

// ----- the Linux line, run -------------------------------------------------------------------

// A plain HTTP server on 127.0.0.1 (a free port) serving one folder; stopped with the object.
class FileServer {
public:
    // Returns once the server has told its port, so a request may follow at once.
    explicit FileServer(const fs::path& root) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        // Port 0 lets the system pick a free one. The socket already listens when the port is
        // printed. The flush is needed because Python buffers output to a pipe: serve_forever
        // never ends, and the reader would wait for good.
        const std::string script =
            "import functools, http.server, sys\n"
            "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
            "    def log_message(self, *args): pass\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, "
            "directory=sys.argv[1]))\n"
            "print(server.server_address[1], flush=True)\n"
            "server.serve_forever()\n";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes the port to its standard output, which is the pipe's write end; it has
        // no use for the read end.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::vector<std::string> args{"/usr/bin/python3", "-c", script, root.string()};
        // These pointers lead into the strings of args, so args must stay unchanged until
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself and does not report through errno.
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (error != 0) throw std::runtime_error("cannot start python3");
        // The parent's write end is closed by now, so if python3 ends without printing, fgets
        // meets the end of the file instead of waiting. The FILE takes over the descriptor, and
        // fclose closes both.
        FILE* out = ::fdopen(pipe_fds[0], "r");
        char line[32] = {};
        const bool read = std::fgets(line, sizeof line, out) != nullptr;
        std::fclose(out);
        if (!read) throw std::runtime_error("the server did not start");
        // atoi stops at the newline: "40123\n" gives 40123.
        port_ = std::atoi(line);
    }
    // Waiting after the signal collects the child, so no server outlives its object.
    ~FileServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string download_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // A constructor that throws is not followed by the destructor, so kill does not meet this -1,
    // which would address every process it may signal.
    pid_t pid_ = -1;
    int port_ = 0;
};

// Writes the high half of each byte first: 0xAF gives 175 >> 4 = 10, "a", then 175 & 15 = 15, "f".
// The result is 64 lower-case digits, the form sha256sum compares.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string hex;
    constexpr char digits[] = "0123456789abcdef";
    for (const unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The order of the members matters: the paths are made from tmp, and the variables from the paths.
// Destruction runs backwards, so the environment is restored before the folder goes.
class RunLine : public ::testing::Test {
protected:
    TempDir tmp;
    // TMPDIR points here, so mktemp -d in the line makes its folder below it, and an empty
    // temp_root proves that the line cleaned up.
    fs::path temp_root = tmp.mkdir("tmp");
    fs::path marker = tmp.path() / "ran.txt";
    ScopedEnv tmpdir{"TMPDIR", temp_root.string()};
    ScopedEnv marker_env{"INSTALL_MARKER", marker.string()};
    // Cleared so that a code in the environment of whoever runs the tests cannot show up as one
    // the line has set.
    ScopedEnv outside_code{"ZV_JOIN_CODE", std::nullopt};
    ScopedEnv no_proxy{"no_proxy", "*"};
    ScopedEnv no_proxy_upper{"NO_PROXY", "*"};
    // ${ZV_JOIN_CODE-unset} without a colon gives "unset" just for a missing variable; an empty
    // one would print as nothing. The status 7 is neither success nor the usual 1, so it shows
    // whether the line passes the script's status on.
    const std::string script =
        "printf 'code=%s\\n' \"${ZV_JOIN_CODE-unset}\" >\"$INSTALL_MARKER\"\n"
        "printf 'dir=%s\\n' \"$(pwd)\" >>\"$INSTALL_MARKER\"\n"
        "exit 7\n";

    // Serves the script under `folder` (below the server's root) and runs the line built with `digest`.
    Result<ChildOutput> run(const std::string& digest, std::optional<std::string> code,
                            const std::string& folder = "release") {
        // The path must match what the line asks for: the version folder is "v" plus the version
        // in manifest_with.
        tmp.write("www/" + folder + "/v0.1.6-beta/install-zv.sh", script);
        // Lives until this method returns, which is after the shell has ended, so the download
        // finds it running.
        FileServer server(tmp.path() / "www");
        auto line = add_computer_line("linux", code, manifest_with(digest), server.download_base() + "/" + folder);
        if (!line) return line.error();
        return run_child_blocking("/bin/sh", {"-c", **line}, 60s);
    }
};

TEST_F(RunLine, TheRightDigestRunsTheScriptWithTheCodeAndCleansUp) {
    auto ran = run(sha256_hex(script), "zvj3.Code-123_abc");
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 7) << "the line ends with the script's status; " << ran->err;
    const auto text = leaf_test::read_file(marker);
    EXPECT_TRUE(text.starts_with("code=zvj3.Code-123_abc\n")) << text;
    EXPECT_TRUE(fs::is_empty(temp_root)) << "the temporary folder was left behind";

    // Removed so that the second check cannot read what the first run wrote.
    fs::remove(marker);
    auto without = run(sha256_hex(script), std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_TRUE(leaf_test::read_file(marker).starts_with("code=unset\n"));
}

TEST_F(RunLine, AWrongDigestNeverRunsTheScript) {
    // The digest of slightly different text is still well formed, so it passes the manifest check
    // and fails where it should, in the shell.
    auto ran = run(sha256_hex(script + " "), "zvj3.abc");
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_NE(ran->exit_code, 0);
    EXPECT_FALSE(fs::exists(marker)) << "the script ran";
    EXPECT_TRUE(fs::is_empty(temp_root)) << "the temporary folder was left behind";
}

TEST_F(RunLine, ALocationWithShellCharactersIsFetchedLiterally) {
    // The quote and the command substitution are parts of the path on the server, nothing more.
    const std::string folder = "it's;$(id>pwned)`id>pwned2`";
    auto ran = run(sha256_hex(script), std::nullopt, folder);
    ASSERT_TRUE(ran) << ran.error().text();
    // The server has the script under this literal path and nowhere else, so status 7 means the
    // whole name arrived unchanged.
    EXPECT_EQ(ran->exit_code, 7) << ran->err;
    EXPECT_TRUE(fs::exists(marker));
    // The redirections in the folder name use relative paths, so had they run in this directory,
    // the files would be here.
    for (const char* name : {"pwned", "pwned2"}) EXPECT_FALSE(fs::exists(name)) << name;
}

}  // namespace
}  // namespace vidovo
