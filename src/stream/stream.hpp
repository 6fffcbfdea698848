// Showing another computer's screen: starting the stream viewer as a child with a private control
// socket, steering it by its process id, and stopping it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vidovo {

struct Core;

// ----- the small rules ---------------------------------------------------------------------------

struct Preset {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
};
// "1080p60", "1440p120" or "4k60" (exactly); nothing for any other id.
std::optional<Preset> quality_preset(std::string_view id);

// 1 to 64 bytes, not beginning with "-", only ASCII letters, digits, space and "-_.:/\".
bool is_display_id(std::string_view text);

// The viewer's window label: of `name` only ASCII letters, digits, space, "-", "." and "_", at most
// 40 of them, without leading hyphens (so that it can never be read as an option); `device` when
// nothing is left.
std::string stream_label(std::string_view name, const std::string& device);

// A stream's private control folder ("zvsv-" and 16 random hex digits, mode 0700) and the socket
// path inside it.
struct ControlFolder {
    std::string socket;
    std::filesystem::path folder;
};
// Made under `runtime_dir` when that is absolute and an existing folder, else under `temp_dir`.
Result<ControlFolder> make_control_folder(const char* runtime_dir, const std::filesystem::path& temp_dir);

// What a stream start asks for.
struct StreamRequest {
    std::string ip;
    std::string preset;
    std::string device;
    std::optional<std::string> name;
    std::optional<std::string> display;
    std::optional<std::string> connect_id;
    // The arguments of `stream_start` are this request (stream/commands.cpp).
    static auto fields();
};

// The viewer's arguments for a stream, in order (see stream_start); `share_dir` leads them when given.
std::vector<std::string> viewer_stream_args(const StreamRequest& request, const Preset& preset,
                                            const std::filesystem::path& config_dir, const std::string& socket,
                                            std::optional<std::string> share_dir, long own_pid);

// The share folder argument for a viewer at `viewer`: `../../Resources/zv-stream/share` beside it
// when it has no `share` folder of its own and that one exists; else nothing.
std::optional<std::string> viewer_share_dir(const std::filesystem::path& viewer);

// ----- the commands ------------------------------------------------------------------------------

// `stream_start`: checks the request, starts the viewer and its companion tasks, answers its pid.
boost::asio::awaitable<Result<std::uint32_t>> stream_start(Core& core, StreamRequest request);

// The page's stream command rebuilt from the members it knows, range-checked; or a
// "bad_request: ..." error. Nothing of the input passes unchecked.
Result<nlohmann::json> rebuild_stream_command(const nlohmann::json& command);

// `stream_command`: queues the rebuilt command for the viewer.
Status stream_command(std::uint32_t pid, const nlohmann::json& command);

// Queues one line for the pid's viewer; "not_found: that stream is not running" or
// "not_found: the stream's control channel is closed".
Status send_stream_control(std::uint32_t pid, std::string line);

// Fires the stream's stop signal; true when its exit watcher was still waiting for it.
bool end_stream(std::uint32_t pid);

// `stream_stop`: asks the viewer to disconnect and kills it if it has not ended after a while; a
// viewer whose control channel is gone is killed at once. False when the pid is no stream of ours.
bool stream_stop(Core& core, std::uint32_t pid);

}  // namespace vidovo
