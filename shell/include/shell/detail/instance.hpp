// One instance per user: a Unix socket in a private folder. Pure POSIX, no GTK and no bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::detail {

// What a second launch hands to the first.
struct Launch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
    bool operator==(const Launch&) const = default;
};

// Largest handover accepted; a longer one is refused whole.
inline constexpr std::size_t max_launch_bytes = 1 << 20;

// The handover's wire form and its reader; nullopt for anything that is not one.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(const std::string& bytes);

// Makes sure `folder` is a private folder of this user: creates it with mode 0700 when missing,
// then refuses it when it is a symbolic link, not a folder, owned by someone else or open to
// group or others. nullopt when it is fit, else the reason.
std::optional<std::string> make_private_folder(const std::string& folder);

// The slot's folder for `app_id`: $XDG_RUNTIME_DIR/<app_id>, else /tmp/<app_id>-<uid>.
std::string instance_folder(const std::string& app_id);

// How long the two ends may take over one handover, and how many the first serves at once.
struct InstanceLimits {
    // From accepting a second launch to answering it: a client that trickles its bytes, or stops
    // sending, is answered "out of time" then, and holds up nobody else meanwhile.
    std::chrono::milliseconds exchange{5000};
    // Handovers served at once; one beyond them is answered "busy" and tries again.
    std::size_t exchanges = 8;
    // How long a second launch keeps trying while another process holds the slot: that process
    // may be between taking the lock and listening, ending, or busy with other launches.
    std::chrono::milliseconds patience{10000};
};

// The first instance's end: holds the lock and answers second launches on a thread of its own,
// each on its own and within `InstanceLimits::exchange`, handing each accepted launch to
// `on_launch` (on that thread). Stops and removes its socket when destroyed.
class InstanceServer {
public:
    virtual ~InstanceServer() = default;
};

struct Claim {
    enum class Outcome {
        first,      // this process holds the slot; `server` answers later launches
        handed_on,  // another process of this user holds it and has the launch
        not_taken,  // another process holds it but did not take the launch (see `error`): the caller
                    // must not run on its own, or the person gets a second window
        failed,     // no slot could be had (see `error`); the caller runs on its own
    };
    Outcome outcome = Outcome::failed;
    std::unique_ptr<InstanceServer> server;
    std::string error;
};

// Claims the slot in `folder` (which make_private_folder has approved) or hands `launch` to the
// process that holds it, trying again within `limits.patience` while that process cannot take it
// yet. A socket that nobody answers is replaced once its lock is free.
Claim claim_instance(const std::string& folder, const Launch& launch, std::function<void(Launch)> on_launch,
                     const InstanceLimits& limits = {});

}  // namespace shell::detail
