// Desktop services: the default URI handler, notifications, the carets' blink, the confirmation
// dialog.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>
#include <sys/resource.h>

#include "guard.hpp"
#include "impl.hpp"

namespace shell {

namespace impl {

namespace {

// Runs in the child between its fork and its exec: one system call.
void give_session_descriptor_limit(gpointer) {
    if (const auto limit = started_programs_descriptor_limit()) {
        const rlimit session{limit->soft, limit->hard};
        setrlimit(RLIMIT_NOFILE, &session);
    }
}

}  // namespace

// GIO's own launch (g_app_info_launch_default_for_uri) takes no step in the child, so its choice of
// handler is made here as it makes it: the handler of the URI's scheme, else of the file's type. A
// handler that D-Bus starts is started by the session, with the session's limit.
bool launch_default_for_uri(const std::string& uri, GError** error) {
    glib::Object<GAppInfo> handler;
    const glib::Owned<> scheme(g_uri_parse_scheme(uri.c_str()));
    if (scheme && *scheme) handler = glib::adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
    if (!handler) {
        const auto file = glib::adopt(g_file_new_for_uri(uri.c_str()));
        handler = glib::adopt(g_file_query_default_handler(file.get(), nullptr, error));
        if (!handler) return false;
    }
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    if (!G_IS_DESKTOP_APP_INFO(handler.get())) return g_app_info_launch_uris(handler.get(), &uris, nullptr, error);
    return g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris, nullptr,
                                                     G_SPAWN_SEARCH_PATH, give_session_descriptor_limit, nullptr,
                                                     nullptr, nullptr, error);
}

}  // namespace impl

std::optional<std::string> open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (impl::launch_default_for_uri(uri, &error)) return std::nullopt;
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

// Whether the desktop's carets blink, kept while the settings hold the still caret instead. Main thread.
std::optional<bool>& desktop_blinks_held() {
    static std::optional<bool> held;
    return held;
}

}  // namespace

CursorBlink cursor_blink() {
    CursorBlink blink;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return blink;
    gboolean blinks = TRUE;
    gint timeout_s = blink.timeout_s;
    g_object_get(settings, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout_s, nullptr);
    return {desktop_blinks_held().value_or(blinks != FALSE), timeout_s};
}

// The web view takes its carets' blink from this process's settings, and follows them as they
// change. A still caret is a blink as long as GTK allows, not none: where carets do not blink, the
// web view draws the caret anew at every frame (WebKitGTK 2.50), which costs more than blinking.
// Setting the properties here puts the application's value over the desktop's; resetting them
// gives the desktop's back, and whatever it changed them to meanwhile.
void keep_carets_still(bool still) {
    GtkSettings* settings = gtk_settings_get_default();
    auto& held = desktop_blinks_held();
    if (!settings || still == held.has_value()) return;
    if (still) {
        held = cursor_blink().blinks;
        g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", G_MAXINT, nullptr);
    } else {
        held.reset();
        gtk_settings_reset_property(settings, "gtk-cursor-blink");
        gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
    }
}

