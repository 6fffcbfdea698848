// The desktop services the application reaches, each behind an interface: the Linux
// implementations live in platform/ and are bundled at start-up in app/; tests hand in fakes
// (tests/unit/support/fake_services.hpp). Which thread calls each method is said beside it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/shell.hpp"

namespace vidovo {

using shell::ConfirmAnswer;

// Desktop notifications (org.freedesktop.Notifications).
class Notifications {
public:
    virtual ~Notifications() = default;
    // Shows one notification whose texts are already cleaned (notification_texts); nothing on
    // success, else the reason. Blocking (a D-Bus round trip): the blocking pool.
    virtual std::optional<std::string> send(const std::string& title, const std::string& body) = 0;
};

// The computer's name as the system tells it.
class ComputerName {
public:
    virtual ~ComputerName() = default;
    // Never fails (a name of last resort stands in). Blocking (may run a program): the blocking pool.
    virtual std::string hostname() = 0;
};

// The file manager and the default handlers.
class Desktop {
public:
    virtual ~Desktop() = default;
    // The file manager selects the file at `file_uri`; nothing on success, else the reason.
    // Blocking: the blocking pool.
    virtual std::optional<std::string> show_items(const std::string& file_uri) = 0;
    // Opens `uri` with its default handler; nothing on success, else the reason. Any thread.
    virtual std::optional<std::string> open_uri(const std::string& uri) = 0;
    // Keeps the window's carets lit and still, or gives them the desktop's blink again
    // (shell::keep_carets_still). Main thread.
    virtual void keep_carets_still(bool still) = 0;
};

// The confirmation dialog that stands before requests changing another computer's or the
// account's state.
class ConfirmDialog {
public:
    virtual ~ConfirmDialog() = default;
    // Puts the question to the person and reports how it ended through `done`: at most once, from
    // any thread; accepted only for the action button, does_not_fit when it could not be shown at
    // all. Dropping `done` unanswered counts as declined. Returns at once. Any thread.
    virtual void show(const std::string& title, const std::string& message, const std::string& action,
                      std::function<void(ConfirmAnswer)> done) = 0;
};

// Facts about this computer for the page.
class PlatformFacts {
public:
    virtual ~PlatformFacts() = default;
    // The `platform_info` record. Blocking (asks the session bus): the blocking pool.
    virtual nlohmann::ordered_json facts() = 0;
    // How the desktop blinks a text cursor: {blinks, timeout_s}, whether it blinks and after how many
    // seconds without a key it stops. Main thread (the toolkit's settings).
    virtual nlohmann::ordered_json cursor_blink() = 0;
};

// The application's secrets in the desktop's credential store (the Secret Service), one text per
// account name under the application's identifier. Blocking (D-Bus round trips): the blocking pool,
// never the GTK thread. Failures are Errors of kind "keychain" whose message names the store's
// failure (and says when the store did not answer at all).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored text, or nothing when there is no such entry.
    virtual Result<std::optional<std::string>> read(const std::string& account) = 0;
    // Stores `secret`, replacing any earlier one.
    virtual Status write(const std::string& account, const std::string& secret) = 0;
    // Deletes the entry; no entry counts as success.
    virtual Status remove(const std::string& account) = 0;
    // Whether a call is waiting for the person to answer a prompt that the store opened (an unlock
    // of the keyring): the store answered, and the wait is theirs. Any thread.
    virtual bool prompting() const { return false; }
};

// The login item and the background helper are files and `systemctl --user` runs that setup/
// reaches through a SetupHost, which tests build themselves.

// One of each, built once at start-up. Every member is set in the application; a test sets those
// its code reaches.
struct Services {
    std::shared_ptr<Notifications> notifications;
    std::shared_ptr<ComputerName> computer_name;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<ConfirmDialog> confirm;
    std::shared_ptr<PlatformFacts> facts;
    std::shared_ptr<SecretStore> secrets;
};

}  // namespace vidovo
