// The web-view shell: a thin layer on GTK 3 and WebKitGTK 4.1 that knows nothing of RI Vidovo.
// No GTK or WebKit type appears here; product code talks to the window, the page and the desktop
// only through this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using json = nlohmann::json;
// Values sent to the page keep the member order they were built with: fixed records are written in
// their field order, dynamic values (held as `json`) in byte order of their keys.
using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// The process
// ---------------------------------------------------------------------------------------------

// Raises this process's soft limit on open descriptors to its hard one, and keeps the one the session
// gave it for the programs it starts. A window holds many descriptors at once (WebKit's shared memory
// for each large message to the page, besides what the application opens), and desktops start
// programs with a soft limit far below what they allow (1024 of 524288, often); but a program that
// uses select() or sizes its tables by the soft limit misbehaves at the hard one, so the programs this
// process starts get the session's back (WebKit's own processes keep the raised one: they are part of
// the window). Call first thing in main, before any thread starts; a limit that cannot be raised
// stays as it was, and so does the one the programs get.
void raise_descriptor_limit();

// The soft limit on open descriptors that the programs this process starts are to get, with the hard
// one as it is now: the session's, once raise_descriptor_limit has raised this process's own; nothing
// before that, or when nothing was raised (they get this process's own, which is the session's).
// Read once raised, so safe to call anywhere, a child between its fork and its exec too.
struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
std::optional<DescriptorLimit> started_programs_descriptor_limit() noexcept;

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

// Runs `fn` on the GTK main thread after everything posted before it (one FIFO queue). Never
// blocks and never waits for the main thread; safe from any thread. Callables posted before the
// loop runs wait for it; those posted after the loop ended are dropped.
void post(std::function<void()> fn);

// True on the thread that runs the GTK main loop (the thread that called App::run).
bool on_main_thread();

// ---------------------------------------------------------------------------------------------
// Calls from the page
// ---------------------------------------------------------------------------------------------

// Settles one call from the page exactly once; later calls are ignored. Thread-safe: the answer
// is posted to the main thread and dropped when the page that made the call is gone. A resolver
// released without settling rejects its call with "Command <C> ended without an answer", so the
// page's promise never waits forever.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual void resolve(Value value) = 0;
    // The page's promise rejects with exactly this string.
    virtual void reject(std::string error) = 0;
    // The call's time limit, counted from when it came; it covers the answer's way to the page too.
    // An answer this process cannot hand to the page before the limit ends (it has no descriptor to
    // spare for a large one) is replaced by a failure of this computer's, which can. A call without
    // one gets its answer's wait bounded all the same, from when the answer is given.
    virtual void set_time_limit(std::chrono::milliseconds) {}
};
using ResolverPtr = std::shared_ptr<Resolver>;

// A per-call channel that the page created; it travels in the arguments as the text
// "__CHANNEL__:<id>". send() is thread-safe and keeps the order of messages; every message
// carries an index so that the page can restore it. Messages for a page that is gone are dropped.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint64_t id() const = 0;
    virtual void send(Value message) = 0;
    // Sends `message` with `data` as its text field "data". The page gets `data` as an argument of
    // its own, not inside the message's JSON: a large text (a terminal's output, a megabyte at a
    // time) is then neither escaped here nor copied out of the JSON there, a copy the page would
    // hold as garbage until its next collection.
    virtual void send_with_data(Value message, std::string data) {
        message["data"] = std::move(data);
        send(std::move(message));
    }
    // False once the page that created the channel has been reloaded, navigated away or closed, or
    // the channel has ended because one of its messages could not reach the page in time.
    virtual bool alive() const = 0;
    // The message that ends this channel in place of one of its messages that this process cannot
    // hand to the page in time (it has no descriptor to spare for a large one), made from the
    // failure's text: the page gets it where the missing one would have been, and nothing after it.
    // Unset, the channel ends with nothing in its place. A channel whose messages are small never
    // ends so.
    virtual void end_with(std::function<Value(const std::string& failure)>) {}
};
using ChannelPtr = std::shared_ptr<Channel>;

