// The download engine against the stand-in daemon on 127.0.0.1:7313 (inside a private network
// namespace): files arrive byte for byte (checked with b3sum), resume records are used only when
// they fit, a changed or mismatching file starts over once, broken chunk answers are retried, and
// the names and folders that must not be written are refused before anything is written.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "standins/daemon/client.hpp"
#include "support/leaf_support.hpp"
#include "support/xfer_test_support.hpp"
#include "xfer/download.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t chunk = 256 * kib;  // ZV_CHUNK_MB=0

// Random bytes do not pack; a repeated pattern packs well, so the daemon answers with Zstandard.
std::string file_bytes(std::uint64_t size, bool packable, unsigned seed = 1) {
    if (!packable) return xfer_test::random_bytes(size, seed);
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = "zv-download-"[i % 12];
    return data;
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The messages of one download, as the page would get them.
class Messages {
public:
    MessageOut out() {
        return [this](const ordered_json& message) {
            std::lock_guard lock(mutex_);
            list_.push_back(json::parse(message.dump()));
        };
    }
    std::vector<json> all() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    std::optional<json> last_of(const std::string& type) const {
        std::lock_guard lock(mutex_);
        for (auto it = list_.rbegin(); it != list_.rend(); ++it)
            if ((*it)["type"] == type) return *it;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json> list_;
};

std::string header_of(const json& request, const std::string& name) {
    for (const auto& pair : request["headers"])
        if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
    return {};
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.timings.transfer.retry_base_ms = 5;
        state.timings.transfer.save_interval = 0ms;
        ::setenv("ZV_CHUNK_MB", "0", 1);
        ::setenv("ZV_STREAMS", "3", 1);
        ::unsetenv("ZV_COMPRESS");
        zvd.emplace(standin::daemon_process::listen_list{{"local", "127.0.0.1:7313"}});
    }

    // Runs the engine to its end; what it sent is in `messages`.
    Outcome download(const std::string& zaduzu, const fs::path& dir, const std::string& name, CancelToken cancel = {}) {
        return start(zaduzu, dir, name, std::move(cancel)).get();
    }
    std::future<Outcome> start(const std::string& zaduzu, const fs::path& dir, const std::string& name,
                               CancelToken cancel = {}) {
        return boost::asio::co_spawn(
            runtime.executor(),
            run_download(EngineEnv{runtime, state, messages.out()}, parse_daemon_target("local"), zaduzu, dir.string(),
                         name, std::move(cancel)),
            boost::asio::use_future);
    }

    // The chunk requests the stand-in has seen since `since`.
    std::vector<json> gets(std::uint64_t since = 0) {
        std::vector<json> out;
        for (const auto& r : zvd->log("request", since))
            if (r["target"].get<std::string>().starts_with("/v1/files/get")) out.push_back(r);
        return out;
    }
    std::size_t stats(std::uint64_t since = 0) { return count_stats(since, false); }
    // Stats without the BLAKE3: one per attempt.
    std::size_t attempts(std::uint64_t since = 0) { return count_stats(since, true); }
    std::size_t count_stats(std::uint64_t since, bool plain_only) {
        std::size_t n = 0;
        for (const auto& r : zvd->log("request", since)) {
            const auto target = r["target"].get<std::string>();
            if (target.starts_with("/v1/files/stat") &&
                !(plain_only && target.find("blake3=true") != std::string::npos))
                ++n;
        }
        return n;
    }

    // A source file on the "other computer".
    fs::path remote_file(const std::string& name, std::string_view data) {
        const auto path = remote.path() / name;
        write_file(path, data);
        return path;
    }

    void expect_arrived(const fs::path& source, const fs::path& target) {
        const auto digest = xfer_test::b3sum_of(source);
        EXPECT_EQ(xfer_test::b3sum_of(target), digest);
        const auto done = messages.last_of("done");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["blake3"], digest);
        EXPECT_EQ((*done)["verified"], "ok");
        EXPECT_EQ((*done)["size"], fs::file_size(source));
        EXPECT_FALSE(fs::exists(sibling_path(target, ".zvpart")));
        EXPECT_FALSE(fs::exists(sibling_path(target, ".zvpart.json")));
    }

    std::string etag_of(const fs::path& source) {
        auto ctx = make_transfer_context_with(runtime, state.client, "http://127.0.0.1:7313", TransferSettings{},
                                              CancelToken{});
        auto stat = fetch_zaduzu_stat(ctx, source.string(), false);
        auto etag = [](boost::asio::awaitable<XResult<ZaduzuStat>> s) -> boost::asio::awaitable<std::string> {
            auto got = co_await std::move(s);
            co_return got ? got->etag : "(stat failed)";
        };
        return boost::asio::co_spawn(runtime.executor(), etag(std::move(stat)), boost::asio::use_future).get();
    }

    Runtime runtime{2, 8};
    AppState state;
    std::optional<standin::daemon_process> zvd;
    leaf_test::TempDir remote;
    leaf_test::TempDir local;
    Messages messages;
};

