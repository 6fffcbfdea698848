// The Linux implementations of the desktop services (core/services.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/services.hpp"

namespace vidovo {

// org.freedesktop.Notifications through the shell (libnotify).
class LinuxNotifications : public Notifications {
public:
    std::optional<std::string> send(const std::string& title, const std::string& body) override;
};

// The trimmed output of `hostname` (waited for at most `limit`), else the trimmed text of
// `hostname_file`, else COMPUTERNAME (its value; "this machine" when empty), else HOSTNAME when not
// empty, else "this machine".
class LinuxComputerName : public ComputerName {
public:
    explicit LinuxComputerName(std::filesystem::path hostname_file = "/etc/hostname",
                               std::chrono::milliseconds limit = std::chrono::seconds(2))
        : hostname_file_(std::move(hostname_file)), limit_(limit) {}
    std::string hostname() override;

private:
    std::filesystem::path hostname_file_;
    std::chrono::milliseconds limit_;
};

// The file manager through org.freedesktop.FileManager1.ShowItems on the session bus; URIs through
// GIO's default handlers.
class LinuxDesktop : public Desktop {
public:
    std::optional<std::string> show_items(const std::string& file_uri) override;
    std::optional<std::string> open_uri(const std::string& uri) override;
    void keep_carets_still(bool still) override;
};

// A dialog presented on the main thread (shell::post). `present` runs there and reports through
// `done`; the application's is shell::confirm_dialog, and tests of the main-thread way give their own.
class MainThreadConfirm : public ConfirmDialog {
public:
    using Presenter = std::function<void(const std::string& title, const std::string& message,
                                         const std::string& action, std::function<void(ConfirmAnswer)> done)>;
    explicit MainThreadConfirm(Presenter present);
    MainThreadConfirm();
    void show(const std::string& title, const std::string& message, const std::string& action,
              std::function<void(ConfirmAnswer)> done) override;

private:
    Presenter present_;
};

// platform_info() of this computer; the cursor's blink as GTK's settings say.
class LinuxPlatformFacts : public PlatformFacts {
public:
    nlohmann::ordered_json facts() override;
    nlohmann::ordered_json cursor_blink() override;
};

// One of each, as the application runs them.
Services linux_services();

}  // namespace vidovo
