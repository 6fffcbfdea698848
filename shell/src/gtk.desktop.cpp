// Desktop services: the default URI handler, notifications, the confirmation dialog.
#include <mutex>

#include <libnotify/notify.h>

#include "guard.hpp"
#include "impl.hpp"

namespace shell {

std::optional<std::string> open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    // GLib's words for this ("No application is registered as handling this file") speak of its
    // registry; the person only needs to know that nothing here opens it.
    glib::ErrorPtr failure(error);
    if (g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
        return std::string("no application on this computer is set to open it");
    return glib::take_message(failure.release());
}

std::optional<std::string> notify(const std::string& title, const std::string& body) {
    // libnotify keeps process-wide state and is not made for concurrent callers.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!notify_is_initted()) {
        const char* name = g_get_application_name();
        if (!notify_init(name ? name : "application")) return std::string("cannot reach the notification service");
    }
    auto notification = glib::adopt(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    GError* error = nullptr;
    if (notify_notification_show(notification.get(), &error)) return std::nullopt;
    return glib::take_message(error);
}

namespace {

struct DialogAnswer {
    std::function<void(bool)> done;
    bool answered = false;
    void answer(bool yes) {
        if (answered) return;
        answered = true;
        if (done) impl::guarded("dialog answer", [&] { done(yes); });
    }
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<DialogAnswer*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void confirm_dialog(const std::string& title, const std::string& message, const std::string& action_label,
                    std::function<void(bool)> done) {
    // Attached to no window: the question stands on its own, also while the main window is hidden.
    // Texts go in as plain text (a "%s" format), never as markup.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), action_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The answer is given exactly once: a dialog destroyed without a choice (its parent went) says no.
    auto* answer = new DialogAnswer{std::move(done)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), answer,
        [](gpointer p, GClosure*) {
            auto* a = static_cast<DialogAnswer*>(p);
            a->answer(false);
            delete a;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace shell
