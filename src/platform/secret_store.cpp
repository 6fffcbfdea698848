// The Secret Service through libsecret. libsecret's own blocking calls wait without a limit (an
// unlock prompt nobody answers, or a keyring that never replies, would hold the thread for ever), so
// each step here is its asynchronous form run on a main context of the calling thread's own, as
// those blocking calls do, with a deadline that cancels it.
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
constexpr std::chrono::milliseconds cancel_grace{1000};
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
Finished run_until(Start start, Clock::time_point deadline) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto pending = std::make_shared<Pending>();
    glib::Object<GCancellable> cancellable(g_cancellable_new());
    start(cancellable.get(), on_done, new std::shared_ptr<Pending>(pending));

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

template <class Start>
Finished run_bounded(Start start, std::chrono::milliseconds limit) {
    return run_until(std::move(start), Clock::now() + limit);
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

std::string seconds_of(std::chrono::milliseconds limit) {
    return std::to_string(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
}

// A GLib failure of the keyring as the store's error; frees `error`.
Error from_glib(GError* raw, const Finished& finished, std::chrono::milliseconds limit) {
    glib::ErrorPtr error(raw);
    if (finished.timed_out || !error) return keyring_error(KeyringFailure::no_answer, seconds_of(limit));
    g_dbus_error_strip_remote_error(error.get());
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return keyring_error(KeyringFailure::locked);
    const auto kind = is_no_access(error.get()) ? KeyringFailure::no_access : KeyringFailure::platform;
    return keyring_error(kind, error->message ? error->message : "");
}

// The items under `attributes` in every collection, locked or not, with the keyring's service.
struct Found {
    glib::Object<SecretService> service;
    glib::Object<SecretItem> item;  // the first match; null when the keyring holds none
};

Result<Found> find_item(GHashTable* attributes, Clock::time_point deadline, std::chrono::milliseconds limit) {
    auto got = run_until(
        [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_get(SECRET_SERVICE_NONE, cancellable, done, data);
        },
        deadline);
    if (!got.pending->result) return from_glib(nullptr, got, limit);
    GError* error = nullptr;
    Found found;
    found.service = glib::Object<SecretService>(secret_service_get_finish(got.pending->result, &error));
    if (error) return from_glib(error, got, limit);

    // Not libsecret's lookup: it leaves out an item whose unlock was refused or not possible and
    // answers "none", which would read as no entry.
    auto searched = run_until(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_search(found.service.get(), schema(), attributes, SECRET_SEARCH_ALL, cancellable, done,
                                  data);
        },
        deadline);
    if (!searched.pending->result) return from_glib(nullptr, searched, limit);
    GList* items = secret_service_search_finish(found.service.get(), searched.pending->result, &error);
    if (error) return from_glib(error, searched, limit);
    if (items) found.item = glib::Object<SecretItem>(SECRET_ITEM(g_object_ref(items->data)));
    g_list_free_full(items, g_object_unref);
    return found;
}

// Asks the keyring to unlock `item` (it prompts the person); a failure when it stays locked.
Status unlock_item(SecretService* service, SecretItem* item, std::chrono::milliseconds limit) {
    GList one{item, nullptr, nullptr};
    auto unlocked = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_unlock(service, &one, cancellable, done, data);
        },
        limit);
    if (!unlocked.pending->result) return keyring_error(KeyringFailure::locked);
    GError* error = nullptr;
    GList* done_list = nullptr;
    secret_service_unlock_finish(service, unlocked.pending->result, &done_list, &error);
    const bool opened = done_list != nullptr;
    g_list_free_full(done_list, g_object_unref);
    if (error) {
        glib::ErrorPtr owned(error);
        // A dismissed prompt, or no way to prompt at all: the entry is still there, locked.
        return keyring_error(KeyringFailure::locked);
    }
    if (!opened) return keyring_error(KeyringFailure::locked);
    return success();
}

