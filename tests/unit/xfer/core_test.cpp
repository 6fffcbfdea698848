// What every transfer shares: the exact message texts, the settings read from the environment, the
// daemon error made from an answer and its mapping for the front end, the retry predicates, the
// streamed answers and piecewise bodies of the HTTP client, and cancellable waits.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/runtime.hpp"
#include "base/tasks.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/leaf_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The texts are compared as dumped strings, so member order and number format are part of what is
// checked. A default nlohmann::json sorts its keys and would put "bps" before "type", so the
// builders must return a type that keeps insertion order.
TEST(TransferMessages, AreWrittenCompactlyWithMembersInTheirOrder) {
    // When the first field is true, the counters are left out altogether instead of being sent as
    // zeros.
    EXPECT_EQ(progress_message({true}).dump(), R"({"type":"hashing"})");
    // The rate must stay a floating-point value: a zero rate is written 0.0, where an integer
    // member would be written 0.
    EXPECT_EQ(progress_message({false, 0, 10, 0, 0}).dump(),
              R"({"type":"progress","done":0,"total":10,"bps":0.0,"resumed_from":0})");
    EXPECT_EQ(progress_message({false, 5, 10, 1.5, 2}).dump(),
              R"({"type":"progress","done":5,"total":10,"bps":1.5,"resumed_from":2})");
    EXPECT_EQ(done_message(7, std::string("ab"), 3).dump(),
              R"({"type":"done","size":7,"blake3":"ab","verified":"ok","resumed_from":3})");
    // With no digest the "blake3" member stays in the message as null, so a reader finds the same
    // members in either case.
    EXPECT_EQ(done_message(0, std::nullopt, 0).dump(),
              R"({"type":"done","size":0,"blake3":null,"verified":"ok","resumed_from":0})");
    EXPECT_EQ(error_message("relay_only", "m").dump(), R"({"type":"error","code":"relay_only","message":"m"})");
    EXPECT_EQ(cancelled_message().dump(), R"({"type":"cancelled"})");
}