TEST_F(DownloadTest, FilesArriveByteForByteAtChunkEdges) {
    struct Case {
        std::uint64_t size;
        bool packable;
    };
    const Case cases[] = {{1, false},         {chunk - 1, false},    {chunk, true},
                          {chunk + 1, false}, {3 * chunk + 5, true}, {5 * chunk, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const auto name = "f" + std::to_string(c.size) + (c.packable ? "z" : "r");
        const auto source = remote_file(name, file_bytes(c.size, c.packable));
        const auto since = zvd->clear();
        const auto outcome = download(source.string(), local.path(), name);
        ASSERT_EQ(outcome.kind, Outcome::Kind::done) << outcome.code << ": " << outcome.message;
        expect_arrived(source, local.path() / name);
        const auto requests = gets(since);
        EXPECT_EQ(requests.size(), (c.size + chunk - 1) / chunk);
        for (const auto& r : requests) {
            // Packing is asked only for chunks of 16 KiB or more; packed answers keep it asked (random
            // bytes come back plain, and three plain answers may switch it off).
            const auto range = header_of(r, "Range");
            const auto dash = range.find('-');
            const auto len = std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
            if (c.packable) {
                EXPECT_EQ(header_of(r, "X-ZV-Accept-Encoding").empty(), len < 16 * kib) << range;
            }
            EXPECT_FALSE(header_of(r, "If-Range").empty());
        }
    }
    // The last chunk's range ends at the last byte, both ends included. Chunks are fetched in
    // parallel, so it need not be the last request to arrive.
    std::vector<std::string> ranges;
    for (const auto& r : gets()) ranges.push_back(header_of(r, "Range"));
    EXPECT_THAT(ranges, testing::Contains("bytes=" + std::to_string(4 * chunk) + "-" + std::to_string(5 * chunk - 1)));
}

TEST_F(DownloadTest, ProgressHashingAndDoneComeInOrder) {
    const auto source = remote_file("m.bin", file_bytes(2 * chunk + 7, false));
    ASSERT_EQ(download(source.string(), local.path(), "m.bin").kind, Outcome::Kind::done);
    const auto list = messages.all();
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list.front(), json::parse(R"({"type":"progress","done":0,"total":524295,"bps":0.0,"resumed_from":0})"));
    EXPECT_EQ(list.back()["type"], "done");
    // Before "hashing", the engine's own closing progress says everything moved (a ticker message
    // may slip in between).
    std::size_t hashing = 0;
    while (hashing < list.size() && list[hashing]["type"] != "hashing") ++hashing;
    ASSERT_LT(hashing, list.size());
    bool closing = false;
    for (std::size_t i = 0; i < hashing; ++i) {
        EXPECT_EQ(list[i]["type"], "progress");
        closing = closing || (list[i]["done"] == 2 * chunk + 7 && list[i]["bps"] == 0.0);
    }
    EXPECT_TRUE(closing);
    for (const auto& m : list) EXPECT_NE(m["type"], "error");
}

TEST_F(DownloadTest, EmptyFileNeedsNoChunkRequest) {
    const auto source = remote_file("empty", "");
    const auto since = zvd->clear();
    ASSERT_EQ(download(source.string(), local.path(), "empty").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "empty");
    EXPECT_EQ(fs::file_size(local.path() / "empty"), 0u);
    EXPECT_TRUE(gets(since).empty());
}

TEST_F(DownloadTest, ExistingTargetFileIsReplaced) {
    const auto source = remote_file("r.bin", file_bytes(chunk + 3, false));
    write_file(local.path() / "r.bin", "old contents");
    ASSERT_EQ(download(source.string(), local.path(), "r.bin").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "r.bin");
}

