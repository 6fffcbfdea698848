// Local information commands: the home folder, the computer's name, and desktop notifications.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vidovo {

// The folder where the local file browser starts: HOME when set and not empty, else the user
// database's home of the real user, else "/". Never fails.
std::string local_home();

// The computer's name: the trimmed output of `hostname` (waited for at most 2 s), else the trimmed
// text of /etc/hostname, else COMPUTERNAME (its value; "this machine" when empty), else HOSTNAME
// when not empty, else "this machine". Never fails. Blocks for the child: main thread or a worker.
std::string local_hostname();

// The same, with the file read in step 2 and the wait for `hostname` given (tests shorten both).
std::string local_hostname_from(const std::filesystem::path& hostname_file, std::chrono::milliseconds limit);

// Sends one desktop notification: title and body are cleaned as display names (200 and 300
// characters), and the body, which notification servers read as markup, is markup-escaped.
// Fails with "unavailable: <reason>" when no notification service answers. Any thread.
Status notify_linux(const std::string& title, const std::string& body);

// The sender notify_linux uses: takes the cleaned, escaped title and body; answers nothing on
// success, else the reason. Tests pass their own.
using Notifier = std::function<std::optional<std::string>(const std::string& title, const std::string& body)>;
Status notify_linux_with(const std::string& title, const std::string& body, const Notifier& send);

// Escapes &, <, >, " and ' for the notification body's markup.
std::string markup_escape(const std::string& text);

}  // namespace vidovo