// The first item under `attributes`, unlocked (the keyring may ask the person for that), or none
// when the keyring holds none; an item that stays locked is a failure.
Result<Found> find_unlocked_item(GHashTable* attributes, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds unlock_limit) {
    auto found = find_item(attributes, Clock::now() + limit, limit);
    if (!found || !found->item || !secret_item_get_locked(found->item.get())) return found;
    if (auto unlocked = unlock_item(found->service.get(), found->item.get(), unlock_limit); !unlocked)
        return unlocked.error();
    return found;
}

}  // namespace

Error keyring_error(KeyringFailure failure, std::string_view detail) {
    std::string text = sanitize_display_name(detail, detail_chars);
    while (!text.empty() && text.back() == '.') text.pop_back();
    const std::string said = text.empty() ? std::string() : " (it said: " + text + ")";
    switch (failure) {
        case KeyringFailure::platform:
            return make_error("keychain", "The desktop keyring could not do this" + said + ". Try again; if it keeps "
                                          "failing, restart your session's keyring.");
        case KeyringFailure::no_access:
            return make_error("keychain", "RI Vidovo could not reach the desktop keyring" + said +
                                              ". Check that a keyring (such as GNOME Keyring) runs in this session "
                                              "and is unlocked, then try again.");
        case KeyringFailure::no_answer:
            return make_error("keychain", "The desktop keyring did not answer within " +
                                              (text.empty() ? std::string("a few") : text) +
                                              " s. Check that it runs and is unlocked, then try again.");
        case KeyringFailure::locked:
            return make_error("keychain", "The desktop keyring is locked. Unlock it when it asks (or in your "
                                          "keyring's app), then try again.");
        case KeyringFailure::busy:
            return make_error("keychain", "The desktop keyring is still busy with an earlier request that it has not "
                                          "answered. Check that it runs and is unlocked, then try again.");
        case KeyringFailure::not_utf8:
            break;
    }
    return make_error("keychain", "The keyring entry does not hold text, so RI Vidovo left it as it is.");
}

bool probe_keychain(SecretStore& store) {
    auto read = store.read("probe");
    if (!read) return false;
    if (read->has_value()) std::fill((*read)->begin(), (*read)->end(), '\0');  // dropped unread
    return true;
}

Result<std::optional<std::string>> LinuxSecretStore::read(const std::string& account) {
    Attributes attributes(account);
    auto found = find_unlocked_item(attributes.get(), limit_, unlock_limit_);
    if (!found) return found.error();
    if (!found->item) return std::optional<std::string>();  // the keyring answered: no such entry
    SecretItem* item = found->item.get();
    auto loaded = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_item_load_secret(item, cancellable, done, data);
        },
        limit_);
    if (!loaded.pending->result) return from_glib(nullptr, loaded, limit_);
    GError* error = nullptr;
    if (!secret_item_load_secret_finish(item, loaded.pending->result, &error)) return from_glib(error, loaded, limit_);
    // The bytes as stored: a secret that is not text must not read as no entry, or a stored key
    // would be replaced.
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return keyring_error(KeyringFailure::locked);  // locked again between the steps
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
    // A locked default collection makes the keyring ask the person to unlock it: that wait is theirs.
    auto finished = run_bounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_storev(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.c_str(), cancellable, done, data);
        },
        unlock_limit_);
    if (!finished.pending->result) return from_glib(nullptr, finished, unlock_limit_);
    GError* error = nullptr;
    if (!secret_password_store_finish(finished.pending->result, &error))
        return from_glib(error, finished, unlock_limit_);
    return success();
}

Status LinuxSecretStore::remove(const std::string& account) {
    Attributes attributes(account);
    // Every matching entry goes, as with any other client's clear; a locked one is unlocked first,
    // never skipped as if it were not there.
    for (;;) {
        auto found = find_unlocked_item(attributes.get(), limit_, unlock_limit_);
        if (!found) return found.error();
        if (!found->item) return success();
        SecretItem* item = found->item.get();
        auto deleted = run_bounded(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_delete(item, cancellable, done, data);
            },
            limit_);
        if (!deleted.pending->result) return from_glib(nullptr, deleted, limit_);
        GError* error = nullptr;
        if (!secret_item_delete_finish(item, deleted.pending->result, &error)) return from_glib(error, deleted, limit_);
    }
}

}  // namespace vidovo
