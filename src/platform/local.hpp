// Local information commands: the home folder and desktop notifications.
#pragma once

#include <string>

#include "base/error.hpp"
#include "core/services.hpp"

namespace vidovo {

// The folder where the local file browser starts: HOME when set and not empty, else the user
// database's home of the real user, else "/". Never fails.
std::string local_home();

// A notification's texts as every notification is sent, whichever way the page asks: title and
// body cleaned as display names (200 and 300 characters) and the body, which notification servers
// read as markup, escaped after the cut so that no entity is cut in half. The summary is plain text
// for the servers, so it is not escaped (it would show "&amp;").
struct NotificationTexts {
    std::string title, body;
};
NotificationTexts notification_texts(const std::string& title, const std::string& body);

// Sends one desktop notification through `service` with its texts cleaned first. Fails with
// "unavailable: <reason>" when no notification service answers. Blocking: the blocking pool.
Status notify_desktop(Notifications& service, const std::string& title, const std::string& body);

}  // namespace vidovo
