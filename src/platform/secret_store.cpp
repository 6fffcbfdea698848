// The Secret Service through libsecret. libsecret's own blocking calls wait without a limit (an
// unlock prompt nobody answers, or a keyring that never replies, would hold the thread for ever), so
// each step here is its asynchronous form run on a main context of the call's own, as those
// blocking calls do, with a deadline that cancels it. Unlocking is done here rather than inside
// libsecret, so that the keyring's answer and the person's answer to its prompt are told apart.
#include "platform/secret_store.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <libsecret/secret.h>
#include <shell/glib_ptr.hpp>

#include "base/text.hpp"

namespace vidovo {

namespace {

using Clock = std::chrono::steady_clock;
namespace glib = shell::glib;

// How long a cancelled call may take to report that it ended; past this it is left behind.
constexpr std::chrono::milliseconds cancel_grace{1000};
// The keyring's own texts, cleaned, are cut to this length wherever they are shown.
constexpr std::size_t detail_chars = 300;
// Added to the description of every failure in which the keyring did not answer or refused access.
constexpr std::string_view keyring_hint = " The desktop keyring did not answer (is it locked?).";

constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";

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

// Runs the thread's default main context until `done()` holds or `until` passed; true when it held.
template <class Done>
bool iterate_until(Done done, Clock::time_point until) {
    GMainContext* context = g_main_context_get_thread_default();
    while (!done()) {
        const auto now = Clock::now();
        if (now >= until) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        GSource* timer = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(wait, 1, 60000)));
        g_source_set_callback(timer, wake_only, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return true;
}

struct Finished {
    std::shared_ptr<Pending> pending;
    bool timed_out = false;  // cancelled by the deadline (the result, if any, says "cancelled")
};

// Starts a call with (cancellable, callback, data) and runs the call's context until it reported,
// cancelling it at `deadline`.
template <class Start>
Finished run_until(Start start, Clock::time_point deadline) {
    auto pending = std::make_shared<Pending>();
    glib::Object<GCancellable> cancellable(g_cancellable_new());
    start(cancellable.get(), on_done, new std::shared_ptr<Pending>(pending));
    const auto reported = [&pending] { return pending->result != nullptr; };
    if (iterate_until(reported, deadline)) return {pending, false};
    g_cancellable_cancel(cancellable.get());
    iterate_until(reported, deadline + cancel_grace);
    return {pending, true};
}

template <class Start>
Finished run_bounded(Start start, std::chrono::milliseconds limit) {
    return run_until(std::move(start), Clock::now() + limit);
}

bool is_no_access(const GError* error) {
    if (error->domain == SECRET_ERROR) return error->code == SECRET_ERROR_IS_LOCKED;
    // No session bus, nobody owning the Secret Service name: the keyring is out of reach rather than
    // broken.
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

// The keyring's error as it came, with its D-Bus name, domain and code, for whoever looks into a
// failure; the person reads its text alone.
void log_keyring_text(const GError* error) {
    const std::string text = sanitize_display_name(error->message ? error->message : "", detail_chars);
    std::fprintf(stderr, "keyring: %s (%s %d)\n", text.c_str(), g_quark_to_string(error->domain), error->code);
    std::fflush(stderr);
}

// A GLib failure of the keyring as the store's error; frees `error`.
Error from_glib(GError* raw, const Finished& finished, std::chrono::milliseconds limit) {
    glib::ErrorPtr error(raw);
    if (finished.timed_out || !error)
        return keyring_error(KeyringFailure::no_access, "no answer within " + seconds_of(limit) + " s");
    log_keyring_text(error.get());
    g_dbus_error_strip_remote_error(error.get());
    return keyring_error(is_no_access(error.get()) ? KeyringFailure::no_access : KeyringFailure::platform,
                         error->message ? error->message : "");
}

// The D-Bus path of one of the keyring's objects (a collection or an item).
const char* path_of(gpointer proxy) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy)); }

// A prompt's end, as its Completed signal tells it. Shared with the subscription, which GDBus may
// let go of only after the call ended.
struct PromptEnd {
    bool completed = false;
    bool dismissed = false;
    bool unanswered = false;  // nobody answered in time, and the prompt was dismissed
    bool released = false;    // GDBus let go of the subscription
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
    auto& end = **static_cast<std::shared_ptr<PromptEnd>*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    g_variant_get_child(parameters, 0, "b", &dismissed);
    end.completed = true;
    end.dismissed = dismissed;
}