// One call from the page that passed the capability check.
struct Invoke {
    std::string command;       // full name, e.g. "daemon_call"
    json args;                 // always an object
    std::string window_label;  // label of the calling window
    ResolverPtr resolver;
    // Builds a channel handle for the channel id the page sent; the handle belongs to the calling page.
    // Each handle numbers its own messages from 0, so build one handle per channel and share it.
    std::function<ChannelPtr(std::uint64_t id)> channel;
};

// The prefix of a channel reference inside the arguments.
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// Who made a call: the window's label and whether the page is one of our own (the view's URI is
// on the shell's scheme and host and the call came from the top frame).
struct CallOrigin {
    std::string window_label;
    bool local = false;
};

// The answer of the capability check for one call.
struct Access {
    bool allowed = false;
    std::string refusal;  // the rejection text when not allowed
    json scope;           // the matching grant's scope for scoped commands (null when none)
};

using CapabilityCheck = std::function<Access(const std::string& command, const CallOrigin& origin)>;

// ---------------------------------------------------------------------------------------------
// Serving the page
// ---------------------------------------------------------------------------------------------

struct Response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers a request on the shell's scheme for the given path ("/" or "/assets/x.js"); nullopt
// means not found.
using AssetServer = std::function<std::optional<Response>(std::string_view path)>;

// ---------------------------------------------------------------------------------------------
// Configuration and hooks
// ---------------------------------------------------------------------------------------------

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string path = "/index.html";  // page on the shell's scheme
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool center = true;
    bool resizable = true;
    bool visible = false;
    bool decorations = true;
};

enum class RunEvent { exit };

class App;

struct TrayItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    std::string accelerator;  // e.g. "CmdOrCtrl+Q"; empty for none
    static TrayItem separator() { return {}; }
};

// The status-bar item. Every method is main-thread only.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void set_text(const std::string& id, const std::string& text) = 0;
    virtual void set_enabled(const std::string& id, bool enabled) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    // True while a status-notifier host can show the item (a StatusNotifierWatcher owns its bus
    // name). Without one, nothing could bring a hidden window back.
    virtual bool present() const = 0;
};

struct AppConfig {
    std::string app_id;  // reverse-domain identifier; names the data and config folders
    std::string product_name;
    std::string version;  // answered to the page's version query
    WindowConfig window;
    std::string scheme = "zvapp";
    std::string host = "localhost";
    std::vector<std::uint8_t> window_icon_png;

    AssetServer serve;
    // Unset: every call is refused.
    CapabilityCheck capability_check;
    // Called for every navigation of every frame; false refuses it. Unset: only the shell's own
    // scheme and host are allowed.
    std::function<bool(const std::string& url)> navigation_guard;
    // Handles an application command (not "plugin:..."); false means unknown, and the shell
    // rejects the call with "Command <C> not found". Main thread. An exception thrown from it
    // rejects the call with the exception's message.
    std::function<bool(const Invoke&)> invoke_handler;
    // Runs once on the main thread, inside run(), before any window is shown.
    std::function<void(App&)> setup;
    // A close request for a window; true keeps the window open (the hook hid it).
    std::function<bool(App&, const std::string& window_label)> on_close_requested;
    std::function<void(App&, RunEvent)> on_run_event;
    // A second launch of the same user handed over its arguments (program path first) and working folder.
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Cleans a notification's title and body before the notification plugin sends them: the
    // application's own cleaner, so that a notification reads the same whichever way the page
    // sends it. Unset: the plugin refuses to send. Any thread.
    std::function<std::pair<std::string, std::string>(const std::string& title, const std::string& body)>
        notification_text;

    // Window-state persistence: file name inside $XDG_CONFIG_HOME/<app_id>/; empty disables it.
    std::string window_state_file = ".window-state.json";
    // Allow WebKitWebDriver to drive the window; the session is named `automation_name`. The window
    // then loads nothing until the driver navigates it.
    bool automation = false;
    std::string automation_name;
};

// Run-loop level services. Every method is main-thread only unless said otherwise.
class App {
public:
    virtual ~App() = default;