TEST_F(DownloadTest, CancelledTransferResumesFromItsRecord) {
    ::setenv("ZV_STREAMS", "1", 1);
    const std::uint64_t size = 6 * chunk + 100;
    const auto source = remote_file("big.bin", file_bytes(size, false, 7));
    // Two chunks come at once; the third keeps the worker waiting until the cancel.
    zvd->set_scenario({{"faults", {{{"route", "get"}, {"after", 2}, {"times", 0}, {"delay_ms", 20000}}}}});
    CancelToken cancel;
    auto running = start(source.string(), local.path(), "big.bin", cancel);
    ASSERT_TRUE(leaf_test::wait_until([&] { return gets().size() >= 3; }));
    ASSERT_EQ(gets().size(), 3u);
    cancel.cancel();
    ASSERT_EQ(running.wait_for(leaf_test::hang_limit), std::future_status::ready);
    EXPECT_EQ(running.get().kind, Outcome::Kind::cancelled);

    // Both files stay: the part file at full size and a record that lists the two chunks.
    EXPECT_EQ(fs::file_size(local.path() / "big.bin.zvpart"), size);
    const auto record = json::parse(leaf_test::read_file(local.path() / "big.bin.zvpart.json"));
    EXPECT_EQ(record["done"], json::parse("[[0,2]]"));
    EXPECT_EQ(record["chunk"], chunk);
    EXPECT_FALSE(fs::exists(local.path() / "big.bin"));

    zvd->set_scenario(json::object());
    const auto since = zvd->clear();
    ::setenv("ZV_STREAMS", "3", 1);
    ASSERT_EQ(download(source.string(), local.path(), "big.bin").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "big.bin");
    EXPECT_EQ((*messages.last_of("done"))["resumed_from"], 2 * chunk);
    EXPECT_EQ(gets(since).size(), 5u);  // chunks 2 to 6 only
}

