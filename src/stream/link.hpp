// The three tasks that accompany a running stream viewer: the output reader, the control link and
// the exit watcher.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "programs/child.hpp"

namespace vidovo {

struct Core;

// The last lines the viewer wrote to its standard error: at most 6, each at most 300 characters.
class ViewerOutput {
public:
    void push(std::string_view line);
    std::optional<std::string> newest() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Keeps the viewer's standard-error lines in `output` until the pipe ends (drained once exit_watch
// said the viewer has exited); `done` goes with it. On the strand of the viewer's exit_watch.
boost::asio::awaitable<void> output_reader(std::shared_ptr<OutputPipe> pipe, std::shared_ptr<ViewerOutput> output,
                                           SignalSender done);

// Connects to the viewer's control socket (only when served by the viewer `pid` itself), writes
// the queued lines to it and turns its lines into "stream-event"s; ends when either side ends.
boost::asio::awaitable<void> control_link(Core& core, std::string device, std::string socket, std::uint32_t pid,
                                          std::uint64_t token, Receiver<std::string> lines);

// Acts on one line from the viewer and passes it to the page.
void handle_viewer_line(Core& core, const std::string& device, std::uint32_t pid, std::string_view line);

// Waits for the viewer to end (killing it when `stop` fires), cleans up after it, lets the
// output_reader of `pipe` drain it, and emits "stream-exit" and "stream-ended". On a strand of its
// own, shared with that reader.
boost::asio::awaitable<void> exit_watch(Core& core, ChildProcess child, std::string device, std::uint32_t pid,
                                        std::uint64_t token, std::shared_ptr<ViewerOutput> output,
                                        std::shared_ptr<OutputPipe> pipe, SignalReceiver stop,
                                        SignalReceiver output_done, std::string socket, std::filesystem::path folder);

}  // namespace vidovo