namespace {

struct DialogAnswer {
    std::function<void(ConfirmAnswer)> done;
    bool answered = false;
    void answer(ConfirmAnswer how) {
        if (answered) return;
        answered = true;
        if (done) impl::guarded("dialog answer", [&] { done(how); });
    }
};

// The questions open now, oldest first. Main thread.
std::vector<GtkWidget*>& open_questions() {
    static std::vector<GtkWidget*> questions;
    return questions;
}

// A question is attached to no window, so nothing gives the keyboard back when it closes: on a
// display without a window manager X leaves it on the root window, where keys go nowhere unless
// the pointer is over a window and no focus is drawn. It goes to the question still open, else to
// the main window while that is shown, which stays where it lies: the stream viewer's window, say,
// stays over it. This runs before the question goes, while it still has the keyboard: X ignores a
// focus change older than the one the question's going makes, and a program may move the keyboard
// itself only while one of its own windows has it.
void give_back_keyboard(GtkWidget* closing) {
    auto& open = open_questions();
    std::erase(open, closing);
    if (!open.empty()) return gtk_window_present(GTK_WINDOW(open.back()));
    impl::AppImpl* app = impl::running_app();
    impl::Window* main = app ? app->main_window() : nullptr;
    if (main && main->visible()) main->take_keyboard();
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<DialogAnswer*>(data)->answer(response == GTK_RESPONSE_ACCEPT ? ConfirmAnswer::accepted
                                                                             : ConfirmAnswer::declined);
    give_back_keyboard(GTK_WIDGET(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_question_destroyed(GtkWidget* dialog, gpointer) { std::erase(open_questions(), dialog); }

// The dialog's texts. GtkMessageDialog wraps them between words only: one word longer than a line
// (a path, a key, settings without spaces) widens the dialog past the screen's edge, and with it
// part of what is asked and the buttons. Wrapping inside such a word keeps each text to its width.
std::vector<GtkLabel*> wrapped_texts(GtkWidget* dialog) {
    std::vector<GtkLabel*> labels;
    GList* texts =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* t = texts; t; t = t->next) {
        if (!GTK_IS_LABEL(t->data)) continue;
        gtk_label_set_line_wrap_mode(GTK_LABEL(t->data), PANGO_WRAP_WORD_CHAR);
        labels.push_back(GTK_LABEL(t->data));
    }
    g_list_free(texts);
    return labels;
}

// The work area of the screen the dialog opens on, when it can be told.
std::optional<GdkRectangle> dialog_work_area(GtkWidget* dialog) {
    GdkDisplay* display = gtk_widget_get_display(dialog);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// Narrows the texts' lines until the dialog, at the size it asks for, fits the screen's work area;
// false when even the narrowest lines (`narrowest_line` characters) do not fit.
bool fit_to_screen(GtkWidget* dialog, const std::vector<GtkLabel*>& texts) {
    constexpr int narrowest_line = 20;
    const auto area = dialog_work_area(dialog);
    if (!area) return true;  // nothing to measure against
    int line = 0;
    for (GtkLabel* text : texts) line = std::max(line, gtk_label_get_max_width_chars(text));
    if (line <= 0) line = 60;  // no bound of its own: start from a comfortable line
    for (;;) {
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(dialog, nullptr, &natural);
        if (natural.width <= area->width && natural.height <= area->height) return true;
        if (line <= narrowest_line || natural.height > area->height) return false;
        line = std::max(narrowest_line, line * 3 / 4);
        for (GtkLabel* text : texts) gtk_label_set_max_width_chars(text, line);
    }
}

}  // namespace

void confirm_dialog(const std::string& title, const std::string& message, const std::string& action_label,
                    std::function<void(ConfirmAnswer)> done) {
    // Attached to no window, the main window included: the question stands on its own whether the
    // window is shown or hidden, kept above the others. Texts go in as plain text (a "%s" format),
    // never as markup.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
    // A window list, a screen reader and the window manager name it by its heading.
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), action_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // The person allows only what they can see whole, and reach the buttons to answer: a question
    // that does not fit the screen is not asked, and the caller hears that it was not.
    if (!fit_to_screen(dialog, wrapped_texts(dialog))) {
        std::fprintf(stderr, "a confirmation was not shown: it does not fit on this screen\n");
        std::fflush(stderr);
        gtk_widget_destroy(dialog);
        if (done) impl::guarded("dialog answer", [&] { done(ConfirmAnswer::does_not_fit); });
        return;
    }
    // The answer is given exactly once: a dialog destroyed without a choice says no.
    auto* answer = new DialogAnswer{std::move(done)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), answer,
        [](gpointer p, GClosure*) {
            auto* a = static_cast<DialogAnswer*>(p);
            a->answer(ConfirmAnswer::declined);
            delete a;
        },
        GConnectFlags(0));
    // The keyboard starts on "Cancel", the safe answer: Enter there declines, Tab reaches the
    // action button, Escape closes. Presenting a window not shown yet only maps it and leaves the
    // keyboard to the window manager; presenting it once shown asks the window manager for the
    // keyboard, and takes it itself on a display without one.
    gtk_widget_grab_focus(cancel);
    open_questions().push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_question_destroyed), nullptr);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace shell
