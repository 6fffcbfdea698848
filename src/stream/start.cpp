/*
 * Starts a stream viewer for another computer and holds the rules its request must meet.
 * stream_start checks the request first, makes the private control folder, launches the viewer and
 * hands its pipe, socket and process to three tasks. Once the folder exists, a failed launch
 * removes it here; after a launch the exit watcher cleans up. The stream is registered before the
 * control link is spawned, because that link gives up when it finds no entry for its pid and
 * token.
 */
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "stream/link.hpp"
#include "stream/names.hpp"
#include "stream/stream.hpp"
#include "stream/viewer.hpp"
#include "targets/targets.hpp"

namespace vidovo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t stream_port = 47989;

// Removes a control folder and whatever is in it; failures are of no use to anyone.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

std::optional<Preset> quality_preset(std::string_view id) {
    if (id == "1080p60") return Preset{1920, 1080, 60, 20000};
    if (id == "1440p120") return Preset{2560, 1440, 120, 50000};
    if (id == "4k60") return Preset{3840, 2160, 60, 80000};
    return std::nullopt;
}

bool is_display_id(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.front() == '-') return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && std::string_view(" -_.:/\\").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string stream_label(std::string_view name, const std::string& device) {
    std::string label;
    for (char c : name) {
        // The limit counts kept characters, not those read: dropped ones take no room, and the
        // leading hyphens removed below still count.
        if (label.size() == 40) break;
        if (is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') label.push_back(c);
    }
    // A label comes from another computer's name: it must never read as an option.
    label.erase(0, label.find_first_not_of('-'));
    // A label of hyphens alone is empty by now, because find_first_not_of gives npos and erase
    // then clears everything. So "---" yields the device name, while "--My PC!" yields "My PC".
    return label.empty() ? device : label;
}

Result<ControlFolder> make_control_folder(const char* runtime_dir, const fs::path& temp_dir) {
    std::array<unsigned char, 8> random{};
    randombytes_buf(random.data(), random.size());
    std::string name = "zvsv-" + lower_hex(random.data(), random.size());

    fs::path base = temp_dir;
    // An unset or relative runtime folder is passed over, and the error_code form makes an
    // unreadable one count as missing instead of throwing.
    if (runtime_dir && runtime_dir[0] == '/') {
        std::error_code ec;
        if (fs::is_directory(runtime_dir, ec)) base = runtime_dir;
    }
    const fs::path folder = base / name;
    // mkdir fails when the name already exists, so a folder or link put there by someone else is
    // not taken over.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return make_error("io", std::string("cannot make a private folder for the stream's control channel: ") +
                                    std::strerror(errno));
    // The umask can take bits away from the mode given to mkdir; this sets exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return make_error("io", std::strerror(errno));
    std::string socket = (folder / "c.sock").string();
    // A Unix socket address holds 108 bytes of path on Linux, and a longer one could not be bound.
    // The folder name and "/c.sock" with their separators take 29 bytes, so the base path may have
    // at most 70: "/run/user/1000" gives 43 in all.
    if (socket.size() >= 100) {
        remove_folder(folder);
        return make_error("io", "the temporary folder's path is too long for a control socket");
    }
    return ControlFolder{std::move(socket), folder};
}

std::optional<std::string> viewer_share_dir(const fs::path& viewer) {
    const fs::path v = viewer.parent_path();
    std::error_code ec;
    if (fs::is_directory(v / "share", ec)) return std::nullopt;
    const fs::path bundled = v / "../../Resources/zv-stream/share";
    // The ".." parts stay in the answer. A viewer in /a/b/c is given the share folder under
    // /a/Resources.
    if (fs::is_directory(bundled, ec)) return bundled.string();
    return std::nullopt;
}

std::vector<std::string> viewer_stream_args(const StreamRequest& request, const Preset& preset,
                                            const fs::path& config_dir, const std::string& socket,
                                            std::optional<std::string> share_dir, long own_pid) {
    std::vector<std::string> args;
    if (share_dir) args.insert(args.end(), {"--share-dir", std::move(*share_dir)});
    args.insert(args.end(), {"--host",
                             request.ip,
                             "--app",
                             "Desktop",
                             "--width",
                             std::to_string(preset.width),
                             "--height",
                             std::to_string(preset.height),
                             "--fps",
                             std::to_string(preset.fps),
                             "--bitrate",
                             std::to_string(preset.bitrate_kbps),
                             "--codec",
                             "auto",
                             "--window",
                             "--config-dir",
                             config_dir.string(),
                             "--control-socket",
                             socket,
                             "--label",
                             stream_label(request.name.value_or(request.device), request.device)});
    // This condition must match has_display in stream_start, or a display id could reach the
    // viewer without its check.
    if (request.display && !request.display->empty() && *request.display != "default")
        args.insert(args.end(), {"--display", *request.display});
    // The process named here is this one, which is also the one that connects to the socket in
    // control_link.
    args.insert(args.end(), {"--control-peer-pid", std::to_string(own_pid)});
    return args;
}

