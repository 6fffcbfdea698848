// Private to the shell: the application, its windows and the page bridge. GTK and WebKit types
// are allowed here and nowhere in the public headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/detail/outbox.hpp"
#include "shell/detail/window_state.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/shell.hpp"

namespace shell::impl {

// An owned reference to a GObject.
template <class T>
using Ref = glib::Object<T>;

// Signal connections cut when their owner goes away; each keeps its instance alive until then.
class Signals {
public:
    Signals() = default;
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;
    ~Signals() { disconnect_all(); }
    void connect(gpointer instance, const char* signal, GCallback handler, gpointer data);
    void disconnect_all();

private:
    std::vector<std::pair<gpointer, gulong>> connections_;
};

// What calls and channels keep of the page that made them; read from any thread. A page load is
// one generation: answers and messages for an older one are dropped.
struct PageToken {
    explicit PageToken(std::string label_) : label(std::move(label_)) {}
    const std::string label;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> closed{false};
    bool current(std::uint64_t gen) const { return !closed.load() && generation.load() == gen; }
};

class AppImpl;

using detail::Delivery;
using detail::DeliveryKind;
using detail::Hold;

// One GTK window with its web view. Main thread only.
class Window {
public:
    Window(AppImpl& app, WindowConfig config, WebKitWebContext* context, bool automation,
           const std::optional<detail::WindowState>& saved);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return config_.label; }
    GtkWindow* gtk() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const std::shared_ptr<PageToken>& page() const { return page_; }

    // Native to page: the page's delivery function is called with the values as arguments, together
    // with whatever else reaches the main thread at the same turn of the loop. A held delivery (an
    // answer whose sibling calls still run) waits a moment for company unless something else goes.
    // One that cannot reach the page by `deadline` (or a while after it came, without one) is cut
    // (detail::Outbox::send).
    void deliver(Delivery delivery, Hold hold = Hold::no,
                 std::optional<detail::Outbox::Clock::time_point> deadline = std::nullopt);
    // Whether an answer of `bytes` may go to the page in the reply to its message, ahead of the
    // delivery script: only while nothing handed to the page before it still waits to go.
    bool may_reply_with(std::size_t bytes) const;

    // Listeners of the current page; forgotten when a new document commits.
    std::uint64_t listen(std::string event);
    void unlisten(std::uint64_t event_id);
    bool listens_to(const std::string& event) const;

    void show();
    void hide();
    void unminimize();
    // Raises the window and gives it the keyboard (a deep link, the status-bar menu's Open).
    void focus();
    // Gives the window the keyboard where it lies, under whatever covers it (a question that closes
    // hands it back without raising the window over the application's other windows).
    void take_keyboard();
    bool visible() const;
    void start_dragging();
    detail::WindowState state() const;

private:
    // GTK side (gtk.window.cpp)
    void build_window(const std::optional<detail::WindowState>& saved);
    void restore(const detail::WindowState& saved);
    void fit_size(int width, int height);  // within the minimum and the work area
    void centre();                         // in the work area
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);

    // WebKit side (wkg.webview.cpp)
    void build_view(WebKitWebContext* context, bool automation);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_close(WebKitWebView*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    // Hands a batch of the outbox to the page's delivery script.
    void hand_to_page(std::vector<Delivery> batch);
    // Whether WebKit can pass `bytes` to the page now.
    static bool can_hand_over(std::size_t bytes);
    // Sends the outbox when it is next due.
    void arm_outbox();
    void drop_outbox();
    static gboolean on_outbox_due(gpointer self);

    AppImpl& app_;
    WindowConfig config_;
    GtkWindow* window_ = nullptr;  // owned by GTK as a toplevel; destroyed by ~Window
    WebKitWebView* view_ = nullptr;
    Ref<WebKitUserContentManager> content_;
    Signals signals_;
    std::shared_ptr<PageToken> page_;
    std::map<std::uint64_t, std::string> listeners_;  // event id -> event name

    // Deliveries not yet handed to the page, in order (wkg.webview.cpp), and the source that sends
    // them when they are due, at the time it was set for.
    detail::Outbox outbox_{[this](std::vector<Delivery> batch) { hand_to_page(std::move(batch)); }, can_hand_over};
    guint outbox_source_ = 0;
    detail::Outbox::Clock::time_point outbox_source_at_{};

    // Normal geometry as last seen, kept for the state file and for showing a hidden window in place.
    int width_ = 0, height_ = 0;
    int min_width_ = 0, min_height_ = 0;  // the configured minimum, within the work area
    std::optional<GdkRectangle> area_;    // the work area the window opened in
    std::optional<std::pair<int, int>> position_;
    bool maximized_ = false, fullscreen_ = false;
};