// A record is used only for the same remote file, etag, size and version, with a part file of the
// full size; otherwise every chunk is fetched again. The record's chunk size wins over the setting.
TEST_F(DownloadTest, ResumeRecordIsUsedOnlyWhenItFits) {
    const std::uint64_t size = 5 * chunk + 9;
    const std::string data = file_bytes(size, false, 3);
    const auto source = remote_file("res.bin", data);
    const auto etag = etag_of(source);
    ASSERT_NE(etag, "(stat failed)");

    const auto good = [&] {
        return json{{"v", 1},         {"zaduzu", source.string()},     {"size", size}, {"etag", etag},
                    {"chunk", chunk}, {"done", json::parse("[[0,2]]")}};
    };
    struct Case {
        std::string what;
        std::function<void(json&)> change;
        std::uint64_t part_size;
        std::uint64_t resumed;
        std::size_t fetched;
    };
    const Case cases[] = {
        {"fits", [](json&) {}, size, 2 * chunk, 4},
        {"other version", [](json& r) { r["v"] = 2; }, size, 0, 6},
        {"other etag", [](json& r) { r["etag"] = "x"; }, size, 0, 6},
        {"other size", [](json& r) { r["size"] = size + 1; }, size, 0, 6},
        {"other remote path", [](json& r) { r["zaduzu"] = "/elsewhere"; }, size, 0, 6},
        {"part file of another length", [](json&) {}, size - 1, 0, 6},
        {"not a record", [](json& r) { r.erase("etag"); }, size, 0, 6},
        // Chunk 0 of 1 MiB is there: two more 1 MiB ranges, although the setting says 256 KiB.
        {"record's chunk size",
         [](json& r) {
             r["chunk"] = 1024 * kib;
             r["done"] = json::parse("[[0,1]]");
         },
         size, 1024 * kib, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The part file holds the right bytes where the record says so and zeros elsewhere, so a
        // record used wrongly would show up in the digest as well as in the counts.
        std::string part(c.part_size, '\0');
        const auto held = c.what == "record's chunk size" ? 1024 * kib : 2 * chunk;
        part.replace(0, held, data.substr(0, held));
        write_file(local.path() / "res.bin.zvpart", part);
        json record = good();
        c.change(record);
        write_file(local.path() / "res.bin.zvpart.json", record.dump());

        const auto since = zvd->clear();
        const auto outcome = download(source.string(), local.path(), "res.bin");
        ASSERT_EQ(outcome.kind, Outcome::Kind::done) << outcome.code << ": " << outcome.message;
        expect_arrived(source, local.path() / "res.bin");
        EXPECT_EQ((*messages.last_of("done"))["resumed_from"], c.resumed);
        const auto requests = gets(since);
        EXPECT_EQ(requests.size(), c.fetched);
        if (c.what == "record's chunk size") {
            EXPECT_EQ(header_of(requests.at(0), "Range"), "bytes=1048576-1310728");
        }
        fs::remove(local.path() / "res.bin");
    }
}

// A process killed mid-transfer leaves a record written at most a second apart; the next run of
// the driver program resumes from it.
TEST_F(DownloadTest, ResumesAfterTheProcessWasKilled) {
    const char* build = std::getenv("VIDOVO_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    const std::string driver = std::string(build) + "/tests/xfer-driver";
    ASSERT_TRUE(fs::exists(driver)) << driver;
    const std::uint64_t size = 10 * chunk;
    const auto source = remote_file("killed.bin", file_bytes(size, false, 11));
    ::setenv("ZV_STREAMS", "1", 1);
    // Two chunks come, slowly enough for the record to be written after them, and the third never
    // does until the kill: the record lists some chunks and not all, however slowly a loaded machine
    // runs the driver and this test.
    zvd->set_scenario({{"faults",
                        {{{"route", "get"}, {"times", 2}, {"delay_ms", 600}},
                         {{"route", "get"}, {"after", 2}, {"times", 0}, {"delay_ms", 600000}}}}});

    const std::vector<std::string> args = {driver,      "download", "local", source.string(), local.path().string(),
                                           "killed.bin"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Killed once the record lists some chunks.
    const auto record_path = local.path() / "killed.bin.zvpart.json";
    const bool listed = leaf_test::wait_until([&] {
        const auto record = parse_part_state(leaf_test::read_file(record_path));
        return record && !record->done.empty();
    });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(fs::exists(local.path() / "killed.bin"));

    zvd->set_scenario(json::object());
    const std::string command =
        "'" + driver + "' download local '" + source.string() + "' '" + local.path().string() + "' killed.bin";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::optional<json> done;
    std::string said;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        auto message = json::parse(line, nullptr, false);
        if (message.is_object() && message["type"] != "progress") said += line;
        if (message.is_object() && message["type"] == "done") done = message;
    }
    EXPECT_EQ(::pclose(pipe), 0) << said;
    ASSERT_TRUE(done);
    EXPECT_GT((*done)["resumed_from"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*done)["blake3"], xfer_test::b3sum_of(source));
    EXPECT_EQ(xfer_test::b3sum_of(local.path() / "killed.bin"), xfer_test::b3sum_of(source));
    EXPECT_FALSE(fs::exists(record_path));
}

TEST_F(DownloadTest, ChangedFileStartsOverOnceThenFails) {
    const auto source = remote_file("c.bin", file_bytes(3 * chunk, false));
    // One whole-file answer to a ranged request: the part files go and the second attempt starts empty.
    zvd->set_scenario({{"faults", {{{"route", "get"}, {"index", 1}, {"fault", "changed"}}}}});
    auto since = zvd->clear();
    const auto first = download(source.string(), local.path(), "c.bin");
    ASSERT_EQ(first.kind, Outcome::Kind::done) << first.code << ": " << first.message;
    expect_arrived(source, local.path() / "c.bin");
    EXPECT_EQ((*messages.last_of("done"))["resumed_from"], 0);
    EXPECT_EQ(attempts(since), 2u);

    zvd->set_scenario({{"faults", {{{"route", "get"}, {"fault", "changed"}, {"times", 0}}}}});
    since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "c2.bin");
    EXPECT_EQ(outcome.code, "changed");
    EXPECT_EQ(outcome.message, changed_text);
    EXPECT_FALSE(fs::exists(local.path() / "c2.bin.zvpart"));
    EXPECT_FALSE(fs::exists(local.path() / "c2.bin.zvpart.json"));
    EXPECT_EQ(attempts(since), 2u);
    // A 200 is not retried within the attempt: at most one request per chunk and attempt.
    EXPECT_LE(gets(since).size(), 6u);
}

TEST_F(DownloadTest, DigestMismatchStartsOverOnceThenFails) {
    const auto source = remote_file("d.bin", file_bytes(2 * chunk + 1, false));
    // The second stat is the first one asking for the BLAKE3.
    zvd->set_scenario({{"faults", {{{"route", "stat"}, {"after", 1}, {"fault", "wrong_digest"}}}}});
    ASSERT_EQ(download(source.string(), local.path(), "d.bin").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "d.bin");

    zvd->set_scenario({{"faults", {{{"route", "stat"}, {"fault", "wrong_digest"}, {"times", 0}}}}});
    const auto since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "d2.bin");
    EXPECT_EQ(outcome.code, "checksum_mismatch");
    EXPECT_EQ(outcome.message,
              "the downloaded file's BLAKE3 does not match the one the other machine reported; the partial file "
              "was discarded");
    EXPECT_FALSE(fs::exists(local.path() / "d2.bin.zvpart"));
    EXPECT_FALSE(fs::exists(local.path() / "d2.bin.zvpart.json"));
    EXPECT_FALSE(fs::exists(local.path() / "d2.bin"));
    EXPECT_EQ(gets(since).size(), 6u);  // two whole attempts, nothing resumed in the second
}

