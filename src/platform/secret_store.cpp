// The Secret Service through libsecret. libsecret's own blocking calls wait without a limit (an
// unlock prompt nobody answers would hold a thread of the pool for ever), so each call here is its
// asynchronous form run on a main context of the calling thread's own, as those blocking calls do,
// with a deadline that cancels it.
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <shell/glib_ptr.hpp>

#include "base/text.hpp"

namespace vidovo {

namespace {

using Clock = std::chrono::steady_clock;
namespace glib = shell::glib;

// How long a cancelled call may take to report that it ended; past this it is left behind.
constexpr std::chrono::milliseconds cancel_grace{2000};
// Keyring texts are the keyring's, not ours: kept, but cleaned and bounded before they are shown.
constexpr std::size_t detail_chars = 300;

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "dir.ud.idovez.Secret";
        // Items are ours by their attributes alone: one that another program stored under our names
        // is found (and so never silently replaced by a new secret beside it).
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// The attributes of one entry; the table borrows the texts, which outlive it.
struct Attributes {
    explicit Attributes(const std::string& account)
        : account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table_); }
    GHashTable* get() const { return table_; }

private:
    std::string service_{secret_service_name};
    std::string account_;
    GHashTable* table_;
};

// Where a call's callback leaves its result. Shared with the callback, so a call left behind after
// its grace period writes into memory that still exists.
struct Pending {
    GAsyncResult* result = nullptr;
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (result) g_object_unref(result);
    }
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Pending>> slot(static_cast<std::shared_ptr<Pending>*>(data));
    (*slot)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean wake_only(gpointer) { return G_SOURCE_REMOVE; }

struct Finished {
    std::shared_ptr<Pending> pending;
    bool timed_out = false;  // cancelled by the deadline (the result, if any, says "cancelled")
};

// Starts a call with (cancellable, callback, data) and runs this thread's own context until it
// reported, cancelling it at `limit`.
template <class Start>
Finished run_bounded(Start start, std::chrono::milliseconds limit) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto pending = std::make_shared<Pending>();
    glib::Object<GCancellable> cancellable(g_cancellable_new());
    start(cancellable.get(), on_done, new std::shared_ptr<Pending>(pending));

    const auto deadline = Clock::now() + limit;
    bool cancelled = false;
    while (!pending->result) {
        const auto now = Clock::now();
        if (!cancelled && now >= deadline) {
            g_cancellable_cancel(cancellable.get());
            cancelled = true;
        }
        const auto until = cancelled ? deadline + cancel_grace : deadline;
        if (cancelled && now >= until) break;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(wait, 1, 60000)));
        g_source_set_callback(timer, wake_only, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return {pending, cancelled};
}

bool is_no_access(const GError* error) {
    if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
    // No session bus, nobody owning the Secret Service name, a dismissed prompt: the keyring is
    // out of reach rather than broken.
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return true;
            default:
                return false;
        }
    }
    return false;
}

// A GLib failure of the keyring as the store's error; frees `error`.
Error from_glib(GError* raw, const Finished& finished, std::chrono::milliseconds limit) {
    glib::ErrorPtr error(raw);
    if (finished.timed_out || !error) {
        const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
        return keyring_error(KeyringFailure::no_access,
                             "no answer within " + std::to_string(seconds) + " s");
    }
    g_dbus_error_strip_remote_error(error.get());
    const auto kind = is_no_access(error.get()) ? KeyringFailure::no_access : KeyringFailure::platform;
    return keyring_error(kind, error->message ? error->message : "");
}

}  // namespace

Error keyring_error(KeyringFailure failure, std::string_view detail) {
    std::string text = sanitize_display_name(detail, detail_chars);
    if (text.empty()) text = "unknown error";
    switch (failure) {
        case KeyringFailure::platform:
            return make_error("keychain", "Platform secure storage failure: " + text + "." + std::string(keyring_hint));
        case KeyringFailure::no_access:
            return make_error("keychain",
                              "Couldn't access platform secure storage: " + text + "." + std::string(keyring_hint));
        case KeyringFailure::not_utf8:
            break;
    }
    return make_error("keychain", "Data is not UTF-8 encoded.");
}

bool probe_keychain(SecretStore& store) {
    auto read = store.read("probe");
    if (!read) return false;
    if (read->has_value()) std::fill((*read)->begin(), (*read)->end(), '\0');  // dropped unread
    return true;
}

Result<std::optional<std::string>> LinuxSecretStore::read(const std::string& account) {
    Attributes attributes(account);
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_lookupv(schema(), attributes.get(), cancellable, done, data);
        },
        limit_);
    if (!finished.pending->result) return from_glib(nullptr, finished, limit_);
    GError* error = nullptr;
    // The binary form: the text form answers "nothing" for a secret that is not text, which would
    // read as no entry and get a stored key replaced.
    SecretValue* value = secret_password_lookup_binary_finish(finished.pending->result, &error);
    if (error) return from_glib(error, finished, limit_);
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> text;
    if (bytes && is_valid_utf8(std::string_view(bytes, length))) text.emplace(bytes, length);
    secret_value_unref(value);  // libsecret wipes its own copy
    if (!text) return keyring_error(KeyringFailure::not_utf8);
    return text;
}

Status LinuxSecretStore::write(const std::string& account, const std::string& secret) {
    Attributes attributes(account);
    const std::string label = "RI Vidovo (" + account + ")";
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_storev(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.c_str(), cancellable, done, data);
        },
        limit_);
    if (!finished.pending->result) return from_glib(nullptr, finished, limit_);
    GError* error = nullptr;
    if (!secret_password_store_finish(finished.pending->result, &error)) return from_glib(error, finished, limit_);
    return success();
}

Status LinuxSecretStore::remove(const std::string& account) {
    Attributes attributes(account);
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_clearv(schema(), attributes.get(), cancellable, done, data);
        },
        limit_);
    if (!finished.pending->result) return from_glib(nullptr, finished, limit_);
    GError* error = nullptr;
    // FALSE without an error: there was nothing to delete, which is what was wanted.
    secret_password_clear_finish(finished.pending->result, &error);
    if (error) return from_glib(error, finished, limit_);
    return success();
}

}  // namespace vidovo