// Text that does not parse as a number gives the default, while a number outside the limits is
// moved to the nearest limit. The two must not be mixed up: "-1" streams gives 6, but "0" gives 1.
TEST(TransferSettings, ComeFromTheEnvironmentWithDefaultsAndLimits) {
    struct Case {
        // Each case sets one variable at most, and the label built in the loop relies on that by
        // naming the first entry alone.
        std::map<std::string, std::string> env;
        std::uint64_t wait, streams, chunk;
        bool compress;
    };
    const std::uint64_t mib = 1024 * 1024;
    // The stream count is held to 1 to 32, the approval wait to 10 to 1000 and the chunk to 256
    // KiB to 16 MiB. 18446744073709551615 is the largest 64-bit value, so it parses and is limited
    // to 16 MiB; 99999999999999999999 does not fit and gives the default of 6. A leading "+" is
    // accepted and a leading space is not. Compression is turned off by "0" and by "off" in any of
    // the letter cases tried; "false", "no", an empty value and a byte that is not UTF-8 leave it
    // on.
    const std::vector<Case> cases = {
        {{}, 150, 6, 4 * mib, true},
        {{{"ZV_STREAMS", "0"}}, 150, 1, 4 * mib, true},
        {{{"ZV_STREAMS", "33"}}, 150, 32, 4 * mib, true},
        {{{"ZV_STREAMS", "+8"}}, 150, 8, 4 * mib, true},
        {{{"ZV_STREAMS", " 8"}}, 150, 6, 4 * mib, true},
        {{{"ZV_STREAMS", "-1"}}, 150, 6, 4 * mib, true},
        {{{"ZV_STREAMS", "+"}}, 150, 6, 4 * mib, true},
        {{{"ZV_STREAMS", "99999999999999999999"}}, 150, 6, 4 * mib, true},
        {{{"ZV_CHUNK_MB", "0"}}, 150, 6, 262144, true},
        {{{"ZV_CHUNK_MB", "1"}}, 150, 6, mib, true},
        {{{"ZV_CHUNK_MB", "17"}}, 150, 6, 16 * mib, true},
        {{{"ZV_CHUNK_MB", "18446744073709551615"}}, 150, 6, 16 * mib, true},
        {{{"ZV_CHUNK_MB", "abc"}}, 150, 6, 4 * mib, true},
        {{{"ZV_CLIENT_APPROVAL_WAIT_S", "5"}}, 10, 6, 4 * mib, true},
        {{{"ZV_CLIENT_APPROVAL_WAIT_S", "5000"}}, 1000, 6, 4 * mib, true},
        {{{"ZV_COMPRESS", "OFF"}}, 150, 6, 4 * mib, false},
        {{{"ZV_COMPRESS", "Off"}}, 150, 6, 4 * mib, false},
        {{{"ZV_COMPRESS", "0"}}, 150, 6, 4 * mib, false},
        {{{"ZV_COMPRESS", "false"}}, 150, 6, 4 * mib, true},
        {{{"ZV_COMPRESS", "no"}}, 150, 6, 4 * mib, true},
        {{{"ZV_COMPRESS", ""}}, 150, 6, 4 * mib, true},
        {{{"ZV_COMPRESS", "\xff"}}, 150, 6, 4 * mib, true},
    };
    for (const auto& c : cases) {
        // The settings are read through a lookup function, so the cases never touch the real
        // environment of the process. A null pointer means the variable is unset, which differs
        // from one set to "". The returned pointer belongs to the case's map and stays valid for
        // the whole call.
        const auto s = transfer_tuning_from([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        const std::string label = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(static_cast<std::uint64_t>(s.approval_wait.count()), c.wait) << label;
        EXPECT_EQ(s.streams, c.streams) << label;
        EXPECT_EQ(s.chunk_size, c.chunk) << label;
        EXPECT_EQ(s.compress, c.compress) << label;
        // No variable in the table changes the retry base; it is the same 300 ms that the wait
        // calculations below start from.
        EXPECT_EQ(s.timings.retry_base_ms, 300u) << label;
    }
}

// A chunk's wait is the base times the retry number, and four times that when the flag is set: 300
// * 3 * 4 = 3600 ms. A whole attempt waits three times the base and doubles from there: 900, 1800,
// 3600.
TEST(TransferWaits, GrowAsTheRetriesGo) {
    EXPECT_EQ(chunk_retry_wait(300, 1, false), 300ms);
    EXPECT_EQ(chunk_retry_wait(300, 3, false), 900ms);
    EXPECT_EQ(chunk_retry_wait(300, 1, true), 1200ms);
    EXPECT_EQ(chunk_retry_wait(300, 3, true), 3600ms);
    EXPECT_EQ(attempt_retry_wait(300, 1), 900ms);
    EXPECT_EQ(attempt_retry_wait(300, 2), 1800ms);
    EXPECT_EQ(attempt_retry_wait(300, 3), 3600ms);
}

// Each answer is checked twice: for the error built from status and body, and for the pair the
// front end is given. The code can differ between the two, as when "digest" becomes
// "checksum_mismatch"; the message is the same in both.
TEST(DaemonErrors, AreMadeFromTheAnswerAndMappedForTheFrontEnd) {
    struct Case {
        unsigned status;
        std::string body;
        std::string code, message;
        std::string mapped_code;
        bool retryable, busy, verification, missing;
    };
    const std::string long_text(300, 'x');
    // An empty or blank body gives "http_" plus the status and a stock sentence. A body without a
    // usable "error" and "message" becomes the message itself, cut to 200 characters, with a byte
    // that is not UTF-8 replaced by U+FFFD. Only a boolean true in "integrity_failed" marks a
    // verification failure; the string "true" does not. A session counts as missing when the
    // message says so or when a "missing" member is present, even as null. The literal "\xff"
    // stands apart from "abc" because a hex escape would swallow those letters as digits.
    const std::vector<Case> cases = {
        {503, R"({"error":"busy","message":"later"})", "busy", "later", "busy", true, true, false, false},
        {404, "", "http_404", "zvd answered 404", "http_404", false, false, false, false},
        {404, " \n\t ", "http_404", "zvd answered 404", "http_404", false, false, false, false},
        {500, long_text, "http_500", long_text.substr(0, 200), "http_500", true, false, false, false},
        {502,
         "\xff"
         "abc",
         "http_502",
         "\xEF\xBF\xBD"
         "abc",
         "http_502", true, false, false, false},
        {409, R"({"error":"digest","integrity_failed":true,"message":"bad"})", "digest", "bad", "checksum_mismatch",
         false, false, true, false},
        {409, R"({"error":"digest","integrity_failed":false,"message":"bad"})", "digest", "bad", "digest", false, false,
         false, false},
        {409, R"({"error":"digest","integrity_failed":"true","message":"bad"})", "digest", "bad", "digest", false,
         false, false, false},
        {404, R"({"error":"not_found","message":"no such upload session"})", "not_found", "no such upload session",
         "not_found", false, false, false, true},
        {409, R"({"error":"incomplete","message":"m","missing":null})", "incomplete", "m", "incomplete", false, false,
         false, true},
        {404, R"({"error":"not_found","message":"no such file"})", "not_found", "no such file", "not_found", false,
         false, false, false},
        {400, R"({"error":7,"message":[1]})", "http_400", R"({"error":7,"message":[1]})", "http_400", false, false,
         false, false},
        {429, R"({"error":"busy","message":"m"})", "busy", "m", "busy", true, true, false, false},
        // A daemon's code is its own words too, bounded as its message is.
        {403, R"({"error":")" + std::string(3000, 'e') + R"(","message":"refused"})", std::string(200, 'e'), "refused",
         std::string(200, 'e'), false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto e = daemon_error(c.status, c.body);
        EXPECT_EQ(e.kind, TransferError::Kind::daemon) << c.body;
        EXPECT_EQ(e.code, c.code) << c.body;
        EXPECT_EQ(e.message, c.message) << c.body;
        EXPECT_EQ(e.status, c.status) << c.body;
        // Dereferencing without a check relies on a daemon error always having a pair; a cancelled
        // transfer is the kind that has none.
        EXPECT_EQ(error_code_message(e)->first, c.mapped_code) << c.body;
        EXPECT_EQ(error_code_message(e)->second, c.message) << c.body;
        EXPECT_EQ(is_retryable(e), c.retryable) << c.body;
        EXPECT_EQ(is_busy(e), c.busy) << c.body;
        EXPECT_EQ(is_verification_failure(e), c.verification) << c.body;
        EXPECT_EQ(is_missing_session(e), c.missing) << c.body;
        EXPECT_FALSE(is_relay_only(e)) << c.body;
    }
    // No body in the table carries this code, so the loop can assert the opposite for every case
    // and the positive case stands here.
    EXPECT_TRUE(is_relay_only(daemon_error(502, R"({"error":"relay_only","message":"m"})")));

    // A daemon's own message is cut to 200 characters, however long it is (8 MiB here).
    const std::string long_message(8 << 20, 'x');
    // The limit has to be applied after the JSON is parsed. If the body were cut first, it would
    // no longer parse and the message would begin with the raw text {"error": instead of being 200
    // times x.
    const auto cut = daemon_error(500, R"({"error":"failed","message":")" + long_message + R"("})");
    EXPECT_EQ(cut.message, std::string(200, 'x'));
}

TEST(TransferErrors, OfEveryOtherKindMapToTheirPairs) {
    using P = std::pair<std::string, std::string>;
    // Cancelling is not reported as an error, so there is no code and message to show for it.
    EXPECT_EQ(error_code_message(TransferError::cancelled()), std::nullopt);
    // Comparing the optional itself with a pair turns an absent pair into an ordinary test
    // failure, where dereferencing it would be undefined.
    EXPECT_EQ(error_code_message(TransferError::mismatch("m")), (P{"checksum_mismatch", "m"}));
    EXPECT_EQ(error_code_message(TransferError::changed()),
              (P{"changed", "the file changed on the other machine while it was being transferred; run it again"}));
    EXPECT_EQ(error_code_message(TransferError::local_io("disk")), (P{"local_io", "disk"}));
    EXPECT_EQ(error_code_message(TransferError::other("forbidden", "no")), (P{"forbidden", "no"}));
    EXPECT_TRUE(is_verification_failure(TransferError::mismatch("m")));
    EXPECT_TRUE(is_retryable(TransferError::transport("timeout", "t")));
    EXPECT_FALSE(is_retryable(TransferError::changed()));
    EXPECT_FALSE(is_retryable(TransferError::local_io("x")));

    // Timeouts and failed connections replace the client's own text with a fixed sentence, while a
    // broken read keeps it after a prefix, since it says what went wrong.
    EXPECT_EQ(error_code_message(transport_error({http::FailureKind::timeout, "x"})),
              (P{"timeout", "zvd did not answer in time"}));
    EXPECT_EQ(error_code_message(transport_error({http::FailureKind::connect, "x"})),
              (P{"unreachable", "could not connect to zvd (is ZV running on that machine?)"}));
    EXPECT_EQ(error_code_message(transport_error({http::FailureKind::read, "error reading: reset"})),
              (P{"unreachable", "the connection to zvd broke: error reading: reset"}));
    // A cancelled request must keep its own kind. As a transport error it would count as
    // retryable, and a transfer the user stopped could start again.
    EXPECT_EQ(transport_error({http::FailureKind::cancelled, "x"}).kind, TransferError::Kind::cancelled);
    // A file being sent that shrank is this computer's failure, and not retried as the network's.
    const auto shrank = transport_error({http::FailureKind::body_file, "error reading the request's body: gone"});
    EXPECT_EQ(error_code_message(shrank), (P{"local_io", "error reading the request's body: gone"}));
    EXPECT_FALSE(is_retryable(shrank));
}

// The suffix is added to the last name of the path. A path ending in ".." has no name to extend,
// so the suffix becomes a name inside that folder: "/a/.." gives "/a/../.zvpart", not
// "/a/...zvpart".
TEST(TransferPaths, SiblingsAndQueries) {
    EXPECT_EQ(sibling_path("/a/b.txt", ".zvpart"), std::filesystem::path("/a/b.txt.zvpart"));
    EXPECT_EQ(sibling_path("/a/..", ".zvpart"), std::filesystem::path("/a/../.zvpart"));
    EXPECT_EQ(sibling_path("rel", ".zvpart.json"), std::filesystem::path("rel.zvpart.json"));
    // A space becomes "+" and other reserved characters are percent-encoded, including the
    // slashes; a letter such as ç is encoded byte by byte as %C3%A7. The pairs keep the order they
    // were given in.
    EXPECT_EQ(form_query({{"path", "/a b/ç&=?"}, {"blake3", "true"}}), "?path=%2Fa+b%2F%C3%A7%26%3D%3F&blake3=true");
}

TEST(TransferFolder, OperatesOnlyOnSingleNamesAndNeverFollowsALink) {
    // The process id keeps test programs running at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("xfer-folder-" + std::to_string(::getpid()));
    // A failed ASSERT returns before the removal at the end, so an earlier run may have left this
    // folder behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // The link points at a file that does not exist. An open with O_CREAT that followed it would
    // create that file, which is what the check for "target" below looks for.
    std::filesystem::create_symlink(dir / "real" / "target", dir / "real" / "planted");

    EXPECT_FALSE(Folder::open(dir / "link")) << "a link in place of the checked folder is refused";
    auto folder = Folder::open(dir / "real");
    ASSERT_TRUE(folder);
    auto planted = (*folder)->open_file("planted", O_WRONLY | O_CREAT, 0600);
    EXPECT_FALSE(planted) << "a planted link is not followed";
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "target"));
    // A name must be a single component, so both a slash and the bare ".." are refused; either
    // would lead out of the opened folder.
    EXPECT_FALSE((*folder)->open_file("../escape", O_WRONLY | O_CREAT, 0600));
    EXPECT_FALSE((*folder)->open_file("..", O_RDONLY));

    // The caller owns the descriptor it gets back and has to close it.
    auto fd = (*folder)->open_file("a.zvpart", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(*fd, "hi", 2), 2);
    ::close(*fd);
    // rename, sync and remove return an error that is false on success, so EXPECT_FALSE here means
    // the step worked.
    EXPECT_FALSE((*folder)->rename("a.zvpart", "a"));
    EXPECT_FALSE((*folder)->sync());
    EXPECT_TRUE(std::filesystem::exists(dir / "real" / "a"));
    EXPECT_FALSE((*folder)->remove("a"));
    // Removing a name that is already gone is reported as an error, not passed over.
    EXPECT_TRUE((*folder)->remove("a"));
    std::filesystem::remove_all(dir);
}

// A FIFO or a hard link planted under a part file's or record's name: every open answers at once,
// and nothing is written (or truncated) through the planted name.
TEST(TransferFolder, RefusesAFifoAndAFileWithOtherNamesWithoutBlocking) {
    leaf_test::TempDir tmp;
    const auto dir = tmp.path();
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The hard link gives the file a second name, so its link count is two whichever name is
    // opened. Writing through "linked" would change "precious" as well.
    std::filesystem::create_hard_link(tmp.write("elsewhere/precious", "keep me"), dir / "linked");
    tmp.write("plain", "old");
    auto folder = Folder::open(dir);
    ASSERT_TRUE(folder);

    // Opening a FIFO normally waits for the other end, so the open must be non-blocking and the
    // file type checked afterwards. A write-only open with no reader fails in the kernel with
    // ENXIO before any such check. For "linked" with O_TRUNC the link count has to be checked
    // before anything is cut, or the contents would be lost even though the open is refused.
    const struct {
        const char* name;
        int flags;
        std::error_code expected;
    } refused[] = {
        {"fifo", O_RDONLY, make_error_code(FolderFileError::not_regular)},
        {"fifo", O_RDWR | O_CREAT, make_error_code(FolderFileError::not_regular)},
        {"fifo", O_WRONLY | O_CREAT | O_TRUNC, std::error_code(ENXIO, std::generic_category())},  // no reader
        {"linked", O_RDONLY, make_error_code(FolderFileError::linked)},
        {"linked", O_RDWR | O_CREAT, make_error_code(FolderFileError::linked)},
        {"linked", O_WRONLY | O_CREAT | O_TRUNC, make_error_code(FolderFileError::linked)},
        {"plain", O_WRONLY | O_CREAT | O_EXCL, std::error_code(EEXIST, std::generic_category())},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        auto fd = (*folder)->open_file(c.name, c.flags, 0600);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.expected) << fd.error().message();
    }
    // The refusals alone would not show a truncation that happened before the check, so the
    // contents are compared too.
    EXPECT_EQ(leaf_test::read_file(dir / "elsewhere" / "precious"), "keep me");

    // A plain file of one name is opened and truncated as asked, in blocking mode again.
    auto plain = (*folder)->open_file("plain", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(plain);
    // O_NONBLOCK is needed only to get through the open. It must be cleared before the descriptor
    // is handed out, so that callers get ordinary blocking reads and writes.
    EXPECT_EQ(::fcntl(*plain, F_GETFL) & O_NONBLOCK, 0);
    ::close(*plain);
    EXPECT_EQ(leaf_test::read_file(dir / "plain"), "");
    // A file that is newly created must come back in blocking mode too, not just one that already
    // existed.
    auto fresh = (*folder)->open_file("fresh", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(::fcntl(*fresh, F_GETFL) & O_NONBLOCK, 0);
    ::close(*fresh);
}

// ----- cancellable waits and task sets ---------------------------------------------------------------

TEST(CancellableWaits, EndAtOnceWhenTheTokenFiresAndLookAtItFirst) {
    Runtime runtime(2, 1);
    CancelToken token;
    // The token is fired from a plain thread outside the pool while the coroutine sleeps. The
    // thread refers to the local token, so it must be joined before the test ends.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const bool slept = client_test::run_on_pool(sleep_unless_cancelled(token, 30s));
    canceller.join();
    EXPECT_FALSE(slept);
    // Ten seconds is far below the 30-second sleep yet generous enough for a slow machine: it
    // proves the wait was cut short, not how quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // A token that already fired wins even over an operation that is ready at once.
    auto ready = []() -> asio::awaitable<int> { co_return 5; };
    // The token was fired by the thread above, so the result is empty although the operation could
    // have given 5 at once.
    EXPECT_EQ(client_test::run_on_pool(race_with_cancel(token, ready())), std::nullopt);
    EXPECT_EQ(client_test::run_on_pool(race_with_cancel(CancelToken(), ready())), 5);

    // A child goes with its parent, and alone without touching the parent.
    CancelToken parent;
    auto child = parent.child();
    auto other = parent.child();
    // Cancelling travels downwards only: neither the parent nor the sibling may notice this one.
    child.cancel();
    EXPECT_FALSE(parent.cancelled());
    EXPECT_FALSE(other.cancelled());
    parent.cancel();
    EXPECT_TRUE(other.cancelled());
}

// Results come in the order the tasks end, not the order they were spawned: the slow task is
// spawned first and must come back last.
TEST(TaskSets, HandBackResultsAsTheyEndAndTurnAThrowIntoAResult) {
    client_test::Pool pool;
    auto body = []() -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        TaskSet<std::string> set(executor);
        // The slow task ends only once the other two have been handed back, however loaded the
        // machine is, so the order does not depend on a timer.
        using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        // Room for one message lets the gate be opened before the slow task has started to wait.
        // Without that room try_send would fail when nobody is receiving, and the task would wait
        // forever.
        auto gate = std::make_shared<Gate>(executor, 1);
        // The captured gate lives in the lambda object, not in the coroutine's frame, so the
        // lambda has to outlive the task it starts.
        auto slow = [gate]() -> asio::awaitable<std::string> {
            co_await gate->async_receive(asio::use_awaitable);
            co_return "slow";
        };
        auto fast = []() -> asio::awaitable<std::string> { co_return "fast"; };
        // The unreachable co_return is what makes this lambda a coroutine. Without it the
        // exception would be thrown while the argument of spawn is evaluated, not inside the task.
        auto broken = []() -> asio::awaitable<std::string> {
            throw std::runtime_error("boom");
            co_return "never";
        };
        // This turns the text of an exception into an ordinary result, so next() hands back
        // "failed: boom" and does not throw.
        auto failed = [](std::string what) { return "failed: " + what; };
        set.spawn(slow(), failed);
        set.spawn(fast(), failed);
        set.spawn(broken(), failed);
        std::vector<std::string> got;
        while (set.pending() > 1) got.push_back(co_await set.next());
        // One task is left at this point, the slow one, because both others have already been
        // handed back.
        gate->try_send(boost::system::error_code{});
        got.push_back(co_await set.next());
        EXPECT_EQ(set.pending(), 0u);
        co_return got;
    };
    auto got = pool.run(body());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back(), "slow");
    // The fast and the broken task may end in either order, so this result is searched for and not
    // expected at a fixed place.
    EXPECT_NE(std::find(got.begin(), got.end(), "failed: boom"), got.end());
}