TEST_F(DownloadTest, NoRemoteDigestFailsWithoutRetry) {
    const auto source = remote_file("n.bin", file_bytes(10, false));
    zvd->set_scenario({{"faults", {{{"route", "stat"}, {"fault", "null_blake3"}, {"times", 0}}}}});
    const auto since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "n.bin");
    EXPECT_EQ(outcome.code, "checksum_unavailable");
    EXPECT_EQ(outcome.message, "zvd did not report a BLAKE3 for that file");
    EXPECT_EQ(stats(since), 2u);
}

TEST_F(DownloadTest, BrokenChunkAnswersAreRetried) {
    const auto source = remote_file("b.bin", file_bytes(3 * chunk, false));
    for (const std::string fault : {"short", "long", "wrong_range", "reset"}) {
        SCOPED_TRACE(fault);
        zvd->set_scenario({{"faults", {{{"route", "get"}, {"index", 1}, {"fault", fault}}}}});
        const auto since = zvd->clear();
        const auto outcome = download(source.string(), local.path(), "b.bin");
        ASSERT_EQ(outcome.kind, Outcome::Kind::done) << outcome.code << ": " << outcome.message;
        expect_arrived(source, local.path() / "b.bin");
        EXPECT_EQ(gets(since).size(), 4u);  // chunk 1 twice, within the one attempt
        EXPECT_EQ(stats(since), 2u);
        fs::remove(local.path() / "b.bin");
    }
}

TEST_F(DownloadTest, ChunkThatKeepsFailingEndsTheAttemptAndTheTransfer) {
    const auto source = remote_file("k.bin", file_bytes(2 * chunk, false));
    zvd->set_scenario({{"faults", {{{"route", "get"}, {"index", 1}, {"fault", "wrong_range"}, {"times", 0}}}}});
    const auto since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "k.bin");
    EXPECT_EQ(outcome.code, "unreachable");
    EXPECT_EQ(outcome.message, "zvd answered with a different range than asked for");
    // Four tries of chunk 1 in each of four attempts; chunk 0 is fetched once and then resumed.
    std::size_t tries_of_chunk_1 = 0;
    for (const auto& r : gets(since)) tries_of_chunk_1 += header_of(r, "Range").starts_with("bytes=262144-") ? 1 : 0;
    EXPECT_EQ(tries_of_chunk_1, 16u);
    EXPECT_EQ(gets(since).size(), 17u);
    // What was written stays for a later run.
    EXPECT_TRUE(fs::exists(local.path() / "k.bin.zvpart.json"));
}

TEST_F(DownloadTest, PlainAnswersSwitchPackingOffForTheAttempt) {
    ::setenv("ZV_STREAMS", "1", 1);
    const auto source = remote_file("p.bin", file_bytes(6 * chunk, true));
    zvd->set_scenario({{"faults", {{{"route", "get"}, {"fault", "plain"}, {"times", 3}}}}});
    const auto since = zvd->clear();
    ASSERT_EQ(download(source.string(), local.path(), "p.bin").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "p.bin");
    const auto requests = gets(since);
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(header_of(requests[i], "X-ZV-Accept-Encoding"), i < 3 ? "zstd" : "") << i;

    // Two plain answers, then a packed one: the count starts again and packing stays on.
    zvd->set_scenario({{"faults",
                        {{{"route", "get"}, {"fault", "plain"}, {"times", 2}},
                         {{"route", "get"}, {"after", 3}, {"fault", "plain"}, {"times", 2}}}}});
    const auto again = zvd->clear();
    ASSERT_EQ(download(source.string(), local.path(), "p2.bin").kind, Outcome::Kind::done);
    for (const auto& r : gets(again)) EXPECT_EQ(header_of(r, "X-ZV-Accept-Encoding"), "zstd");

    ::setenv("ZV_COMPRESS", "off", 1);
    const auto off = zvd->clear();
    ASSERT_EQ(download(source.string(), local.path(), "p3.bin").kind, Outcome::Kind::done);
    for (const auto& r : gets(off)) EXPECT_EQ(header_of(r, "X-ZV-Accept-Encoding"), "");
}

