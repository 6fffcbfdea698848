// The upload engine through files_upload against the stand-in daemon on 127.0.0.1:7313: what
// arrives, what is sent again and what is not, the retry rules, the refusals before any request,
// and cancellation.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "standins/daemon/client.hpp"
#include "support/leaf_support.hpp"
#include "support/xfer_test_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using json = nlohmann::json;
using xfer_test::b3sum_of;
using xfer_test::random_bytes;

constexpr std::uint64_t upload_chunk = 262144;
constexpr const char* empty_digest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// The messages one transfer sent, in order.
struct SentMessages {
    std::mutex mutex;
    std::vector<json> list;
    std::vector<std::string> texts;  // as sent, to check member order

    std::vector<json> snapshot() {
        std::lock_guard lock(mutex);
        return list;
    }
    std::size_t count(const std::string& type) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(list.begin(), list.end(), [&](const json& m) { return m["type"] == type; }));
    }
};

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        state.timings.transfer.retry_base_ms = 5;
        state.timings.transfer.ping_without_tailscale = 10ms;
        state.timings.transfer.ping_limit = 100ms;
        remote.mkdir("dest");
        script();
    }

    // The stand-in's scenario: the remote home, 256 KiB chunks, and whatever the test adds.
    void script(json extra = json::object()) {
        json scenario = {{"files", {{"home", remote.path().string()}, {"chunk_size", upload_chunk}}}};
        for (auto& [key, value] : extra.items()) {
            if (key == "files")
                scenario["files"].update(value);
            else
                scenario[key] = value;
        }
        zvd.set_scenario(scenario);
        since = zvd.clear();
    }

    fs::path source(std::size_t size, unsigned seed = 7) { return local.write("src.bin", random_bytes(size, seed)); }

    // Runs files_upload to its end; its messages.
    std::vector<json> upload(const fs::path& path, const std::string& to = "~/dest/file.bin",
                             const std::string& ip = "local") {
        auto box = start(path.string(), to, ip);
        EXPECT_TRUE(running.wait_for(30s)) << "the upload did not end";
        return box->snapshot();
    }

    std::shared_ptr<SentMessages> start(const std::string& path, const std::string& to, const std::string& ip) {
        auto box = std::make_shared<SentMessages>();
        MessageOut out = [box](const ordered_json& message) {
            std::lock_guard lock(box->mutex);
            box->texts.push_back(message.dump());
            box->list.push_back(json::parse(message.dump()));
        };
        UploadRequest request{"t1", parse_daemon_target(ip), path, to};
        running = runtime.spawn(files_upload(runtime, state, std::move(request), out));
        return box;
    }

    json requests() { return zvd.log("request", since); }

    // The requests of one method whose target starts with `prefix`.
    std::vector<json> sent(const std::string& method, const std::string& prefix) {
        std::vector<json> out;
        for (const auto& r : requests())
            if (r["method"] == method && r["target"].get<std::string>().starts_with(prefix)) out.push_back(r);
        return out;
    }
    std::vector<json> starts() {
        std::vector<json> out;
        for (const auto& r : sent("POST", "/v1/files/upload"))
            if (r["target"] == "/v1/files/upload") out.push_back(r);
        return out;
    }
    // The chunk indexes of the PUTs, in the order they arrived.
    std::vector<std::uint64_t> chunk_puts() {
        std::vector<std::uint64_t> out;
        for (const auto& r : sent("PUT", "/v1/files/upload/")) {
            const auto target = r["target"].get<std::string>();
            out.push_back(std::stoull(target.substr(target.rfind('/') + 1)));
        }
        return out;
    }
    static json body_of(const json& request) {
        return json::parse(base64_decode(request["body_b64"].get<std::string>()).value());
    }
    std::vector<bool> fresh_flags() {
        std::vector<bool> out;
        for (const auto& r : starts()) out.push_back(body_of(r)["fresh"].get<bool>());
        return out;
    }

    TempDir local;
    TempDir remote;
    AppState state;
    Runtime runtime{4, 4};  // stopped before the state its tasks use goes away
    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"}}};
    std::uint64_t since = 0;
    TaskHandle running;

private:
};