    // Window control for the window with this label; false when there is no such window.
    virtual bool show_window(const std::string& label) = 0;
    virtual bool hide_window(const std::string& label) = 0;
    virtual bool unminimize_window(const std::string& label) = 0;
    virtual bool focus_window(const std::string& label) = 0;
    virtual bool window_visible(const std::string& label) const = 0;
    // Writes the state file for every window (size, position, maximized, decorations, fullscreen).
    virtual bool save_window_state() = 0;

    // Sends an event to every page that listens to it. Safe from any thread.
    virtual void emit(const std::string& event, Value payload) = 0;

    // Builds the status-bar item; nullptr when it cannot be built.
    virtual std::shared_ptr<Tray> create_tray(const std::string& id, const std::vector<std::uint8_t>& icon_png,
                                              const std::string& tooltip, const std::vector<TrayItem>& items,
                                              std::function<void(App&, const std::string& item_id)> on_menu) = 0;

    // The folder of resources shipped with the application, when there is one.
    virtual std::optional<std::string> resource_dir() const = 0;

    // Ends the run loop; the exit run event runs first, then the window state is saved. Safe from
    // any thread. SIGTERM, SIGINT and SIGHUP take the same path with code 0.
    virtual void exit(int code) = 0;
};

// What a launch does after claim_single_instance.
enum class LaunchRole {
    run,        // this process runs the application: it holds the slot, or no slot could be had
    handed_on,  // the running instance took the arguments: end with success
    not_taken,  // an instance runs but did not take them (said on standard error): end with failure,
                // never with a second window beside it
};

// Claims the single-instance slot of `app_id` for this user. When another process of the same
// user already holds it, hands it `args` and the working folder, trying again for a few seconds
// while it cannot take them yet. Must run before run(); it opens no window and touches no GTK
// state. When no slot can be had (an unsafe folder, a lock that cannot be taken) it says why on
// standard error and answers run: the application then runs on its own.
LaunchRole claim_single_instance(const std::string& app_id, const std::vector<std::string>& args);

// Builds the application and runs the GTK main loop on the calling thread until exit; answers the
// exit code. `argv` are the untouched process arguments (GTK may read its own options from them).
int run(AppConfig config, int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Desktop services (main thread or any thread as noted)
// ---------------------------------------------------------------------------------------------

// Opens a URI with the user's default handler. Any thread. nullopt on success, else the reason.
std::optional<std::string> open_uri(const std::string& uri);

// Shows a desktop notification through org.freedesktop.Notifications. The texts are sent as
// given, so callers clean and escape them first. Any thread. nullopt on success, else the reason.
std::optional<std::string> notify(const std::string& title, const std::string& body);

// How the desktop blinks a text cursor, as GTK's settings say (the desktop sets them): whether it
// blinks at all, and after how many seconds without a key it stops; GTK's own defaults where no
// display gives settings. Main thread.
struct CursorBlink {
    bool blinks = true;
    int timeout_s = 10;
};
CursorBlink cursor_blink();

// Keeps the carets of the window's text fields lit and still (`still` true), or gives them the
// desktop's blink again (false; a new document starts so). For a page whose focused field shows no
// caret of its own, as a terminal's hidden input: the web view blinks its caret all the time a field
// has the keyboard, and every blink costs the page a rendering update. cursor_blink() still answers
// the desktop's blink meanwhile. Main thread.
void keep_carets_still(bool still);

// How a confirmation dialog ended.
enum class ConfirmAnswer {
    declined,      // closed in any way but by the action button ("Cancel", Escape, the window going)
    accepted,      // the action button
    does_not_fit,  // never shown: even with its narrowest lines it is larger than the screen
};

// A native message dialog with an action button and "Cancel", attached to no window, its texts
// wrapped to its width (inside a word too long for a line), centred on the screen and titled with
// `title`. It opens with the keyboard on "Cancel", so that Tab, Enter and Escape answer it. `done`
// runs on the main thread, once; a dialog too large for the screen is not shown, and `done` gets
// does_not_fit at once. Main thread.
void confirm_dialog(const std::string& title, const std::string& message, const std::string& action_label,
                    std::function<void(ConfirmAnswer)> done);

}  // namespace shell