// ----- streamed answers and piecewise bodies ------------------------------------------------------------

class TransferRequests : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, which port("local") then reports. Members are
    // destroyed in reverse order, so the daemon outlives the pool and the runtime that talk to it.
    standin::daemon_process zvd{{{"local", "127.0.0.1:0"}}};
    client_test::Pool tasks;
    Runtime runtime{2, 2};

    // get() appends targets that begin with a slash, so the base address must lose the trailing
    // slash given here, or requests would ask for "//big". A caller that passes no token gets a
    // fresh one that nobody cancels.
    TransferContext context(CancelToken token = {}) {
        return make_transfer_context_with(runtime, http::Client(),
                                          "http://127.0.0.1:" + std::to_string(zvd.port("local")) + "/",
                                          TransferSettings{}, std::move(token));
    }
    // The time limit turns a request that hangs into a failure, so the test program does not stop
    // there.
    http::Request get(const TransferContext& ctx, std::string target) {
        auto r = http::build_request("GET", ctx.base_url + target);
        r.timeout = 5s;
        return r;
    }
};

TEST_F(TransferRequests, AnAnswerIsStreamedAndItsConnectionReused) {
    zvd.set_scenario(
        {{"rules", json::array({{{"path", "/big"}, {"reply", {{"repeat", {{"text", "abc"}, {"size", 3'000'000}}}}}},
                                {{"path", "/small"}, {"reply", {{"json", {{"a", 1}}}}}}})}});
    auto ctx = context();
    // clear() returns a position in the daemon's log. Passing it to log() leaves out whatever was
    // recorded earlier.
    const auto since = zvd.clear();
    auto body = [&]() -> asio::awaitable<std::pair<std::size_t, json>> {
        auto answer = co_await send_request(ctx, get(ctx, "/big"));
        std::size_t total = 0;
        std::vector<char> buffer(100'000);
        for (;;) {
            auto got = co_await answer->body->read_some(buffer.data(), buffer.size());
            // std::get throws if the read ended in an error and not in a count. A count of zero
            // marks the end of the body.
            const auto n = std::get<std::size_t>(got);
            if (n == 0) break;
            total += n;
        }
        // The first answer is still in scope here, so its connection has to become free when the
        // body has been read to the end, not when the answer object is destroyed.
        auto small = co_await send_request(ctx, get(ctx, "/small"));
        auto parsed = co_await read_json(ctx, *small);
        co_return std::pair{total, *parsed};
    };
    auto [total, parsed] = tasks.run(body());
    EXPECT_EQ(total, 3'000'000u);
    EXPECT_EQ(parsed, (json{{"a", 1}}));
    // Two requests and a single accepted connection mean that the second request went over the
    // first one's connection.
    EXPECT_EQ(zvd.log("accept", since).size(), 1u) << "the finished answer's connection was reused";
}

TEST_F(TransferRequests, APiecewiseBodyIsCountedAsItGoesAndArrivesWhole) {
    auto ctx = context();
    const auto since = zvd.clear();
    auto data = std::make_shared<const std::string>(200'000, 'z');
    std::vector<std::size_t> pieces;
    auto request = http::build_request("PUT", ctx.base_url + "/v1/sink");
    request.timeout = 5s;
    // The body is shared rather than copied into the request, so a large buffer exists only once.
    request.shared_body = data;
    request.body_piece = 65536;
    // The callback refers to the local vector, which is valid because run() returns only after the
    // request has finished.
    request.on_body_piece = [&](std::size_t n) { pieces.push_back(n); };
    auto answer = tasks.run(send_request(ctx, std::move(request)));
    ASSERT_TRUE(answer);
    // Three full pieces make 196,608 bytes, which leaves 3,392 of the 200,000 for the last. The
    // callback gets the size of each piece, not a running total.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
    const auto logged = zvd.log("request", since);
    // Exactly one logged request also shows that the body was not sent a second time.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["body_size"], 200'000);
}

TEST_F(TransferRequests, ErrorAnswersBecomeDaemonErrorsAndCancellingStopsAStalledRequest) {
    zvd.set_scenario(
        {{"rules", json::array({{{"path", "/busy"},
                                 {"reply", {{"status", 503}, {"json", {{"error", "busy"}, {"message", "later"}}}}}},
                                {{"path", "/stall"}, {"reply", {{"silent", true}}}}})}});
    auto ctx = context();
    auto busy = [&]() -> asio::awaitable<XResult<http::StreamedResponse>> {
        auto answer = co_await send_request(ctx, get(ctx, "/busy"));
        // check_status takes over the answer and reads its body when the status is an error, which
        // is how "busy" gets from the JSON into the error's code.
        co_return co_await check_status(ctx, std::move(*answer));
    };
    auto judged = tasks.run(busy());
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, "busy");
    EXPECT_EQ(judged.error().status, 503);

    CancelToken token;
    // The context receives a copy of the token, yet cancelling the original must reach it: copies
    // share one state.
    auto stalled = context(token);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto answer = tasks.run(send_request(stalled, get(stalled, "/stall")));
    // The join comes before the ASSERT because a failed ASSERT returns from the test at once, and
    // destroying a thread that has not been joined ends the whole program.
    canceller.join();
    ASSERT_FALSE(answer);
    // The kind tells the two ways out apart: had the request's five-second limit ended it, this
    // would be a transport error.
    EXPECT_EQ(answer.error().kind, TransferError::Kind::cancelled);
}

}  // namespace
}  // namespace vidovo::xfer