// Before "hashing": a progress with everything moved and no rate (the ticker may send its own around it).
void expect_closing_progress(const std::vector<json>& messages, std::uint64_t size, std::uint64_t resumed) {
    const auto hashing = std::find(messages.begin(), messages.end(), json{{"type", "hashing"}});
    ASSERT_NE(hashing, messages.end());
    const json closing = {
        {"type", "progress"}, {"done", size}, {"total", size}, {"bps", 0.0}, {"resumed_from", resumed}};
    EXPECT_NE(std::find(messages.begin(), hashing, closing), hashing);
    for (auto m = hashing; m != messages.end(); ++m) EXPECT_NE((*m)["type"], "error");
}

std::size_t box_count(const std::vector<json>& messages, const std::string& type) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const json& m) { return m["type"] == type; }));
}

json error_message_json(const std::string& code, const std::string& message) {
    return {{"type", "error"}, {"code", code}, {"message", message}};
}

TEST_F(Upload, AFileOfSeveralChunksArrivesWholeAndVerified) {
    const std::uint64_t size = 4 * upload_chunk + 1000;
    const auto file = source(size);
    const std::string digest = b3sum_of(file);

    auto box = start(file.string(), "~/dest/file.bin", "local");
    ASSERT_TRUE(running.wait_for(30s));
    const auto messages = box->snapshot();

    EXPECT_EQ(leaf_test::read_file(remote.path() / "dest/file.bin"), leaf_test::read_file(file));
    EXPECT_EQ(b3sum_of(remote.path() / "dest/file.bin"), digest);
    EXPECT_FALSE(fs::exists(remote.path() / "dest/file.bin.standin-part"));

    // The first message, the last two before the digest, and "done" with its members in order.
    ASSERT_GE(box->texts.size(), 4u);
    EXPECT_EQ(box->texts.front(),
              R"({"type":"progress","done":0,"total":)" + std::to_string(size) + R"(,"bps":0.0,"resumed_from":0})");
    EXPECT_EQ(box->texts.back(), R"({"type":"done","size":)" + std::to_string(size) + R"(,"blake3":")" + digest +
                                     R"(","verified":"ok","resumed_from":0})");
    expect_closing_progress(messages, size, 0);
    EXPECT_EQ(box->count("error") + box->count("cancelled"), 0u);

    // Policy, one start, each chunk once with its own length and nothing packed, one finish.
    const auto all = requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front()["method"], "GET");
    EXPECT_EQ(all.front()["target"], "/v1/policy");
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(body_of(starts()[0]),
              (json{{"path", "~/dest/file.bin"}, {"size", size}, {"chunk_size", 4194304}, {"fresh", false}}));
    auto indexes = chunk_puts();
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    for (const auto& put : sent("PUT", "/v1/files/upload/")) {
        const auto target = put["target"].get<std::string>();
        const bool last = target.ends_with("/4");
        EXPECT_EQ(put["body_size"], last ? 1000 : upload_chunk) << target;
        std::optional<std::string> length;
        for (const auto& header : put["headers"]) {
            const auto name = header[0].get<std::string>();
            EXPECT_FALSE(strcasecmp(name.c_str(), "content-encoding") == 0) << target;
            if (strcasecmp(name.c_str(), "content-length") == 0) length = header[1].get<std::string>();
        }
        EXPECT_EQ(length, std::to_string(last ? 1000 : upload_chunk)) << target;
    }
    const auto finish = sent("POST", "/v1/files/upload/");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_TRUE(finish[0]["target"].get<std::string>().ends_with("/finish"));
    EXPECT_EQ(body_of(finish[0]), (json{{"blake3", digest}, {"mtime_ns", nullptr}}));
}

TEST_F(Upload, AnEmptyFileSendsNoChunkAndFinishesWithTheEmptyDigest) {
    const auto file = local.write("empty.bin", "");
    const auto messages = upload(file);

    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              (json{{"type", "progress"}, {"done", 0}, {"total", 0}, {"bps", 0.0}, {"resumed_from", 0}}));
    expect_closing_progress(messages, 0, 0);
    EXPECT_EQ(messages.back(),
              (json{{"type", "done"}, {"size", 0}, {"blake3", empty_digest}, {"verified", "ok"}, {"resumed_from", 0}}));
    EXPECT_TRUE(chunk_puts().empty());
    const auto finish = sent("POST", "/v1/files/upload/");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(body_of(finish[0])["blake3"], empty_digest);
    ASSERT_TRUE(fs::exists(remote.path() / "dest/file.bin"));
    EXPECT_EQ(fs::file_size(remote.path() / "dest/file.bin"), 0u);
}

