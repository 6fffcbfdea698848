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
    // Each of the gate's two requests: to this computer's daemon and to its connect service.
    std::chrono::seconds gate_request{3};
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
    // However it goes, a sign-in ends this long after the tool started: the tool is then killed
    // and the page told that it stopped. Time enough to fetch a mailed code and await an approval.
    std::chrono::milliseconds run_limit{15 * 60 * 1000};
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
    // From just after the connect gate until the opening handshake is complete: the wait for a turn
    // (net/turns.hpp), the TCP connection and the handshake.
    std::chrono::milliseconds open_limit{135000};
    // How often an open socket looks whether the page that opened it is still there (it also looks
    // whenever a message arrives).
    std::chrono::milliseconds page_check{2000};
    // From `ws_close` or the page going away until the connection is dropped, whether or not the
    // daemon took what was queued for it and answered the close.
    std::chrono::milliseconds close_limit{5000};
    // How long the answer of `ws_send` waits for room while the daemon takes none of the input
    // queued for it; then the messages still waiting are refused and never sent.
    std::chrono::milliseconds input_stall{30000};
};

// Stream viewers.
struct StreamTimings {
    // How long the control link keeps trying to reach the viewer's socket, and the longest pause
    // between tries (the first ones come sooner).
    std::chrono::milliseconds control_connect_limit{15000};
    std::chrono::milliseconds control_retry{250};
    // After a polite stop, how long the viewer has to exit before it is killed.
    std::chrono::milliseconds stop_fallback{6000};
    // Before a stream to a home-network address: how long to wait for its stream port.
    std::chrono::milliseconds device_port_limit{8000};
};

// Pairing with stream hosts, the pairing check and unpairing: the one-shot viewer runs and the
// `zv` tool's pairing run.
struct PairingTimings {
    std::chrono::milliseconds is_paired_limit{12000};      // `--list-apps`
    std::chrono::milliseconds identity_lookup{20000};      // `identity --no-create` of the pairing status
    std::chrono::milliseconds identity_create{30000};      // `identity` before a direct pairing
    std::chrono::milliseconds identity_for_unpair{30000};  // `identity --no-create` before an unpairing
    std::chrono::milliseconds host_status{40000};          // `status`
    std::chrono::milliseconds forget{30000};               // `forget`
    // The wait that the other computer's owner gets to approve; the viewer's `--wait` is this plus
    // `viewer_wait_extra` (at most 900 s), and the request to the other computer this plus 90 s.
    std::chrono::seconds base_wait{150};
    std::chrono::seconds viewer_wait_extra{45};
    // The viewer's `pair` run may take its `--wait` plus this.
    std::chrono::milliseconds pair_run_margin{20000};
    // Lets the viewer start listening for the PIN before the other computer shows it.
    std::chrono::milliseconds post_delay{800};
    std::chrono::milliseconds port_wait{8000};  // for the other computer's stream port
    std::chrono::seconds zv_limit{330};         // `zv stream pair` and `zv stream unpair`
};

// Voice and clipboard helper sessions.
struct HelperTimings {
    // A stopped helper gets this long to end after SIGINT before it is killed.
    std::chrono::milliseconds stop_grace{4000};
};

// The owner's confirmation in person before this computer signs an approval.
struct PresenceTimings {
    std::chrono::milliseconds gate_wait{60000};  // for the one prompt that may be open at a time
    std::chrono::milliseconds prompt{60000};     // the prompt itself
    std::chrono::milliseconds answer{65000};     // the waiting side, for the prompt's outcome
};

// Local setup: the daemon probe, the waits after setup and the background helper's start check,
// and every run of `systemctl --user`.
struct SetupTimings {
    std::chrono::milliseconds probe_limit{2000};
    // After a run, how often and how long to look again for a daemon that is still starting.
    int daemon_wait_tries = 20;
    std::chrono::milliseconds daemon_wait_pause{500};
    // After registering the helper, how often and how long to look whether systemd started it.
    int start_check_tries = 16;
    std::chrono::milliseconds start_check_pause{500};
    std::chrono::milliseconds systemctl_limit{20000};
};

// Approval decisions: the requests to the daemon that holds a request and to the one that signs it.
struct ApprovalTimings {
    std::chrono::seconds list{10};           // GET /v1/approvals
    std::chrono::seconds decision{20};       // POST /v1/approvals/<id>
    std::chrono::seconds sign_deny{20};      // the local daemon signing a deny
    std::chrono::seconds sign_approve{180};  // ... an approval, for which it asks its owner first
};

struct Timings {
    ConnectTimings connect;
    PresenceTimings presence;
    SetupTimings setup;
    ApprovalTimings approval;
    HelperTimings helper;
    SigninTimings signin;
    TailscaleTimings tailscale;
    TransferTimings transfer;
    WsTimings ws;
    StreamTimings stream;
    PairingTimings pairing;
    // The second "zvstream-open" of an accepted deep link comes this long after the first.
    std::chrono::milliseconds link_repeat{1500};
    // How long the exit path waits for a cancelled sign-in.
    std::chrono::milliseconds signin_wait{2000};
    // How long `zv account join` may run before it is killed.
    std::chrono::milliseconds join_limit{60000};
    // `zv approver add`, in whole seconds (the unit of the tool runner and of its time-out text).
    std::uint64_t approver_add_s = 30;
    // A desktop notification that cannot start this long after it was asked for (the notification
    // service still busy with earlier ones) is given up.
    std::chrono::milliseconds notification_start{3000};
};

}  // namespace vidovo