class StatusItem;

class AppImpl final : public App {
public:
    explicit AppImpl(AppConfig config);
    ~AppImpl() override;

    // App
    bool show_window(const std::string& label) override;
    bool hide_window(const std::string& label) override;
    bool unminimize_window(const std::string& label) override;
    bool focus_window(const std::string& label) override;
    bool window_visible(const std::string& label) const override;
    bool save_window_state() override;
    void emit(const std::string& event, Value payload) override;
    std::shared_ptr<Tray> create_tray(const std::string& id, const std::vector<std::uint8_t>& icon_png,
                                      const std::string& tooltip, const std::vector<TrayItem>& items,
                                      std::function<void(App&, const std::string&)> on_menu) override;
    std::optional<std::string> resource_dir() const override;
    void exit(int code) override;

    const AppConfig& config() const { return config_; }
    Window* window(const std::string& label) const;
    Window* main_window() const;  // "main", else the first window; nullptr when none

    // Builds the web context and the windows, then runs the setup hook. False when it cannot start.
    bool start();
    // Runs the loop until exit; answers the exit code. Releases every GTK object before returning.
    int run_loop();

    // A close that no hook kept: the window goes; with the last one the application exits.
    void close_window(const std::string& label);
    // The exit path, on the main thread.
    void exit_now(int code);

    // Dispatches a call that passed the origin rule and the capability check.
    void dispatch(Window& window, Invoke call, const json& scope);

    std::uint64_t next_event_id() { return ++last_event_id_; }
    WebKitWebContext* web_context() const { return context_.get(); }

private:
    AppConfig config_;
    Ref<WebKitWebContext> context_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::vector<std::weak_ptr<StatusItem>> trays_;
    std::uint64_t last_event_id_ = 0;
    bool exiting_ = false;
    int exit_code_ = 0;
    std::vector<guint> signal_sources_;
};

// The application inside run(); nullptr before and after. Main thread.
AppImpl* running_app();

// The status-bar item (gtk.tray.cpp).
class StatusItem : public Tray {
public:
    // Frees every GTK object now; later calls do nothing. Run before GTK goes away.
    virtual void release() = 0;
};
std::shared_ptr<StatusItem> make_status_item(AppImpl& app, const std::string& id,
                                             const std::vector<std::uint8_t>& icon_png, const std::string& tooltip,
                                             const std::vector<TrayItem>& items,
                                             std::function<void(App&, const std::string&)> on_menu);

// The web context: persistent storage, the app's scheme, automation (wkg.context.cpp).
Ref<WebKitWebContext> make_web_context(AppImpl& app);

// The shell's own "plugin:..." commands (gtk.commands.cpp); false when `call` names none of them.
bool handle_builtin(AppImpl& app, Window& window, const Invoke& call, const json& scope);

// A channel handle for the page behind `page` at generation `generation`.
ChannelPtr make_channel(std::shared_ptr<PageToken> page, std::uint64_t generation, std::uint64_t id);

// Starts the desktop's default handler for `uri`, as GIO would, except that a program started for it
// gets the limit on open descriptors the session gave (started_programs_descriptor_limit). Any
// thread; false with `error` set when nothing could be started.
bool launch_default_for_uri(const std::string& uri, GError** error);

// The pixbuf of a PNG image; nullptr when it does not decode.
GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png);

// Sets the X keyboard focus on `window` without restacking it; nothing where the display is not X's
// (x11.keyboard.cpp). Main thread.
void x11_focus_unraised(GtkWindow* window);

}  // namespace shell::impl