// The chunk size is the daemon's answer, kept within 256 KiB..16 MiB whatever it says.
TEST_F(Upload, TheDaemonsChunkSizeIsKeptWithinBounds) {
    struct Case {
        std::uint64_t answered;
        std::uint64_t size;
        std::vector<std::uint64_t> puts;
    };
    for (const Case& c : {Case{0, 2 * upload_chunk + 1, {0, 1, 2}}, Case{64ull << 20, (16ull << 20) + 1, {0, 1}}}) {
        SCOPED_TRACE(c.answered);
        script({{"files", {{"chunk_size", c.answered}}}});
        const auto file = source(c.size, 3);
        const auto messages = upload(file);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back()["type"], "done") << messages.back();
        auto puts = chunk_puts();
        std::sort(puts.begin(), puts.end());
        EXPECT_EQ(puts, c.puts);
        EXPECT_EQ(leaf_test::read_file(remote.path() / "dest/file.bin"), leaf_test::read_file(file));
    }
}

TEST_F(Upload, AResumedUploadSendsOnlyTheChunksTheDaemonLacks) {
    ScopedEnv one_stream("ZV_STREAMS", "1");
    const std::uint64_t size = 5 * upload_chunk - 10;
    const auto file = source(size);
    const std::string digest = b3sum_of(file);

    // The first run stops at chunk 3 with an error that is not worth a retry; 0..2 stay with the daemon.
    script(
        {{"faults", {{{"route", "chunk"}, {"index", 3}, {"status", 400}, {"error", "nope"}, {"message", "not now"}}}}});
    auto messages = upload(file);
    EXPECT_EQ(messages.back(), error_message_json("nope", "not now"));
    EXPECT_EQ(chunk_puts(), (std::vector<std::uint64_t>{0, 1, 2, 3}));

    script();
    messages = upload(file);
    EXPECT_EQ(chunk_puts(), (std::vector<std::uint64_t>{3, 4}));
    const std::uint64_t resumed = 3 * upload_chunk;
    EXPECT_EQ(
        messages.front(),
        (json{{"type", "progress"}, {"done", resumed}, {"total", size}, {"bps", 0.0}, {"resumed_from", resumed}}));
    expect_closing_progress(messages, size, resumed);
    EXPECT_EQ(
        messages.back(),
        (json{{"type", "done"}, {"size", size}, {"blake3", digest}, {"verified", "ok"}, {"resumed_from", resumed}}));
    EXPECT_EQ(leaf_test::read_file(remote.path() / "dest/file.bin"), leaf_test::read_file(file));
}

TEST_F(Upload, WhenTheDaemonHoldsEveryChunkOnlyTheFinishIsSent) {
    const std::uint64_t size = 3 * upload_chunk + 5;
    const auto file = source(size);
    script({{"faults", {{{"route", "finish"}, {"status", 400}, {"error", "later"}, {"message", "try later"}}}}});
    auto messages = upload(file);
    EXPECT_EQ(messages.back(), error_message_json("later", "try later"));

    script();
    messages = upload(file);
    EXPECT_TRUE(chunk_puts().empty());
    EXPECT_EQ(sent("POST", "/v1/files/upload/").size(), 1u);
    EXPECT_EQ(
        messages.back(),
        (json{
            {"type", "done"}, {"size", size}, {"blake3", b3sum_of(file)}, {"verified", "ok"}, {"resumed_from", size}}));
    EXPECT_EQ(leaf_test::read_file(remote.path() / "dest/file.bin"), leaf_test::read_file(file));
}