void drop_prompt_end(gpointer data) {
    std::unique_ptr<std::shared_ptr<PromptEnd>> held(static_cast<std::shared_ptr<PromptEnd>*>(data));
    (*held)->released = true;
}

// Counts a prompt as open for as long as it lives.
class OpenPrompt {
public:
    explicit OpenPrompt(std::atomic<int>& open) : open_(open) { ++open_; }
    OpenPrompt(const OpenPrompt&) = delete;
    OpenPrompt& operator=(const OpenPrompt&) = delete;
    ~OpenPrompt() { --open_; }

private:
    std::atomic<int>& open_;
};

}  // namespace

// One call of the store: its own main context, pushed on the lane's thread for the call's steps
// (so that the keyring's signals reach it), and the limits.
class LinuxSecretStore::Call {
public:
    Call(std::chrono::milliseconds limit, std::chrono::milliseconds unlock_limit, std::atomic<int>& prompts_open)
        : limit_(limit), unlock_limit_(unlock_limit), prompts_open_(prompts_open), context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        // What the call's objects left to do on the way out (GDBus letting go of their signals) is
        // done now: the context is not run again.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {}
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // The keyring's service, as a service object of this call's own (made on this call's context)
    // over the process's one session-bus connection, which GDBus shares. Not libsecret's shared
    // service object: that follows the keyring's bus name only through the main context it was made
    // on, which is gone after its call, so a keyring that restarted would never be reached again.
    Result<glib::Object<SecretService>> service() {
        return step(
            [](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, done, data);
            },
            [](GAsyncResult* result, GError** error) {
                return glib::Object<SecretService>(secret_service_open_finish(result, error));
            });
    }

    // The first item under `attributes` in any collection, locked or not; null when there is none.
    // Not libsecret's lookup: it leaves out an item whose unlock was refused or not possible and
    // answers "none", which would read as no entry.
    Result<glib::Object<SecretItem>> find(SecretService* service, GHashTable* attributes) {
        return step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_service_search(service, schema(), attributes, SECRET_SEARCH_ALL, cancellable, done, data);
            },
            [&](GAsyncResult* result, GError** error) {
                GList* items = secret_service_search_finish(service, result, error);
                glib::Object<SecretItem> item;
                if (items) item = glib::Object<SecretItem>(SECRET_ITEM(g_object_ref(items->data)));
                g_list_free_full(items, g_object_unref);
                return item;
            });
    }

    // The first item under `attributes`, unlocked (the keyring may ask the person for that), or null
    // when the keyring holds none; an item that stays locked is a failure.
    Result<glib::Object<SecretItem>> find_unlocked(SecretService* service, GHashTable* attributes) {
        auto found = find(service, attributes);
        if (!found || !*found || !secret_item_get_locked(found->get())) return found;
        if (auto unlocked = unlock(service, path_of(found->get())); !unlocked) return unlocked.error();
        return found;
    }

    // Asks the keyring to unlock the object at `path`. When it wants the person to answer a prompt
    // first, the prompt is shown and awaited for the unlock limit; past it the prompt is dismissed.
    Status unlock(SecretService* service, const char* path) {
        auto reply = call_service(service, "Unlock", g_variant_new("(@ao)", g_variant_new_objv(&path, 1)), "(aoo)");
        if (!reply) return reply.error();
        glib::Variant unlocked(g_variant_get_child_value(reply->get(), 0));
        if (g_variant_n_children(unlocked.get()) > 0) return success();
        const std::string prompt = object_path_at(reply->get(), 1);
        if (prompt == "/") return keyring_error(KeyringFailure::no_access, "the keyring did not unlock the item");
        return answer_prompt(service, prompt, "the unlock prompt");
    }

    // The keyring's default collection, or null when it has none.
    Result<glib::Object<SecretCollection>> default_collection(SecretService* service) {
        return step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_collection_for_alias(service, "default", SECRET_COLLECTION_NONE, cancellable, done, data);
            },
            [](GAsyncResult* result, GError** error) {
                return glib::Object<SecretCollection>(secret_collection_for_alias_finish(result, error));
            });
    }

    // A keyring without a default collection is asked to make one, as libsecret does when it stores
    // into the default collection: the keyring asks the person for the new keyring's password.
    Result<glib::Object<SecretCollection>> make_default_collection(SecretService* service) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Default keyring"));
        auto reply =
            call_service(service, "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"), "(oo)");
        if (!reply) return reply.error();
        if (const std::string prompt = object_path_at(reply->get(), 1); prompt != "/")
            if (auto made = answer_prompt(service, prompt, "the prompt to make a default keyring"); !made)
                return made.error();
        auto collection = default_collection(service);
        if (collection && !*collection)
            return keyring_error(KeyringFailure::platform, "there is no default keyring to keep the item in");
        return collection;
    }

    // Stores `secret` under `attributes` in the default collection, replacing any earlier one.
    Status store(SecretService* service, GHashTable* attributes, const std::string& label, const std::string& secret) {
        auto collection = default_collection(service);
        if (collection && !*collection) collection = make_default_collection(service);
        if (!collection) return collection.error();
        if (secret_collection_get_locked(collection->get()))
            if (auto unlocked = unlock(service, path_of(collection->get())); !unlocked) return unlocked;

        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        auto created = step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_create(collection->get(), schema(), attributes, label.c_str(), value,
                                   SECRET_ITEM_CREATE_REPLACE, cancellable, done, data);
            },
            [](GAsyncResult* result, GError** error) {
                return glib::Object<SecretItem>(secret_item_create_finish(result, error));
            });
        secret_value_unref(value);  // libsecret wipes its own copy
        if (!created) return created.error();
        return success();
    }

    // The text of an unlocked item.
    Result<std::optional<std::string>> load(SecretItem* item) {
        auto loaded = step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                secret_item_load_secret(item, cancellable, done, data);
            },
            [&](GAsyncResult* result, GError** error) { return secret_item_load_secret_finish(item, result, error); });
        if (!loaded) return loaded.error();
        // The bytes as stored: a secret that is not text must not read as no entry, or a stored key
        // would be replaced.
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return keyring_error(KeyringFailure::no_access, "the item was locked again before it was read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> text;
        if (bytes && is_valid_utf8(std::string_view(bytes, length))) text.emplace(bytes, length);
        secret_value_unref(value);  // libsecret wipes its own copy
        if (!text) return keyring_error(KeyringFailure::not_utf8);
        return text;
    }

    Status remove(SecretItem* item) {
        auto deleted =
            step([&](GCancellable* cancellable, GAsyncReadyCallback done,
                     gpointer data) { secret_item_delete(item, cancellable, done, data); },
                 [&](GAsyncResult* result, GError** error) { return secret_item_delete_finish(item, result, error); });
        if (!deleted) return deleted.error();
        return success();
    }

