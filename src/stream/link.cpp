#include "stream/link.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/wait.h>

#include "base/await.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "programs/line_reader.hpp"
#include "shell/json.hpp"
#include "stream/helper_sessions.hpp"

namespace vidovo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t output_lines = 6;
constexpr std::size_t output_line_chars = 300;

// One attempt to reach the viewer's socket. Answers the connected socket; or nothing, with
// `give_up` set when retrying cannot help (a permission error, or a socket served by someone else).
asio::awaitable<std::optional<local_socket>> connect_once(const std::string& path, std::uint32_t pid, bool& give_up) {
    local_socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
    if (ec) {
        give_up = ec == asio::error::access_denied || ec == asio::error::no_permission;
        co_return std::nullopt;
    }
    // Only the viewer we started may steer us: the socket's folder is private, but the peer's own
    // process id is what proves it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.pid != static_cast<pid_t>(pid)) {
        give_up = true;
        co_return std::nullopt;
    }
    co_return std::move(socket);
}

asio::awaitable<void> write_queued(local_socket& socket, Receiver<std::string>& lines) {
    for (;;) {
        auto line = co_await lines.recv();
        if (!line) co_return;  // the stream's entry is gone
        line->push_back('\n');
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*line), use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> read_events(Core& core, local_socket& socket, const std::string& device, std::uint32_t pid) {
    co_await read_lines(socket, [&](std::string_view line) {
        handle_viewer_line(core, device, pid, line);
        return true;
    });
}

asio::awaitable<void> control_link_body(Core& core, std::string device, std::string path, std::uint32_t pid,
                                        std::uint64_t token, Receiver<std::string> lines) {
    const auto& timings = core.state.timings.stream;
    const auto start = std::chrono::steady_clock::now();
    std::optional<local_socket> socket;
    // A viewer opens its socket within moments of starting: look again soon at first, then at the
    // regular pace, so that a stream is steerable as early as it can be.
    auto pause = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(10), timings.control_retry);
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= timings.control_connect_limit) co_return;
        if (!stream_procs_contains(pid, token)) co_return;
        bool give_up = false;
        socket = co_await connect_once(path, pid, give_up);
        if (socket) break;
        if (give_up) co_return;
        co_await sleep_for(pause);
        pause = std::min(pause * 2, timings.control_retry);
    }
    co_await (write_queued(*socket, lines) || read_events(core, *socket, device, pid));
}

// Starts a voice or clipboard session that the viewer's own toggle asked for; a failure is told to
// the viewer and to the page.
void start_helper_from_viewer(Core& core, const std::string& kind, const std::string& device) {
    HelperSpec spec;
    spec.kind = kind;
    spec.device = device;
    if (kind == "voice") spec.mode = "mic";
    core.runtime.spawn([](Core& core, HelperSpec spec) -> asio::awaitable<void> {
        auto started = co_await start_helper(core, spec);
        if (started) co_return;
        const std::string error = started.error().text();
        const auto colon = error.find(": ");
        set_features(spec.device, spec.kind, "error", colon == std::string::npos ? error : error.substr(colon + 2));
        core.link.emit("helper-error", shell::Value{{"kind", spec.kind}, {"device", spec.device}, {"error", error}});
    }(core, std::move(spec)));
}

}  // namespace

void ViewerOutput::push(std::string_view line) {
    std::string kept(first_chars(line, output_line_chars));
    std::lock_guard lock(mutex_);
    if (lines_.size() == output_lines) lines_.pop_front();
    lines_.push_back(std::move(kept));
}

std::optional<std::string> ViewerOutput::newest() const {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    return lines_.back();
}

asio::awaitable<void> output_reader(std::shared_ptr<OutputPipe> pipe, std::shared_ptr<ViewerOutput> output,
                                    SignalSender done) {
    co_await read_lines(*pipe, [&](std::string_view line) {
        output->push(line);
        return true;
    });
    pipe->close();
    // Dropping `done` tells the exit watcher that the pipe has been read out.
    { [[maybe_unused]] SignalSender gone = std::move(done); }
}

void handle_viewer_line(Core& core, const std::string& device, std::uint32_t pid, std::string_view line) {
    auto read = shell::read_json(line);
    auto* value = std::get_if<nlohmann::json>(&read);
    if (!value) return;
    if (value->is_object()) {
        const auto event = value->find("event");
        const auto enabled = value->find("enabled");
        const bool on = enabled != value->end() && enabled->is_boolean() && enabled->get<bool>();
        const std::string name = event != value->end() && event->is_string() ? event->get<std::string>() : "";
        if (name == "disconnected") {
            stop_device_helpers(device, "voice");
            stop_device_helpers(device, "clip");
        } else if (name == "mic_toggled") {
            if (on)
                start_helper_from_viewer(core, "voice", device);
            else
                stop_device_helpers(device, "voice");
        } else if (name == "clipboard_toggled") {
            if (on)
                start_helper_from_viewer(core, "clip", device);
            else
                stop_device_helpers(device, "clip");
        }
    }
    core.link.emit("stream-event", shell::Value{{"pid", pid}, {"device", device}, {"event", shell::Value(*value)}});
}

asio::awaitable<void> control_link(Core& core, std::string device, std::string socket, std::uint32_t pid,
                                   std::uint64_t token, Receiver<std::string> lines) {
    // Run with Runtime::spawn_serial: the socket's reader and writer share it.
    co_await control_link_body(core, std::move(device), std::move(socket), pid, token, std::move(lines));
}

asio::awaitable<void> exit_watch(Core& core, ChildProcess child, std::string device, std::uint32_t pid,
                                 std::uint64_t token, std::shared_ptr<ViewerOutput> output,
                                 std::shared_ptr<OutputPipe> pipe, SignalReceiver stop, SignalReceiver output_done,
                                 std::string socket, fs::path folder) {
    std::optional<int> status;
    auto first = co_await (child.wait() || stop.recv());
    if (first.index() == 0) {
        status = std::get<0>(first);
    } else {
        child.kill();
        status = co_await child.wait();
    }

    (void)stream_procs_remove(pid, token);
    stop_device_helpers(device, "voice");
    stop_device_helpers(device, "clip");
    std::error_code ec;
    fs::remove(socket, ec);
    fs::remove(folder, ec);  // only when empty

    // The viewer's last words may still be in the pipe: the reader takes them all (the viewer has
    // exited), without waiting for a grandchild that holds the pipe open.
    pipe->child_exited();
    co_await output_done.recv();
    const auto message = output->newest();

    core.link.emit("stream-exit", shell::Value(pid));
    shell::Value code = nullptr;
    if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
    core.link.emit("stream-ended", shell::Value{{"pid", pid},
                                                {"device", device},
                                                {"code", code},
                                                {"message", message ? shell::Value(*message) : shell::Value(nullptr)}});
}

}  // namespace vidovo