// Refusals found before the upload starts: nothing, or only the policy, reaches the daemon.
TEST_F(Upload, BadTargetsAndLocalPathsAreRefusedBeforeAnyUpload) {
    const auto file = source(100);
    const auto folder = local.mkdir("a folder");
    const auto key = local.write(".ssh/id_ed25519", "secret");
    const auto rc = local.write("home/.bashrc", "alias x=y");
    const auto fifo = local.path() / "a fifo";  // opening it for reading used to wait for a writer for ever
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string ip;
        std::string path;
        std::string code;
        std::string message;
        bool policy_asked;
    };
    const std::vector<Case> cases = {
        {"bad target", "not-a-target", file.string(), "bad_request", "bad_request: 'not-a-target' is not an IP address",
         false},
        {"missing file", "local", (local.path() / "nope.bin").string(), "local_io",
         "local_io: No such file or directory", false},
        {"control character", "local", local.path().string() + "/a\x01.bin", "bad_request", "invalid file path", false},
        {"key folder", "local", key.string(), "forbidden", "RI Vidovo does not upload files from that place", false},
        {"start-up file", "local", rc.string(), "forbidden", "RI Vidovo does not upload files from that place", false},
        {"folder", "local", folder.string(), "bad_request", std::string(folder_text), true},
        {"FIFO", "local", fifo.string(), "bad_request", "that is not a regular file; ZV sends single files only", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        since = zvd.clear();
        auto box = start(c.path, "~/dest/file.bin", c.ip);
        ASSERT_TRUE(running.wait_for(leaf_test::hang_limit));
        EXPECT_EQ(box->snapshot(), std::vector<json>{error_message_json(c.code, c.message)});
        const auto all = requests();
        if (c.policy_asked) {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0]["target"], "/v1/policy");
        } else {
            EXPECT_TRUE(all.empty()) << all;
        }
    }
}

// Whatever the policy says, and however it fails, the upload goes on.
TEST_F(Upload, ThePolicyNeverStopsTheUpload) {
    const auto file = source(upload_chunk + 1);
    const std::vector<json> policies = {
        {{"status", 200}, {"json", {{"approval_timeout_s", 18446744073709551615ull}}}},
        {{"status", 200}, {"json", {{"approval_timeout_s", -5}}}},
        {{"status", 200}, {"json", {{"approval_timeout_s", "600"}}}},
        {{"status", 200}, {"text", "not json"}},
        {{"status", 500}, {"json", {{"error", "oops"}, {"message", "broken"}}}},
        {{"reset", true}},
    };
    for (const auto& reply : policies) {
        SCOPED_TRACE(reply.dump());
        script({{"rules", {{{"method", "GET"}, {"path", "/v1/policy"}, {"reply", reply}}}}});
        const auto messages = upload(file);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back()["type"], "done") << messages.back();
        EXPECT_EQ(sent("GET", "/v1/policy").size(), 1u);
    }
}