private:
    // One asynchronous step of the keyring: started with (cancellable, callback, data) and run under
    // the call's limit, then its result handed to `finish` (result, &error); answers what `finish`
    // answers. A step that did not report in time, or whose finish set an error (GLib's set one
    // exactly when they fail), fails with the store's error.
    template <class Start, class Finish>
    auto step(Start start, Finish finish) -> Result<decltype(finish(nullptr, nullptr))> {
        auto ran = run_bounded(std::move(start), limit_);
        if (!ran.pending->result) return from_glib(nullptr, ran, limit_);
        GError* error = nullptr;
        auto answer = finish(ran.pending->result, &error);
        if (error) return from_glib(error, ran, limit_);
        return answer;
    }

    // Calls `method` of the keyring's service with `parameters` (floating, taken) and answers its reply
    // of type `reply_type`.
    Result<glib::Variant> call_service(SecretService* service, const char* method, GVariant* parameters,
                                       const char* reply_type) {
        auto reply = step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_dbus_proxy_call(G_DBUS_PROXY(service), method, parameters, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
                                  cancellable, done, data);
            },
            [&](GAsyncResult* result, GError** error) {
                return glib::Variant(g_dbus_proxy_call_finish(G_DBUS_PROXY(service), result, error));
            });
        if (!reply) return reply;
        if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE(reply_type)))
            return keyring_error(KeyringFailure::platform, std::string("the keyring answered ") + method + " with " +
                                                               g_variant_get_type_string(reply->get()));
        return reply;
    }

    static std::string object_path_at(GVariant* reply, gsize index) {
        const gchar* path = nullptr;
        g_variant_get_child(reply, index, "&o", &path);
        return path ? path : "/";
    }

    // Shows the keyring's prompt at `path` (`what` names it for the person) and waits for the
    // person's answer: a failure when they dismiss it (or it could not be shown), or when nobody
    // answered within the unlock limit. Its Completed signal is listened for before the prompt is
    // asked to show, so that an answer cannot be missed.
    Status answer_prompt(SecretService* service, const std::string& path, std::string_view what) {
        GDBusProxy* proxy = G_DBUS_PROXY(service);
        GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
        glib::Owned<gchar> owner(g_dbus_proxy_get_name_owner(proxy));
        auto end = std::make_shared<PromptEnd>();
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, owner ? owner.get() : g_dbus_proxy_get_name(proxy), prompt_interface, "Completed", path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, new std::shared_ptr<PromptEnd>(end),
            drop_prompt_end);
        Status answered = await_prompt(connection, g_dbus_proxy_get_name(proxy), path, *end);
        if (answered && end->unanswered)
            answered = keyring_error(KeyringFailure::no_access, std::string(what) + " was not answered within " +
                                                                    seconds_of(unlock_limit_) + " s");
        else if (answered && end->dismissed)
            answered = keyring_error(KeyringFailure::no_access, std::string(what) + " was dismissed");
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        // GDBus lets go of the subscription on this call's context; run it until then, or it is lost.
        iterate_until([&end] { return end->released; }, Clock::now() + cancel_grace);
        return answered;
    }

    // The prompt shown and its end awaited; how it ended is left in `end`.
    Status await_prompt(GDBusConnection* connection, const char* name, const std::string& path, PromptEnd& end) {
        auto shown = step(
            [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                g_dbus_connection_call(connection, name, path.c_str(), prompt_interface, "Prompt",
                                       g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable,
                                       done, data);
            },
            [&](GAsyncResult* result, GError** error) {
                return glib::Variant(g_dbus_connection_call_finish(connection, result, error));
            });
        if (!shown) return shown.error();

        // The keyring answered; from here the wait is the person's.
        bool completed = false;
        {
            OpenPrompt open(prompts_open_);
            completed = iterate_until([&end] { return end.completed; }, Clock::now() + unlock_limit_);
        }
        if (!completed) {
            end.unanswered = true;
            // Nobody answered: the prompt goes, rather than waiting on the screen for a call that ended.
            // No answer is awaited, but the call is written out first: the shared connection goes once
            // nothing holds it, and this call's service object may be the last that does.
            g_dbus_connection_call(connection, name, path.c_str(), prompt_interface, "Dismiss", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
            run_bounded([&](GCancellable* cancellable, GAsyncReadyCallback done,
                            gpointer data) { g_dbus_connection_flush(connection, cancellable, done, data); },
                        limit_);
        }
        return success();
    }

    std::chrono::milliseconds limit_;
    std::chrono::milliseconds unlock_limit_;
    std::atomic<int>& prompts_open_;
    GMainContext* context_;
};

