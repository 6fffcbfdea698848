// Runs one transfer engine as a program of its own, for tests that kill a transfer mid-way and for
// the transfer benchmark. Every message goes to standard output as one JSON line; a last line
// {"type":"_stats",...} gives the timings and the peak resident memory.
//
//   xfer-driver download IP ZADUZU_PATH LOCAL_DIR NAME
//   xfer-driver upload IP LOCAL_PATH ZADUZU_PATH
//   xfer-driver hash FILE [CHUNK_BYTES]     the hashing thread alone over a whole file
//   xfer-driver hash-memory FILE [CHUNK_BYTES]   the same over chunks handed over in memory
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sys/stat.h>

#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "xfer/engine.hpp"

namespace {

using namespace vidovo;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// This process's own high-water mark. Not getrusage's ru_maxrss: that one starts from the parent's
// size at the fork, so a large benchmark script would hide a small driver.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

int usage() {
    std::cerr << "usage: xfer-driver download IP ZADUZU_PATH LOCAL_DIR NAME\n"
                 "       xfer-driver upload IP LOCAL_PATH ZADUZU_PATH\n"
                 "       xfer-driver hash FILE [CHUNK_BYTES]\n"
                 "       xfer-driver hash-memory FILE [CHUNK_BYTES]\n";
    return 2;
}

// The hashing thread over a whole file: read from the file as an upload's is, or (from_memory)
// from chunks handed over in memory as a download's workers do, all handed before the clock starts.
int hash_only(const std::string& path, std::uint64_t chunk, bool from_memory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const auto count = (size + chunk - 1) / chunk;
    Runtime runtime(1, 1);
    auto gate = std::make_shared<xfer::HashGate>(std::vector<std::uint8_t>(count, from_memory ? 0 : 1));
    if (from_memory) {
        gate->buffer_limit = static_cast<std::size_t>(count);
        gate->buffer_capacity = static_cast<std::size_t>(chunk);
        for (std::uint64_t i = 0; i < count; ++i) {
            auto bytes = gate->take_buffer();
            bytes->size = static_cast<std::size_t>(std::min(chunk, size - i * chunk));
            if (xfer::read_exact_at(fd, bytes->data(), bytes->size, i * chunk)) return 1;
            gate->set_written(static_cast<std::size_t>(i), std::move(bytes));
        }
    }
    const auto start = clock_type::now();
    auto hasher = xfer::start_hasher(std::make_shared<xfer::SharedFile>(fd), size, chunk, count, gate);
    if (!hasher) return 1;
    auto digest = boost::asio::co_spawn(
                      runtime.executor(),
                      [&]() -> boost::asio::awaitable<std::string> {
                          auto hex = co_await xfer::await_hash(runtime, *hasher);
                          co_return hex ? *hex : std::string("error: ") + hex.error().message;
                      }(),
                      boost::asio::use_future)
                      .get();
    nlohmann::ordered_json stats{{"type", "_stats"},
                                 {"blake3", digest},
                                 {"seconds", seconds_since(start)},
                                 {"bytes", size},
                                 {"peak_rss_kib", peak_rss_kib()}};
    std::cout << stats.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    // As the application does: freed chunk buffers are kept by few allocator arenas, not one per thread.
    ::mallopt(M_ARENA_MAX, 2);
    const std::string mode = argv[1];
    if (mode == "hash" || mode == "hash-memory")
        return hash_only(argv[2], argc > 3 ? std::stoull(argv[3]) : 4 * 1024 * 1024, mode == "hash-memory");
    if (!((mode == "download" && argc == 6) || (mode == "upload" && argc == 5))) return usage();

    Runtime runtime;
    AppState state;
    std::mutex out_mutex;
    const auto start = clock_type::now();
    double last_chunk_at = -1, done_at = -1;
    std::uint64_t size = 0;
    xfer::MessageOut out = [&](const nlohmann::ordered_json& message) {
        std::lock_guard lock(out_mutex);
        const double now = seconds_since(start);
        const auto& type = message["type"];
        if (type == "progress" && message["done"] == message["total"] && message["bps"].get<double>() == 0.0)
            last_chunk_at = now;
        if (type == "done") {
            done_at = now;
            size = message["size"].get<std::uint64_t>();
        }
        std::cout << message.dump() << std::endl;
    };
    xfer::EngineEnv env{runtime, state, out};
    CancelToken token;
    auto target = parse_daemon_target(argv[2]);
    auto engine = mode == "download" ? xfer::run_download(env, std::move(target), argv[3], argv[4], argv[5], token)
                                     : xfer::run_upload(env, std::move(target), argv[3], argv[4], token);
    const auto outcome = boost::asio::co_spawn(runtime.executor(), std::move(engine), boost::asio::use_future).get();
    xfer::send_final_event(outcome, out);
    std::lock_guard lock(out_mutex);
    nlohmann::ordered_json stats{
        {"type", "_stats"},
        {"seconds", seconds_since(start)},
        {"bytes", size},
        {"last_chunk_to_done_s", last_chunk_at >= 0 && done_at >= 0 ? done_at - last_chunk_at : -1.0},
        {"peak_rss_kib", peak_rss_kib()}};
    std::cout << stats.dump() << std::endl;
    runtime.stop();
    return outcome.kind == xfer::Outcome::Kind::done ? 0 : 1;
}
