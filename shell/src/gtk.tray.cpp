// The status-bar item through libayatana-appindicator3.
#include <cstdio>

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "guard.hpp"
#include "impl.hpp"

namespace shell::impl {

namespace {

// The direct query and the lasting watch in watch_host must ask about the same bus name, so both
// take it from here.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// "CmdOrCtrl+Q" and the like into a GDK key and modifiers; key 0 when it names no key.
std::pair<guint, GdkModifierType> parse_accelerator(const std::string& text) {
    guint mods = 0;
    guint key = 0;
    std::size_t start = 0;
    // In "CmdOrCtrl+Q", 11 characters long, the first token is 0 to 9 and the next starts at 10.
    // The last token has no '+' after it, so `end` becomes 11 and `start` 12, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        std::string token = text.substr(start, end - start);
        // Modifiers are compared in lower case, but the token as written is kept, because GDK key
        // names depend on case. Only the last token can name the key: "Q+Ctrl" gives Control and
        // key 0.
        std::string t = glib::take_text(g_ascii_strdown(token.c_str(), -1));
        if (t == "cmdorctrl" || t == "commandorcontrol" || t == "ctrl" || t == "control")
            mods |= GDK_CONTROL_MASK;
        else if (t == "cmd" || t == "command" || t == "super" || t == "meta")
            mods |= GDK_SUPER_MASK;
        else if (t == "alt" || t == "option")
            mods |= GDK_MOD1_MASK;
        else if (t == "shift")
            mods |= GDK_SHIFT_MASK;
        else if (end == text.size()) {
            // Letters as lower-case keys, as GTK wants them; names ("F5", "space") as written, else lower-case.
            key = gdk_keyval_from_name(t.size() == 1 ? t.c_str() : token.c_str());
            // The name as written goes first so that "F5" is found; the lower-case try then
            // catches "SPACE", which GDK knows as "space".
            if (key == GDK_KEY_VoidSymbol) key = gdk_keyval_from_name(t.c_str());
        }
        start = end + 1;
    }
    // GDK reports an unknown name as VoidSymbol, which is not zero. It is turned into 0 so that
    // add_item can test the key simply.
    if (key == GDK_KEY_VoidSymbol) key = 0;
    return {key, static_cast<GdkModifierType>(mods)};
}

// libayatana-appindicator 0.5.90, when no StatusNotifierWatcher is there and it falls back to
// a GtkStatusIcon, looks for its icon folder in the default icon theme's search path and reads
// past the end of that list when the folder is missing. Adding the folder first keeps it in
// bounds. Can go once the library checks the list's length.
void add_icon_folder_to_theme(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    // The search stops at the first match, so a folder already on the path is not added twice.
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], folder.c_str()) == 0;
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// Made in two steps: the constructor only stores its arguments, and build() acquires the folder,
// menu, indicator and bus watch. release() gives them all back and serves the destructor, a failed
// build and outside callers alike. The menu items and the watch hold a plain pointer to this
// object, so it must stay at its address until they are gone.
class StatusItemImpl final : public StatusItem {
public:
    StatusItemImpl(AppImpl& app, std::function<void(App&, const std::string&)> on_menu)
        : app_(app), on_menu_(std::move(on_menu)) {}

    ~StatusItemImpl() override { release(); }