// A chunk whose try fails for a passing reason is tried again with its own waits: base × k, four
// times that after "busy"; then the chunk goes through.
TEST_F(Upload, AChunkIsRetriedAfterGrowingWaits) {
    state.timings.transfer.retry_base_ms = 40;
    ScopedEnv one_stream("ZV_STREAMS", "1");
    const auto file = source(2 * upload_chunk);
    struct Case {
        std::string name;
        json fault;
        double factor;
    };
    const std::vector<Case> cases = {
        {"unavailable", {{"status", 503}, {"error", "unavailable"}, {"message", "hold on"}}, 1},
        {"busy", {{"status", 503}, {"error", "busy"}, {"message", "hold on"}}, 4},
        {"connection reset", {{"fault", "reset"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault.update({{"route", "chunk"}, {"index", 1}, {"times", 3}});
        script({{"faults", {fault}}});
        const auto messages = upload(file);
        EXPECT_EQ(messages.back()["type"], "done") << messages.back();
        EXPECT_EQ(starts().size(), 1u);
        std::vector<double> times;
        for (const auto& put : sent("PUT", "/v1/files/upload/"))
            if (put["target"].get<std::string>().ends_with("/1")) times.push_back(put["time"].get<double>());
        ASSERT_EQ(times.size(), 4u);
        for (std::size_t k = 1; k < times.size(); ++k)
            EXPECT_GE(times[k] - times[k - 1], c.factor * 0.040 * static_cast<double>(k)) << "before try " << k + 1;
        EXPECT_EQ(leaf_test::read_file(remote.path() / "dest/file.bin"), leaf_test::read_file(file));
    }
}

// Four tries of a chunk per attempt, four attempts, then the last error as the daemon worded it.
TEST_F(Upload, AChunkThatKeepsFailingEndsTheUploadAfterFourAttempts) {
    const auto file = source(3 * upload_chunk);
    script({{"faults",
             {{{"route", "chunk"},
               {"index", 1},
               {"times", 0},
               {"status", 503},
               {"error", "unavailable"},
               {"message", "down"}}}}});
    const auto messages = upload(file);
    EXPECT_EQ(messages.back(), error_message_json("unavailable", "down"));
    EXPECT_EQ(starts().size(), 4u);
    const auto puts = chunk_puts();
    EXPECT_EQ(std::count(puts.begin(), puts.end(), 1u), 16);
    EXPECT_EQ(fresh_flags(), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(box_count(messages, "done"), 0u);
}

TEST_F(Upload, ADigestThatDiffersIsRetriedFreshOnceThenReported) {
    const auto file = source(upload_chunk + 3);
    script({{"faults", {{{"route", "finish"}, {"fault", "wrong_digest"}, {"times", 0}}}}});
    const auto messages = upload(file);
    EXPECT_EQ(messages.back(),
              error_message_json("checksum_mismatch",
                                 "the other machine reports a different BLAKE3 than the file that was sent"));
    EXPECT_EQ(fresh_flags(), (std::vector<bool>{false, true}));
    EXPECT_EQ(box_count(messages, "done"), 0u);
}

TEST_F(Upload, TheDaemonsOwnIntegrityFailureIsRetriedFresh) {
    const auto file = source(upload_chunk + 3);
    script({{"faults",
             {{{"route", "finish"},
               {"status", 409},
               {"json", {{"error", "corrupt"}, {"message", "bad bytes"}, {"integrity_failed", true}}}}}}});
    const auto messages = upload(file);
    EXPECT_EQ(messages.back()["type"], "done") << messages.back();
    EXPECT_EQ(fresh_flags(), (std::vector<bool>{false, true}));
}

TEST_F(Upload, ADigestInOtherLetterCaseIsTheSame) {
    const auto file = source(upload_chunk + 3);
    const std::string digest = b3sum_of(file);
    script(
        {{"rules",
          {{{"method", "POST"}, {"path", "/v1/files/upload/*"}, {"reply", {{"json", {{"blake3", upper(digest)}}}}}}}}});
    const auto messages = upload(file);
    EXPECT_EQ(messages.back()["type"], "done") << messages.back();
    EXPECT_EQ(messages.back()["blake3"], digest);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Upload, OnlyARelayPathIsReportedOnTheSecondTime) {
    const auto file = source(100);
    const std::string text = std::string(relay_only_text);
    struct Case {
        int times;
        std::string last;
        std::size_t starts;
    };
    for (const Case& c : {Case{1, "done", 2}, Case{0, "error", 2}}) {
        SCOPED_TRACE(c.times);
        script({{"faults", {{{"route", "upload_start"}, {"fault", "relay_only"}, {"times", c.times}}}}});
        const auto messages = upload(file);
        EXPECT_EQ(messages.back()["type"], c.last) << messages.back();
        if (c.last == "error") {
            EXPECT_EQ(messages.back(), error_message_json("relay_only", text));
        }
        EXPECT_EQ(starts().size(), c.starts);
    }
}

TEST_F(Upload, AnOlderDaemonWithoutTheRouteIsUnsupported) {
    const auto file = source(100);
    script({{"rules",
             {{{"method", "POST"},
               {"path", "/v1/files/upload"},
               {"reply", {{"status", 404}, {"json", {{"error", "not_found"}, {"message", "no such endpoint"}}}}}}}}});
    const auto messages = upload(file);
    EXPECT_EQ(messages,
              std::vector<json>{error_message_json(
                  "unsupported", "that machine runs an older ZV without fast transfers; update ZV there first")});
    EXPECT_EQ(starts().size(), 1u);
}

// A lost session is started again; lost twice, the next start asks for a fresh one.
TEST_F(Upload, ALostSessionIsStartedAgainThenFresh) {
    ScopedEnv one_stream("ZV_STREAMS", "1");
    const auto file = source(3 * upload_chunk);
    struct Case {
        int times;
        std::vector<bool> fresh;
    };
    for (const Case& c : {Case{1, {false, false}}, Case{2, {false, false, true}}}) {
        SCOPED_TRACE(c.times);
        script({{"faults", {{{"route", "chunk"}, {"index", 1}, {"fault", "lost_session"}, {"times", c.times}}}}});
        const auto messages = upload(file, "~/dest/lost" + std::to_string(c.times) + ".bin");
        EXPECT_EQ(messages.back()["type"], "done") << messages.back();
        EXPECT_EQ(fresh_flags(), c.fresh);
        EXPECT_EQ(leaf_test::read_file(remote.path() / ("dest/lost" + std::to_string(c.times) + ".bin")),
                  leaf_test::read_file(file));
    }
}

TEST_F(Upload, ACancelDuringARetryWaitEndsAtOnceWithOneCancelledMessage) {
    // A retry wait far longer than the wait for the upload's end below, which only catches a hang.
    state.timings.transfer.retry_base_ms = 600000;
    ScopedEnv one_stream("ZV_STREAMS", "1");
    const auto file = source(2 * upload_chunk);
    script({{"faults",
             {{{"route", "chunk"},
               {"index", 0},
               {"times", 0},
               {"status", 503},
               {"error", "unavailable"},
               {"message", "down"}}}}});
    auto box = start(file.string(), "~/dest/file.bin", "local");
    zvd.wait("request", since, 3);       // policy, start, the first try of chunk 0
    std::this_thread::sleep_for(100ms);  // for the cancel to find the upload in its retry wait
    transfer_cancel(state, "t1");
    ASSERT_TRUE(running.wait_for(leaf_test::hang_limit)) << "the retry wait did not end with the cancel";
    const auto messages = box->snapshot();
    EXPECT_EQ(box->count("cancelled"), 1u);
    EXPECT_EQ(messages.back(), (json{{"type", "cancelled"}}));
    EXPECT_EQ(box->count("done") + box->count("error"), 0u);
    EXPECT_EQ(chunk_puts().size(), 1u);
}

// The start answer must be one the engine can read, with a session id fit for a URL.
TEST_F(Upload, AnUnreadableStartAnswerOrBadSessionIdIsRefused) {
    const auto file = source(100);
    const std::string prefix = "unexpected answer from zvd: ";
    struct Case {
        json reply;
        std::string message;  // whole, or the start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {{{"json", {{"id", "../../etc"}, {"chunk_size", upload_chunk}}}}, prefix + "bad upload session id"},
        {{{"json", {{"id", ""}, {"chunk_size", upload_chunk}}}}, prefix + "bad upload session id"},
        {{{"json", {{"id", std::string(65, 'a')}, {"chunk_size", upload_chunk}}}}, prefix + "bad upload session id"},
        {{{"json", {{"id", "a b"}, {"chunk_size", upload_chunk}}}}, prefix + "bad upload session id"},
        {{{"json", {{"chunk_size", upload_chunk}}}}, prefix + "missing field `id`"},
        {{{"json", {{"id", "s1"}}}}, prefix + "missing field `chunk_size`"},
        {{{"text", R"({"id":"s1","chunk_size":262144,"id":"s2"})"}}, prefix + "duplicate field `id`"},
        {{{"json", {{"id", "s1"}, {"chunk_size", "big"}}}}, prefix + "invalid type..."},
        {{{"json", {{"id", "s1"}, {"chunk_size", upload_chunk}, {"done", {{0}}}}}}, prefix + "invalid type..."},
        {{{"json", {1, 2}}}, prefix + "invalid type: sequence, expected struct UploadStarted"},
        {{{"text", "{"}}, prefix + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        script({{"rules", {{{"method", "POST"}, {"path", "/v1/files/upload"}, {"reply", c.reply}}}}});
        const auto messages = upload(file);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["code"], "internal");
        const auto message = messages[0]["message"].get<std::string>();
        if (c.message.ends_with("...")) {
            EXPECT_THAT(message, ::testing::StartsWith(c.message.substr(0, c.message.size() - 3)));
        } else {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(starts().size(), 1u);
        EXPECT_TRUE(chunk_puts().empty());
    }
}

}  // namespace
}  // namespace vidovo::xfer