Error keyring_error(KeyringFailure failure, std::string_view system_text) {
    std::string text = sanitize_display_name(system_text, detail_chars);
    // The description adds its own full stop.
    while (!text.empty() && text.back() == '.') text.pop_back();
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
    Call call(limit_, unlock_limit_, prompts_open_);
    auto service = call.service();
    if (!service) return service.error();
    auto item = call.find_unlocked(service->get(), attributes.get());
    if (!item) return item.error();
    if (!*item) return std::optional<std::string>();  // the keyring answered: no such entry
    return call.load(item->get());
}

Status LinuxSecretStore::write(const std::string& account, const std::string& secret) {
    Attributes attributes(account);
    Call call(limit_, unlock_limit_, prompts_open_);
    auto service = call.service();
    if (!service) return service.error();
    return call.store(service->get(), attributes.get(), "RI Vidovo (" + account + ")", secret);
}

Status LinuxSecretStore::remove(const std::string& account) {
    Attributes attributes(account);
    Call call(limit_, unlock_limit_, prompts_open_);
    auto service = call.service();
    if (!service) return service.error();
    // Every matching entry goes, as with any other client's clear; a locked one is unlocked first,
    // never skipped as if it were not there.
    for (;;) {
        auto item = call.find_unlocked(service->get(), attributes.get());
        if (!item) return item.error();
        if (!*item) return success();
        if (auto removed = call.remove(item->get()); !removed) return removed;
    }
}

}  // namespace vidovo
