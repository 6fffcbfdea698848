// Every wait and limit of the application's tasks, in one value the core owns. The application
// keeps the real values; a test shortens the ones it needs on its own core (or passes its own
// value to the function it drives), so no test changes another's waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vidovo {

// The connect gate and the wake-up wait of an account computer.
struct ConnectTimings {
    std::chrono::milliseconds probe_connect{300};
    std::chrono::seconds gate_memo{15};
    // wait_for_device_port: one TCP attempt, and the pause before the next.
    std::chrono::milliseconds device_port_attempt{1500};
    std::chrono::milliseconds device_port_pause{400};
};

struct SigninTimings {
    // After the tool reported signed in, it gets this long to finish before it is killed.
    std::chrono::milliseconds signed_in_window{3000};
    // How long a tool that ended its output (or reported a final event) may take to exit.
    std::chrono::milliseconds exit_wait{5000};
    // The tool's output read in all; beyond it the output counts as ended.
    std::size_t output_cap = 1024 * 1024;
};

struct TailscaleTimings {
    std::chrono::milliseconds status_limit{8000};
};

struct TransferTimings {
    std::uint64_t retry_base_ms = 300;  // becomes TransferSettings::retry_base_ms
    std::chrono::milliseconds ping_without_tailscale{3000};
    std::chrono::milliseconds ping_limit{6000};
    std::chrono::milliseconds ticker_interval{150};
    std::chrono::milliseconds save_interval{1000};  // resume record rewrites while chunks move
};

// The daemon websocket bridge.
struct WsTimings {
    // From the start of the TCP connection until the opening handshake is complete.
    std::chrono::milliseconds open_limit{135000};
    // How often an open socket looks whether the page that opened it is still there (it also looks
    // whenever a message arrives).
    std::chrono::milliseconds page_check{2000};
};

// Stream viewers.
struct StreamTimings {
    // How long the control link keeps trying to reach the viewer's socket, and the pause between tries.
    std::chrono::milliseconds control_connect_limit{15000};
    std::chrono::milliseconds control_retry{250};
    // After a polite stop, how long the viewer has to exit before it is killed.
    std::chrono::milliseconds stop_fallback{6000};
    // Before a stream to a home-network address: how long to wait for its stream port.
    std::chrono::milliseconds device_port_limit{8000};
    // How long the exit watcher lets the output reader finish the pipe before it reads the last line.
    std::chrono::milliseconds output_drain{500};
};

// Voice and clipboard helper sessions.
struct HelperTimings {
    // A stopped helper gets this long to end after SIGINT before it is killed.
    std::chrono::milliseconds stop_grace{4000};
    // After the helper ended, how long its output may still be read before the end is reported:
    // enough for what it wrote last to arrive, bounded for a grandchild that keeps a pipe open.
    std::chrono::milliseconds output_drain{500};
};

struct Timings {
    ConnectTimings connect;
    HelperTimings helper;
    SigninTimings signin;
    TailscaleTimings tailscale;
    TransferTimings transfer;
    WsTimings ws;
    StreamTimings stream;
    // The second "zvstream-open" of an accepted deep link comes this long after the first.
    std::chrono::milliseconds link_repeat{1500};
    // How long the exit path waits for a cancelled sign-in.
    std::chrono::milliseconds signin_wait{2000};
};

}  // namespace vidovo