TEST_F(DownloadTest, BusyAndServerErrorsAreRetriedOtherErrorsAreNot) {
    const auto source = remote_file("e.bin", file_bytes(chunk, false));
    zvd->set_scenario({{"faults", {{{"route", "get"}, {"status", 503}, {"error", "busy"}, {"times", 2}}}}});
    ASSERT_EQ(download(source.string(), local.path(), "e.bin").kind, Outcome::Kind::done);
    expect_arrived(source, local.path() / "e.bin");

    zvd->set_scenario(
        {{"faults", {{{"route", "get"}, {"status", 403}, {"error", "forbidden"}, {"message", "not yours"}}}}});
    const auto since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "e2.bin");
    EXPECT_EQ(outcome.code, "forbidden");
    EXPECT_EQ(outcome.message, "not yours");
    EXPECT_EQ(gets(since).size(), 1u);
}

TEST_F(DownloadTest, RelayOnlyRunsTheHookOnceThenStops) {
    const auto source = remote_file("ro.bin", file_bytes(10, false));
    zvd->set_scenario({{"faults", {{{"route", "stat"}, {"fault", "relay_only"}, {"times", 0}}}}});
    const auto since = zvd->clear();
    const auto outcome = download(source.string(), local.path(), "ro.bin");
    EXPECT_EQ(outcome.code, "relay_only");
    EXPECT_EQ(outcome.message, relay_only_text);
    EXPECT_EQ(stats(since), 2u);

    zvd->set_scenario({{"faults", {{{"route", "stat"}, {"fault", "relay_only"}}}}});
    ASSERT_EQ(download(source.string(), local.path(), "ro.bin").kind, Outcome::Kind::done);
}

TEST_F(DownloadTest, NamesAndFoldersAreRefusedBeforeAnyRequest) {
    write_file(local.path() / "a-file", "x");
    fs::create_directory(local.path() / "sub");
    struct Case {
        std::string dir;
        std::string name;
        std::string code;
        std::string message_start;
    };
    const std::string dir = local.path().string();
    const Case cases[] = {
        {dir, "a/b", "bad_request", "invalid file name"},
        {dir, "a\\b", "bad_request", "invalid file name"},
        {dir, "..", "bad_request", "invalid file name"},
        {dir, "line\nbreak", "bad_request", "invalid file name"},
        {dir, std::string("nul\0x", 5), "bad_request", "invalid file name"},
        {dir, "csi\u009B31m", "bad_request", "invalid file name"},
        {dir + "/sub\x01", "f", "bad_request", "invalid folder path"},
        {dir + "/missing", "f", "forbidden", "local_io: No such file or directory"},
        {dir + "/a-file", "f", "forbidden", "local_io: not a folder"},
        {dir, ".bashrc", "forbidden", "RI Vidovo does not save downloads into that place"},
    };
    const auto since = zvd->clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + " | " + c.name);
        const auto outcome = download("/whatever", c.dir, c.name);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_TRUE(outcome.message.starts_with(c.message_start)) << outcome.message;
    }
    EXPECT_TRUE(zvd->log("request", since).empty());
    EXPECT_EQ(fs::directory_iterator(local.path() / "sub"), fs::directory_iterator());
}