    // Builds everything; false (with nothing left behind) when a part cannot be made.
    bool build(const std::string& id, const std::vector<std::uint8_t>& icon_png, const std::string& tooltip,
               const std::vector<TrayItem>& items) {
        // The indicator reads its icon by name from a theme folder: a private one holds our PNG.
        std::string prefix = app_.config().app_id.empty() ? "shell" : app_.config().app_id;
        GError* error = nullptr;
        glib::Owned<> folder(g_dir_make_tmp((prefix + "-tray-XXXXXX").c_str(), &error));
        if (!folder) return fail("cannot make the icon folder", error);
        // Stored at once, so that a failure in any later step lets release() remove the folder.
        folder_ = folder.get();
        // The indicator gets the name without its extension. With app id "demo" and id "main" the
        // icon is "demo-main" and the file in the folder is "demo-main.png".
        std::string icon_name = prefix + "-" + id;
        icon_file_ = folder_ + "/" + icon_name + ".png";
        // The image is decoded only to test it and then dropped; the file below receives the
        // original bytes.
        if (!glib::adopt(pixbuf_from_png(icon_png))) return fail("the icon is not a PNG image", nullptr);
        if (!g_file_set_contents(icon_file_.c_str(), reinterpret_cast<const char*>(icon_png.data()),
                                 static_cast<gssize>(icon_png.size()), &error))
            return fail("cannot write the icon", error);

        // A new menu has a floating reference. Sinking it makes this object an owner, matched by
        // the unref in release().
        menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
        for (const auto& item : items) add_item(item);
        // GTK 3 widgets start hidden, so without this the menu would open with no items.
        gtk_widget_show_all(GTK_WIDGET(menu_));

        add_icon_folder_to_theme(folder_);
        indicator_ = app_indicator_new_with_path((prefix + "-" + id).c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
        if (!indicator_) return fail("cannot make the indicator", nullptr);
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_title(indicator_, tooltip.c_str());
        // A new indicator is passive, which keeps it hidden, so it is activated only once its menu
        // and title are set.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // A missing host does not fail the build: the item exists, and present() tells whether
        // something can show it.
        watch_host();
        return true;
    }

    void set_text(const std::string& id, const std::string& text) override {
        // An unknown id is ignored. After release() the list is empty, so late calls do nothing.
        if (GtkWidget* item = find(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    }

    void set_enabled(const std::string& id, bool enabled) override {
        if (GtkWidget* item = find(id)) gtk_widget_set_sensitive(item, enabled);
    }

    void set_tooltip(const std::string& text) override {
        if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    }

    bool present() const override { return host_present_; }

    // May run more than once and on a half-built item: each handle is tested before use and reset
    // afterwards.
    void release() override {
        // The watch goes first because its callbacks write to this object.
        if (watch_) g_bus_unwatch_name(watch_);
        watch_ = 0;
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
        }
        // The list holds plain pointers to the menu's widgets, so it is emptied before the menu
        // destroys them.
        items_.clear();
        if (menu_) {
            // Destroying the menu takes its items along, and with them the id strings held by
            // their closures. The unref after it drops the reference taken in build().
            gtk_widget_destroy(GTK_WIDGET(menu_));
            g_object_unref(menu_);
            menu_ = nullptr;
        }
        // The file must go before the folder, as rmdir removes only empty directories.
        if (!icon_file_.empty()) g_unlink(icon_file_.c_str());
        if (!folder_.empty()) g_rmdir(folder_.c_str());
        icon_file_.clear();
        folder_.clear();
    }

private:
    bool fail(const char* what, GError* error) {
        std::fprintf(stderr, "shell: no status-bar item: %s: %s\n", what,
                     error ? glib::take_message(error).c_str() : "");
        // Cleaning up here lets every step of build() simply return fail(...), whatever has been
        // made so far.
        release();
        return false;
    }

    void add_item(const TrayItem& item) {
        // An empty id stands for a separator. It is not put in `items_`, so set_text and
        // set_enabled cannot reach it.
        if (item.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
            return;
        }
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (!item.accelerator.empty()) {
            auto [key, mods] = parse_accelerator(item.accelerator);
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
            // This only draws the shortcut beside the label; it does not bind the key. A text that
            // names no key leaves the item without a hint.
            if (key && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
        // The id lives in the closure and goes with the item.
        auto* id = new std::string(item.id);
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), id,
            [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
        // The signal's data slot already carries the id, so on_activate finds the owner through
        // this entry on the widget.
        g_object_set_data(G_OBJECT(widget), "shell-owner", this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        items_.emplace_back(item.id, widget);
    }

    GtkWidget* find(const std::string& id) const {
        // With a repeated id the item added first wins, and later ones cannot be changed by id.
        for (const auto& [item_id, widget] : items_)
            if (item_id == id) return widget;
        return nullptr;
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) {
        auto* self = static_cast<StatusItemImpl*>(g_object_get_data(G_OBJECT(widget), "shell-owner"));
        const auto& id = *static_cast<std::string*>(data);
        if (self && self->on_menu_) guarded("status-bar menu", [&] { self->on_menu_(self->app_, id); });
    }

    // Without a StatusNotifierWatcher no panel shows the item, and a hidden window could not come back.
    void watch_host() {
        auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        // Without a session bus there is no watch either, and present() stays false.
        if (!bus) return;
        // Asking directly gives present() its answer before build() returns, whereas the watch
        // reports only through the main loop. The call blocks for at most 2000 ms; a failed one
        // leaves the flag false until the watch reports.
        glib::Variant owned(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (owned) {
            gboolean has_owner = FALSE;
            g_variant_get(owned.get(), "(b)", &has_owner);
            host_present_ = has_owner != FALSE;
        }
        // The watch follows a host that starts or stops later. It keeps its own reference to the
        // bus, so `bus` may go at the end of this scope.
        watch_ = g_bus_watch_name_on_connection(bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_host_appeared, on_host_vanished, this, nullptr);
    }

    static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusItemImpl*>(self)->host_present_ = true;
    }
    // GLib also calls this when the name has no owner as the watch begins, and when the bus
    // connection closes.
    static void on_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusItemImpl*>(self)->host_present_ = false;
    }

    AppImpl& app_;
    std::function<void(App&, const std::string&)> on_menu_;
    std::string folder_, icon_file_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    // Ids with their widgets, in menu order. The menu owns the widgets.
    std::vector<std::pair<std::string, GtkWidget*>> items_;
    // 0 means no watch; GLib's watch ids are never 0.
    guint watch_ = 0;
    bool host_present_ = false;
};

}  // namespace

std::shared_ptr<StatusItem> make_status_item(AppImpl& app, const std::string& id,
                                             const std::vector<std::uint8_t>& icon_png, const std::string& tooltip,
                                             const std::vector<TrayItem>& items,
                                             std::function<void(App&, const std::string&)> on_menu) {
    // The object gets its final place on the heap before build() hands out `this`. When build()
    // fails it has already cleaned up, and the caller gets null.
    auto item = std::make_shared<StatusItemImpl>(app, std::move(on_menu));
    if (!item->build(id, icon_png, tooltip, items)) return nullptr;
    return item;
}

}  // namespace shell::impl
