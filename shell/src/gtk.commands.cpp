// The shell's own commands: application version, events, window, notifications, opener.
#include <algorithm>

#include "guard.hpp"
#include "impl.hpp"
#include "shell/describe.hpp"
#include "shell/detail/glob.hpp"

namespace shell::impl {

namespace {

// ---- reading arguments -----------------------------------------------------------------------

std::string short_name(const std::string& command) {
    // Only the first bar splits the command: "plugin:opener|open_url" gives "open_url", and a
    // command without a bar comes back whole.
    auto bar = command.find('|');
    return bar == std::string::npos ? command : command.substr(bar + 1);
}

// Rejects `call` with the argument error for `key` and answers false, so readers chain with `&&`.
bool bad_arg(const Invoke& call, const std::string& key, const std::string& reason) {
    // For key `url` of "plugin:opener|open_url" the page reads: invalid args `url` for command
    // `open_url`: missing required key url. The rejection is the call's answer, so a caller that
    // gets false must return without answering again.
    call.resolver->reject("invalid args `" + key + "` for command `" + short_name(call.command) + "`: " + reason);
    return false;
}

// The pointer leads into `call.args`, so it must not outlive the call. Null means the key is
// absent; a key present with a JSON null gives a non-null pointer, which callers have to test for
// themselves.
const json* find_arg(const Invoke& call, const char* key) {
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

// `out` is written only on success. On false the call has already been rejected. An empty string
// passes, while a JSON null counts as a wrong type, not as a missing key.
bool read_string(const Invoke& call, const char* key, std::string& out) {
    const json* v = find_arg(call, key);
    if (!v) return bad_arg(call, key, std::string("missing required key ") + key);
    if (!v->is_string()) return bad_arg(call, key, invalid_type(*v, "a string"));
    out = v->get<std::string>();
    return true;
}

bool read_u64(const Invoke& call, const char* key, std::uint64_t& out) {
    const json* v = find_arg(call, key);
    if (!v) return bad_arg(call, key, std::string("missing required key ") + key);
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers. A parsed 7 is stored as unsigned and passes; -1 falls to the next test and is an
    // invalid value; 1.5 or "7" ends as an invalid type.
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return true;
    }
    if (v->is_number_integer()) return bad_arg(call, key, invalid_value(*v, "u64"));
    return bad_arg(call, key, invalid_type(*v, "u64"));
}

// Event names the page may use; anything else could not be a name we emit.
bool valid_event_name(const std::string& name) {
    // all_of is true for an empty range, so the empty name needs its own test. The ASCII check
    // ignores the locale and fails the bytes of any non-ASCII letter: "tray:item/open-1" passes,
    // "a b" and "a.b" do not.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// The window a window command acts on: the one named by `label`, else the caller's.
Window* target_window(AppImpl& app, Window& caller, const Invoke& call) {
    const json* label = find_arg(call, "label");
    // A label that is absent or not a string means the caller's own window. A string that names no
    // window is an error: the call is rejected here and null tells the caller to stop.
    if (!label || !label->is_string()) return &caller;
    Window* w = app.window(label->get<std::string>());
    if (!w) call.resolver->reject("window not found");
    return w;
}

// ---- theme -----------------------------------------------------------------------------------

// The system's own preference, taken before we first change it, so "follow the system" can return to it.
std::optional<bool> g_system_prefers_dark;

void set_prefer_dark(std::optional<bool> dark) {
    GtkSettings* settings = gtk_settings_get_default();
    // GTK has no default settings without a default screen. Nothing is changed then, and set_theme
    // still resolves the call.
    if (!settings) return;
    // Only the first call reads the property, since later ones would read back the value written
    // below. On a dark system, "light" writes FALSE, and a later call with no value writes the
    // remembered TRUE again.
    if (!g_system_prefers_dark) {
        gboolean current = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
        g_system_prefers_dark = current != FALSE;
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark.value_or(*g_system_prefers_dark) ? TRUE : FALSE,
                 nullptr);
}

void set_theme(const Invoke& call) {
    const json* value = find_arg(call, "value");
    std::optional<bool> dark;
    // A missing `value` and a null one both leave `dark` empty, which stands for following the
    // system. A bad value is rejected before the setting is touched.
    if (value && !value->is_null()) {
        if (!value->is_string()) {
            bad_arg(call, "value", invalid_type(*value, "`light` or `dark`"));
            return;
        }
        // get_ref throws on any other JSON type, so the string test above must stay ahead of it.
        // The reference points into the call's arguments.
        const auto& theme = value->get_ref<const std::string&>();
        if (theme != "light" && theme != "dark") {
            bad_arg(call, "value", "unknown variant `" + theme + "`, expected `light` or `dark`");
            return;
        }
        dark = theme == "dark";
    }
    set_prefer_dark(dark);
    call.resolver->resolve(nullptr);
}

// ---- notifications ---------------------------------------------------------------------------

struct NotifyJob {
    // The job holds its own texts and its own ResolverPtr because the worker may run after the
    // command handler has returned and its `call` is gone.
    std::string title, body;
    ResolverPtr resolver;
};

// The notification server is a D-Bus round trip: it runs on GLib's worker pool, not on the main thread.
void notify_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    guarded("notification", [&] {
        // The job belongs to the task, which deletes it through the destroy function given in
        // send_notification, so it is not freed here. The resolver is answered from this worker
        // thread.
        auto* job = static_cast<NotifyJob*>(data);
        if (auto error = shell::notify(job->title, job->body))
            job->resolver->reject(*error);
        else
            job->resolver->resolve(nullptr);
    });
    // The task was made without a callback, so nobody waits for this value. It only completes the
    // task; the page hears the outcome through the resolver.
    g_task_return_boolean(task, TRUE);
}

void send_notification(const AppConfig& config, const Invoke& call) {
    const json* options = find_arg(call, "options");
    if (!options || !options->is_object()) {
        bad_arg(call, "options", options ? invalid_type(*options, "a map") : "missing required key options");
        return;
    }
    // A title or body that is missing or not a string becomes an empty text instead of an error;
    // only `options` itself must be an object.
    auto text = [&](const char* key) {
        auto it = options->find(key);
        return it != options->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The application's function decides the final texts, so without one there is nothing to show
    // and the call is rejected before a task is made.
    if (!config.notification_text) {
        call.resolver->reject("notifications are not set up");
        return;
    }
    // The function runs here, on the calling thread; the worker gets only the finished texts and
    // never touches the config.
    auto [title, body] = config.notification_text(text("title"), text("body"));
    // g_task_run_in_thread takes its own reference, so dropping this one at the end of the scope
    // does not end the task early.
    auto task = glib::adopt(g_task_new(nullptr, nullptr, nullptr, nullptr));
    g_task_set_task_data(task.get(), new NotifyJob{std::move(title), std::move(body), call.resolver},
                         [](gpointer p) { delete static_cast<NotifyJob*>(p); });
    g_task_run_in_thread(task.get(), notify_in_thread);
}

// False means the name is unknown and the resolver was left alone. True means the call is taken,
// though for `notify` the answer may come later, from the worker.
bool notification_command(const AppConfig& config, const std::string& name, const Invoke& call) {
    if (name == "notify") send_notification(config, call);
    // Linux has no per-application notification permission: it is always granted.
    else if (name == "is_permission_granted")
        call.resolver->resolve(true);
    else if (name == "request_permission" || name == "permission_state" || name == "check_permissions")
        call.resolver->resolve("granted");
    else if (name == "get_active" || name == "get_pending" || name == "list_channels")
        call.resolver->resolve(json::array());
    else if (name == "batch" || name == "cancel" || name == "create_channel" || name == "delete_channel" ||
             name == "register_action_types" || name == "register_listener" || name == "remove_active" ||
             name == "remove_listener" || name == "show")
        call.resolver->resolve(nullptr);
    else
        return false;
    return true;
}

// ---- opener ----------------------------------------------------------------------------------

struct OpenJob {
    // As with NotifyJob, the worker needs its own copies, since the call's arguments may be gone
    // by the time it runs.
    std::string url;
    ResolverPtr resolver;
};

// Finding the handler reads the desktop's files: on GLib's worker pool, not on the main thread.
void open_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    guarded("opening a URL", [&] {
        auto* job = static_cast<OpenJob*>(data);
        GError* error = nullptr;
        if (launch_default_for_uri(job->url, &error))
            job->resolver->resolve(nullptr);
        else
            job->resolver->reject(glib::take_message(error));
    });
    g_task_return_boolean(task, TRUE);
}

void open_url(const Invoke& call, const json& scope) {
    std::string url;
    if (!read_string(call, "url", url)) return;
    // The scope is checked on the very string that the job will launch, and before a task exists,
    // so a refused URL gets no further than this line.
    if (!detail::scope_allows_url(scope, url)) return call.resolver->reject("Not allowed to open url " + url);
    auto task = glib::adopt(g_task_new(nullptr, nullptr, nullptr, nullptr));
    g_task_set_task_data(task.get(), new OpenJob{std::move(url), call.resolver},
                         [](gpointer p) { delete static_cast<OpenJob*>(p); });
    g_task_run_in_thread(task.get(), open_in_thread);
}

}  // namespace

// True means the command was taken: its resolver has been answered or a worker will answer it.
// False means it is not one of these commands, and the resolver is still unanswered for the caller
// to use.
bool handle_builtin(AppImpl& app, Window& window, const Invoke& call, const json& scope) {
    const std::string& cmd = call.command;
    const ResolverPtr& r = call.resolver;
    auto bar = cmd.find('|');
    if (bar == std::string::npos) return false;
    // "plugin:window|set_focus" becomes plugin "plugin:window" and name "set_focus".
    std::string plugin = cmd.substr(0, bar), name = cmd.substr(bar + 1);

    if (plugin == "plugin:app" && name == "version") {
        r->resolve(app.config().version);
    } else if (plugin == "plugin:event" && name == "listen") {
        std::string event;
        // A failed read has already rejected the call, so the command counts as handled: returning
        // false here would offer an answered call to the caller.
        if (!read_string(call, "event", event)) return true;
        if (!valid_event_name(event)) {
            bad_arg(call, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
            return true;
        }
        r->resolve(window.listen(std::move(event)));
    } else if (plugin == "plugin:event" && name == "unlisten") {
        std::uint64_t id = 0;
        if (!read_u64(call, "eventId", id)) return true;
        window.unlisten(id);
        r->resolve(nullptr);
    } else if (plugin == "plugin:window") {
        // The theme is one setting for the whole process, so this command is taken before a target
        // window is looked up and ignores `label`.
        if (name == "set_theme") {
            set_theme(call);
            return true;
        }
        static constexpr const char* window_commands[] = {"start_dragging", "show", "set_focus", "unminimize"};
        // The name is checked before target_window, which may reject the call. In the other order
        // an unknown command with a bad label would be answered and still return false.
        if (std::find(std::begin(window_commands), std::end(window_commands), name) == std::end(window_commands))
            return false;
        Window* w = target_window(app, window, call);
        if (!w) return true;
        // The last branch takes whatever the list lets through, so a name added to the list needs
        // its own branch here or it will unminimize the window.
        if (name == "start_dragging")
            w->start_dragging();
        else if (name == "show")
            w->show();
        else if (name == "set_focus")
            w->focus();
        else
            w->unminimize();
        r->resolve(nullptr);
    } else if (plugin == "plugin:notification") {
        return notification_command(app.config(), name, call);
    } else if (plugin == "plugin:opener" && name == "open_url") {
        open_url(call, scope);
    } else {
        return false;
    }
    return true;
}

}  // namespace shell::impl