boost::asio::awaitable<Result<std::uint32_t>> stream_start(Core& core, StreamRequest request) {
    const auto& timings = core.state.timings;
    if (auto host = co_await resolve_stream_host(timings, request.ip, request.connect_id); !host)
        co_return host.error();
    const bool has_display = request.display && !request.display->empty() && *request.display != "default";
    if (has_display && !is_display_id(*request.display))
        co_return make_error("bad_request", "that is not a display id");
    // stream_label returns the device name unfiltered when nothing is left of the label, so this
    // check also keeps that fallback from beginning with a hyphen.
    if (auto name = is_machine_name(request.device); !name) co_return name.error();
    const auto preset = quality_preset(request.preset);
    if (!preset) co_return make_error("bad_request", "unknown quality preset");
    auto config = viewer_config_dir();
    if (!config) co_return config.error();

    // The error_code form reports an unusable temporary folder instead of throwing, and /tmp then
    // stands in.
    std::error_code temp_ec;
    fs::path temp = fs::temp_directory_path(temp_ec);
    if (temp_ec) temp = "/tmp";
    auto control = make_control_folder(std::getenv("XDG_RUNTIME_DIR"), temp);
    if (!control) co_return control.error();

    // The wait applies only to a computer with an account id whose address is not a tailnet one.
    // Nothing is read back from it, so the start goes on afterwards either way.
    const bool has_connect_id = request.connect_id && !request.connect_id->empty();
    if (has_connect_id && !is_tailnet_address(request.ip))
        co_await wait_for_device_port(timings, *request.connect_id, request.ip, stream_port,
                                      timings.stream.device_port_limit);
    // Recorded before the viewer runs, so that a microphone or clipboard toggle made inside it
    // finds the id of this stream's computer. A request without an id clears the one left by an
    // earlier stream.
    remember_connect_id(request.device, request.connect_id);

    auto viewer = viewer_command();
    if (!viewer) {
        remove_folder(control->folder);
        co_return viewer.error();
    }
    auto args = viewer_stream_args(request, *preset, *config, control->socket, viewer_share_dir(viewer->program),
                                   static_cast<long>(::getpid()));

    // The viewer's exit watcher and the reader of its output share the pipe, on one strand.
    asio::any_io_executor strand = asio::make_strand(core.runtime.executor());
    // Only standard error is piped; its lines supply the message of "stream-ended".
    auto started = start_piped(strand, viewer->program, args, StdioPipes{false, false, true});
    if (!started) {
        remove_folder(control->folder);
        co_return started.error();
    }
    ChildProcess& child = started->process;
    const auto pid = static_cast<std::uint32_t>(child.pid());

    auto output = std::make_shared<ViewerOutput>();
    // The reader owns the sending half and drops it once the pipe is read out, which lets
    // exit_watch go on to take the newest line.
    auto [output_done_tx, output_done_rx] = signal_pair();
    auto pipe = std::make_shared<OutputPipe>(std::move(started->err));
    spawn_on(core.runtime, strand, output_reader(pipe, output, std::move(output_done_tx)));

    auto [control_tx, control_rx] = channel<std::string>();
    auto [stop_tx, stop_rx] = signal_pair();
    // The registry entry owns the sending halves of the stop signal and the control queue. When
    // exit_watch removes the entry, the queue closes and the control link's writer ends.
    StreamProc proc;
    proc.stop.emplace(std::move(stop_tx));
    proc.device = request.device;
    proc.control.emplace(std::move(control_tx));
    proc.pid = pid;
    // Must be taken before the child is moved into exit_watch below.
    proc.process = child.process_ref();
    // The system can reuse a pid, so the tasks name their entry by pid and token together.
    const auto token = stream_procs_insert(std::move(proc));

    core.runtime.spawn_serial(control_link(core, request.device, control->socket, pid, token, std::move(control_rx)));
    // From here exit_watch owns the child: it waits for it, kills it on the stop signal, and
    // removes the entry, the socket and the folder.
    spawn_on(core.runtime, strand,
             exit_watch(core, std::move(child), request.device, pid, token, output, pipe, std::move(stop_rx),
                        std::move(output_done_rx), control->socket, control->folder));
    co_return pid;
}

}  // namespace vidovo