TEST_F(DownloadTest, ProtectedFolderIsRefusedThroughASymbolicLink) {
    fs::create_directories(local.path() / "home/.ssh");
    fs::create_directories(local.path() / "repo/.git/hooks");
    fs::create_symlink(local.path() / "home/.ssh", local.path() / "innocent");
    const auto since = zvd->clear();
    for (const auto& [dir, name] : {std::pair{local.path() / "innocent", std::string("id_ed25519")},
                                    std::pair{local.path() / "repo/.git", std::string("config")},
                                    std::pair{local.path() / "repo/.git/hooks", std::string("pre-commit")}}) {
        SCOPED_TRACE(dir.string() + " " + name);
        const auto outcome = download("/whatever", dir, name);
        EXPECT_EQ(outcome.code, "forbidden");
        EXPECT_EQ(outcome.message, "RI Vidovo does not save downloads into that place");
    }
    EXPECT_TRUE(zvd->log("request", since).empty());
    EXPECT_EQ(fs::directory_iterator(local.path() / "home/.ssh"), fs::directory_iterator());
}

TEST_F(DownloadTest, TargetThatIsAFolderAndRemoteFolderAreRefusedAfterTheStat) {
    const auto source = remote_file("t.bin", "abc");
    fs::create_directory(local.path() / "taken");
    fs::create_directory(local.path() / "real");
    fs::create_symlink(local.path() / "real", local.path() / "link-to-folder");
    for (const std::string name : {"taken", "link-to-folder", "", "."}) {
        SCOPED_TRACE("name '" + name + "'");
        const auto since = zvd->clear();
        const auto outcome = download(source.string(), local.path(), name);
        EXPECT_EQ(outcome.code, "local_io");
        EXPECT_EQ(outcome.message, (local.path() / name).string() + " is a folder");
        EXPECT_EQ(stats(since), 1u);  // one attempt: not retried
        EXPECT_TRUE(gets(since).empty());
    }
    const auto since = zvd->clear();
    const auto outcome = download(remote.path().string(), local.path(), "whole-folder");
    EXPECT_EQ(outcome.code, "bad_request");
    EXPECT_EQ(outcome.message, folder_text);
    EXPECT_EQ(stats(since), 1u);
    EXPECT_FALSE(fs::exists(local.path() / "whole-folder.zvpart"));
}

// Names planted in the target folder: a FIFO where the part file goes ends the download at once
// (it used to hang in the open), a FIFO where the record goes is passed over, and a hard link to
// a file elsewhere is never written through.
TEST_F(DownloadTest, AFifoOrAHardLinkAtThePartFilesNamesIsNeverWrittenThrough) {
    const auto source = remote_file("p.bin", file_bytes(2 * chunk, false));
    const auto elsewhere = local.path() / "elsewhere.bin";
    write_file(elsewhere, "keep me");

    const struct {
        const char* what;
        std::string part;     // a FIFO or a hard link under the part file's name, or nothing
        std::string record;   // the same for the record's name
        std::string message;  // the local_io text, or nothing: arrives whole
    } cases[] = {
        {"FIFO as part file", "fifo", "", "something that is not a regular file has that name"},
        {"hard link as part file", "link", "", "that file has other names (hard links), so it is not written"},
        {"FIFO as record", "", "fifo", ""},
        {"hard link as record", "", "link", ""},
    };
    auto plant = [&](const std::string& how, const fs::path& at) {
        if (how == "fifo") {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else if (how == "link") {
            fs::create_hard_link(elsewhere, at);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto part = local.path() / "p.bin.zvpart";
        const auto record = local.path() / "p.bin.zvpart.json";
        plant(c.part, part);
        plant(c.record, record);
        const auto outcome = download(source.string(), local.path(), "p.bin");
        if (c.message.empty()) {
            ASSERT_EQ(outcome.kind, Outcome::Kind::done) << outcome.code << ": " << outcome.message;
            expect_arrived(source, local.path() / "p.bin");
        } else {
            EXPECT_EQ(outcome.code, "local_io");
            EXPECT_EQ(outcome.message, c.message);
        }
        EXPECT_EQ(leaf_test::read_file(elsewhere), "keep me");
        for (const auto& p : {part, record, local.path() / "p.bin"}) fs::remove(p);
    }
}

TEST_F(DownloadTest, CancelBeforeTheFirstRequestEndsCancelled) {
    CancelToken cancel;
    cancel.cancel();
    const auto source = remote_file("x.bin", "abc");
    const auto since = zvd->clear();
    EXPECT_EQ(download(source.string(), local.path(), "x.bin", cancel).kind, Outcome::Kind::cancelled);
    EXPECT_TRUE(zvd->log("request", since).empty());
    EXPECT_FALSE(messages.last_of("done"));
}

}  // namespace
}  // namespace vidovo::xfer
