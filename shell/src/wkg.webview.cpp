// The WebKit side of a window: the view, calls from the page and their answers, delivery to the page.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>

#include "guard.hpp"
#include "impl.hpp"
#include "shell/detail/compositing.hpp"
#include "shell/detail/message.hpp"
#include "shell/detail/post.hpp"

namespace shell::impl {

namespace {

// Hands each delivery of the batch, in order, to the page's delivery function. One failing
// handler does not keep the others from theirs.
constexpr const char* delivery_script = "if (window.__ZV_IPC__) window.__ZV_IPC__.deliverAll(n, batch);";
// One delivery alone (most often a call's answer) goes as the page's function's own arguments: a
// batch of one costs both processes an object more to convert and read, a sixth of the delivery's
// cost in each of them.
constexpr const char* single_delivery_script =
    "if (window.__ZV_IPC__) window.__ZV_IPC__.deliverOne(kind, target, index, payload, data);";

// WebKit passes a message to the page's process inline up to 4 KiB, and a larger one in shared
// memory, for which this process needs a descriptor. Without one, WebKit drops the message without
// a word ("Failed to create shared memory"), and its queue to the page then stalls behind it: so a
// batch that may be larger than that is handed over only while a few descriptors are free (for its
// shared memory and for whatever else opens one meanwhile), and otherwise waits in the outbox and is
// tried again a moment later. What goes inline needs none and goes at once.
constexpr std::size_t inline_bytes = 2048;
constexpr int descriptors_to_spare = 8;

// Whether this process can open `count` more descriptors now.
bool has_descriptors_to_spare(int count) {
    std::vector<int> taken;
    for (int i = 0; i < count; ++i) {
        const int fd = eventfd(0, EFD_CLOEXEC);  // a descriptor of its own: it needs no other open
        if (fd < 0) break;
        taken.push_back(fd);
    }
    for (const int fd : taken) close(fd);
    return static_cast<int>(taken.size()) == count;
}

using Clock = detail::Outbox::Clock;

// Hands `payload` (and `data`) to the page's delivery function, on the main thread, if the page that
// `page` and `generation` name is still the window's current one, by `deadline` when it has one. A
// held delivery may wait a moment for company.
void deliver_to(std::shared_ptr<PageToken> page, std::uint64_t generation, Delivery delivery, Hold hold = Hold::no,
                std::optional<Clock::time_point> deadline = std::nullopt) {
    post([page = std::move(page), generation, delivery = std::move(delivery), hold, deadline]() mutable {
        if (!page->current(generation)) return;  // the page that asked is gone
        AppImpl* app = running_app();
        Window* window = app ? app->window(page->label) : nullptr;
        if (window && window->page() == page) window->deliver(std::move(delivery), hold, deadline);
    });
}

// The calls that came in one message from the page, counted down as they are answered.
struct CallBatch {
    explicit CallBatch(std::size_t calls) : unanswered(calls) {}
    std::atomic<std::size_t> unanswered;
};

// The answers given on the main thread while the message that asked for them is still being handled
// (a synchronous command settles before the dispatcher returns): they go back in the message's own
// reply, one message to the page where the delivery script costs a run of the script and its own
// answer. Main thread only; `window` is set while the signal lasts.
struct ReplySlot {
    Window* window = nullptr;
    std::size_t bytes = 0;
    std::vector<std::pair<std::uint64_t, std::string>> answers;
};

// A call's answer goes to the page under the number the page gave the call: in the reply to its
// message when it is ready while the signal that brought the message lasts, otherwise the way
// channel messages and events do, through the page's delivery function. Nothing of the script
// message is kept past that signal: what is not answered by then WebKit answers itself when the
// signal returns. (A message's script context kept until the answer outlived WebKit's own use of
// it, which ends after ten idle seconds; the last release of such a context then tore down a
// JavaScriptCore VM from our drain of the main thread's queue, and at times crashed the process.)
class ResolverImpl final : public Resolver {
public:
    ResolverImpl(std::shared_ptr<PageToken> page, std::uint64_t generation, std::uint64_t call,
                 std::shared_ptr<CallBatch> batch, std::shared_ptr<ReplySlot> slot)
        : page_(std::move(page)),
          generation_(generation),
          call_(call),
          batch_(std::move(batch)),
          slot_(std::move(slot)),
          came_(Clock::now()) {}

    ~ResolverImpl() override {
        // A call dropped unanswered would leave the page's promise waiting forever.
        if (!settled_.load()) send(detail::reply_error("Command " + command_ + " ended without an answer"));
    }

    void set_command(std::string command) { command_ = std::move(command); }

    void resolve(Value value) override {
        if (!settled_.exchange(true)) send(detail::reply_value(value));
    }
    void reject(std::string error) override {
        if (!settled_.exchange(true)) send(detail::reply_error(error));
    }
    void set_time_limit(std::chrono::milliseconds limit) override {
        deadline_.store((came_ + limit).time_since_epoch().count());
    }

private:
    void send(std::string text) {
        // The answer waits for company only while other calls of its message still run.
        const bool others_run = batch_ && batch_->unanswered.fetch_sub(1) > 1;
        // The slot is only ever looked at on the main thread, where it is opened and closed.
        if (slot_ && on_main_thread() && slot_->window && slot_->window->may_reply_with(slot_->bytes + text.size())) {
            slot_->bytes += text.size();
            slot_->answers.emplace_back(call_, std::move(text));
            return;
        }
        const auto deadline = deadline_.load();
        deliver_to(
            page_, generation_, Delivery{DeliveryKind::reply, std::to_string(call_), 0, std::move(text), {}},
            others_run ? Hold::for_siblings : Hold::no,
            deadline == no_deadline ? std::nullopt : std::optional(Clock::time_point(Clock::duration(deadline))));
    }

    std::shared_ptr<PageToken> page_;
    std::uint64_t generation_;
    std::uint64_t call_;
    std::shared_ptr<CallBatch> batch_;  // null for a call that came alone
    std::shared_ptr<ReplySlot> slot_;
    std::atomic<bool> settled_{false};
    std::string command_ = "call";
    const Clock::time_point came_;
    // The end of the call's time limit, as a count of the clock's ticks.
    static constexpr Clock::rep no_deadline = Clock::duration::max().count();
    std::atomic<Clock::rep> deadline_{no_deadline};
};

// A channel's messages go to the page in the order they are numbered. One that cannot reach the page
// in time ends the channel (detail::Outbox).
class ChannelImpl final : public Channel, public detail::ChannelEnd, public std::enable_shared_from_this<ChannelImpl> {
public:
    ChannelImpl(std::shared_ptr<PageToken> page, std::uint64_t generation, std::uint64_t id)
        : page_(std::move(page)), generation_(generation), id_(id) {}

    std::uint64_t id() const override { return id_; }
    bool alive() const override { return !ended_.load() && page_->current(generation_); }

    void send(Value message) override {
        std::string payload = detail::json_text(message);
        queue(DeliveryKind::channel, std::move(payload), {});
    }

    void send_with_data(Value message, std::string data) override {
        // A text argument must be UTF-8 and ends at its first NUL; the JSON replaces and escapes those.
        if (!g_utf8_validate_len(data.data(), static_cast<gssize>(data.size()), nullptr))
            return Channel::send_with_data(std::move(message), std::move(data));
        message.erase("data");  // the page sets it from `data`
        std::string payload = detail::json_text(message);
        queue(DeliveryKind::channel_data, std::move(payload), std::move(data));
    }

    void end_with(std::function<Value(const std::string& failure)> last) override {
        std::lock_guard lock(mutex_);
        last_ = std::move(last);
    }

    // detail::ChannelEnd, on the main thread
    bool ended() const override { return ended_.load(); }
    std::optional<std::string> end(const std::string& failure) override {
        ended_.store(true);
        std::function<Value(const std::string&)> last;
        {
            std::lock_guard lock(mutex_);
            last = last_;
        }
        if (!last) return std::nullopt;
        return detail::json_text(last(failure));
    }

private:
    void queue(DeliveryKind kind, std::string payload, std::string data) {
        if (ended_.load()) return;
        // Numbering and queueing under one lock keeps the queue in index order.
        std::lock_guard lock(mutex_);
        double index = static_cast<double>(next_index_++);
        deliver_to(page_, generation_,
                   Delivery{kind, std::to_string(id_), index, std::move(payload), std::move(data), shared_from_this()});
    }

    std::shared_ptr<PageToken> page_;
    std::uint64_t generation_;
    std::uint64_t id_;
    std::mutex mutex_;
    std::uint64_t next_index_ = 0;
    std::function<Value(const std::string& failure)> last_;
    std::atomic<bool> ended_{false};
};

void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
    // A failure is a page without the delivery function, or one being replaced: nothing to do.
    GError* error = nullptr;
    auto value =
        glib::adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    glib::ErrorPtr failure(error);
}

// A string argument of the delivery script that keeps `text` as it is: no copy, and no second look
// at its UTF-8. Only for texts known to be UTF-8 without a NUL (JSON text, or a text checked so).
GVariant* text_variant(std::string text) {
    auto* held = new std::string(std::move(text));
    return g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
        [](gpointer text) { delete static_cast<std::string*>(text); }, held);
}

// The page's name of a delivery's kind.
const char* kind_name(DeliveryKind kind) {
    switch (kind) {
        case DeliveryKind::event:
            return "event";
        case DeliveryKind::reply:
            return "reply";
        case DeliveryKind::channel:
            return "channel";
        case DeliveryKind::channel_data:
            return "channel-data";
    }
    return "";
}

// Puts one delivery's fields into `dict`, handing its texts over.
void insert_delivery(GVariantDict& dict, Delivery& d) {
    g_variant_dict_insert(&dict, "kind", "s", kind_name(d.kind));
    g_variant_dict_insert(&dict, "target", "s", d.target.c_str());
    g_variant_dict_insert(&dict, "index", "d", d.index);
    // Payloads are JSON text, and `data` a text checked to be UTF-8 without a NUL by its channel.
    g_variant_dict_insert_value(&dict, "payload", text_variant(std::move(d.payload)));
    g_variant_dict_insert_value(&dict, "data", text_variant(std::move(d.data)));
}

// Replies to the page's message with the answers given while it was handled: an object of the
// answers' texts under the calls' numbers. Made in the message's own script context, which WebKit
// holds until the signal returns, and released before then.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context,
                const std::vector<std::pair<std::uint64_t, std::string>>& answers) {
    auto object = glib::adopt(jsc_value_new_object(context, nullptr, nullptr));
    for (const auto& [call, text] : answers) {
        auto answer = glib::adopt(jsc_value_new_string(context, text.c_str()));
        jsc_value_object_set_property(object.get(), std::to_string(call).c_str(), answer.get());
    }
    webkit_script_message_reply_return_value(reply, object.get());
}

}  // namespace

ChannelPtr make_channel(std::shared_ptr<PageToken> page, std::uint64_t generation, std::uint64_t id) {
    return std::make_shared<ChannelImpl>(std::move(page), generation, id);
}

void Window::build_view(WebKitWebContext* context, bool automation) {
    content_ = glib::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "zv", nullptr);
    signals_.connect(content_.get(), "script-message-with-reply-received::zv", G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Composited, every frame is put together again whole through GL; without a GPU that is Mesa's
    // software renderer, and a cursor's blink or a key's echo then costs as much CPU as a frame that
    // changes everything (an open idle terminal kept a sixth of a core busy blinking its cursor).
    // Painted without compositing, only the part of the window that changed is drawn again.
    if (!detail::has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_.get(), "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    signals_.connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    signals_.connect(view_, "create", G_CALLBACK(on_create), this);
    signals_.connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    signals_.connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    signals_.connect(view_, "close", G_CALLBACK(on_close), this);
    signals_.connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

gboolean Window::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    guarded("call from the page", [&] { static_cast<Window*>(data)->handle_message(value, reply); });
    return TRUE;
}

void Window::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // A message that is not a call has no number to answer under: it is refused through WebKit's own
    // reply, here, while the signal lasts.
    const auto refuse = [reply](const std::string& error) {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
    };
    if (!jsc_value_is_string(value)) return refuse("invalid message: not a string");
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    auto read = detail::read_calls(text);
    if (auto* error = std::get_if<std::string>(&read)) return refuse(*error);
    auto& calls = std::get<std::vector<detail::Envelope>>(read);
    const std::uint64_t generation = page_->generation.load();
    auto batch = calls.size() > 1 ? std::make_shared<CallBatch>(calls.size()) : nullptr;

    // What is answered while this signal lasts goes back in the reply, however the loop below ends.
    auto slot = std::make_shared<ReplySlot>();
    slot->window = this;
    struct ReplyOnReturn {
        ReplySlot& slot;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        ~ReplyOnReturn() {
            slot.window = nullptr;
            // The slot lives as long as the message's longest call; the answers need not.
            const auto answers = std::move(slot.answers);
            if (!answers.empty()) reply_with(reply, context, answers);
        }
    } reply_on_return{*slot, reply, jsc_value_get_context(value)};

    // Only our own document in the top frame may call anything; the capability table comes after.
    const AppConfig& config = app_.config();
    const char* uri = webkit_web_view_get_uri(view_);
    const bool ours = uri && detail::uri_on_origin(uri, config.scheme, config.host);
    for (auto& envelope : calls) {
        auto resolver = std::make_shared<ResolverImpl>(page_, generation, envelope.call, batch, slot);
        resolver->set_command(envelope.cmd);
        std::string not_allowed = "Command " + envelope.cmd + " not allowed by ACL";
        if (!envelope.top || !ours) {
            resolver->reject(not_allowed);
            continue;
        }
        Access access =
            config.capability_check ? config.capability_check(envelope.cmd, CallOrigin{label(), true}) : Access{};
        if (!access.allowed) {
            resolver->reject(access.refusal.empty() ? not_allowed : access.refusal);
            continue;
        }
        Invoke call{std::move(envelope.cmd), std::move(envelope.args), label(), resolver,
                    [page = page_, generation](std::uint64_t id) { return make_channel(page, generation, id); }};
        app_.dispatch(*this, std::move(call), access.scope);
    }
}

bool Window::may_reply_with(std::size_t bytes) const {
    // Nothing sent to the page earlier may still be on its way to it: the page gets what it is sent in
    // the order it was sent.
    return detail::main_queue_empty() && outbox_.may_reply_with(bytes);
}

void Window::deliver(Delivery delivery, Hold hold, std::optional<detail::Outbox::Clock::time_point> deadline) {
    outbox_.add(std::move(delivery), hold, Clock::now(), deadline);
    arm_outbox();
}

// What goes inline needs no descriptor.
bool Window::can_hand_over(std::size_t bytes) {
    return bytes <= inline_bytes || has_descriptors_to_spare(descriptors_to_spare);
}

void Window::hand_to_page(std::vector<Delivery> batch) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    const char* script = delivery_script;
    if (batch.size() == 1) {
        insert_delivery(args, batch.front());
        script = single_delivery_script;
    } else {
        GVariantDict all;
        g_variant_dict_init(&all, nullptr);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            GVariantDict one;
            g_variant_dict_init(&one, nullptr);
            insert_delivery(one, batch[i]);
            g_variant_dict_insert_value(&all, std::to_string(i).c_str(), g_variant_dict_end(&one));
        }
        g_variant_dict_insert(&args, "n", "d", static_cast<double>(batch.size()));
        g_variant_dict_insert_value(&args, "batch", g_variant_dict_end(&all));
    }
    // WebKit only reads the arguments and leaves the floating reference floating: the dictionary, with
    // the payloads it holds, is ours to release once the call has copied it.
    const glib::Variant arguments = glib::sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(view_, script, -1, arguments.get(), nullptr, nullptr, nullptr,
                                                   on_delivered, nullptr);
}

// One source sends the outbox: at the loop's next turn (with whatever else reaches the main thread
// meanwhile), when held answers have waited long enough, or when a batch that could not go is tried
// again; it is set again only for an earlier time.
void Window::arm_outbox() {
    const auto due = outbox_.due();
    if (!due) {
        if (outbox_source_) g_source_remove(outbox_source_);
        outbox_source_ = 0;
        return;
    }
    if (outbox_source_ && outbox_source_at_ <= *due) return;
    if (outbox_source_) g_source_remove(outbox_source_);
    outbox_source_at_ = *due;
    const auto now = Clock::now();
    if (*due <= now) {
        outbox_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_outbox_due, this, nullptr);
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    outbox_source_ =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_outbox_due, this, nullptr);
}

gboolean Window::on_outbox_due(gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->outbox_source_ = 0;  // this source ends as it returns
    guarded("delivery to the page", [&] {
        self->outbox_.send(Clock::now());
        self->arm_outbox();
    });
    return G_SOURCE_REMOVE;
}

// What waits in the outbox belongs to the page that was current when it came: a new document, or
// none, is not sent it.
void Window::drop_outbox() {
    if (outbox_source_) g_source_remove(outbox_source_);
    outbox_source_ = 0;
    outbox_.clear();
}

std::uint64_t Window::listen(std::string event) {
    std::uint64_t id = app_.next_event_id();
    listeners_.emplace(id, std::move(event));
    return id;
}

void Window::unlisten(std::uint64_t event_id) { listeners_.erase(event_id); }

bool Window::listens_to(const std::string& event) const {
    return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& entry) { return entry.second == event; });
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    bool allowed = false;
    guarded("navigation guard", [&] {
        const AppConfig& config = static_cast<Window*>(data)->app_.config();
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        allowed = config.navigation_guard ? config.navigation_guard(url)
                                          : detail::uri_on_origin(url, config.scheme, config.host);
    });
    if (allowed) return FALSE;  // WebKit's own handling goes on
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Reading the clipboard through the page's clipboard interface: the engine asks only after a
// person's click or key press, and the page is our own (no other origin can be loaded), so what
// was copied in another program may be read. Every other kind of request keeps the engine's
// default, which is to deny it.
gboolean Window::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
    bool ours = false;
    guarded("clipboard permission", [&] {
        const AppConfig& config = static_cast<Window*>(data)->app_.config();
        const char* uri = webkit_web_view_get_uri(view);
        ours = uri && detail::uri_on_origin(uri, config.scheme, config.host);
    });
    if (ours)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<Window*>(data);
    // A new document: answers, channel messages and listeners of the old one no longer apply.
    self->page_->generation.fetch_add(1);
    self->listeners_.clear();
    self->drop_outbox();
    // Whatever the old document asked of the carets went with it.
    keep_carets_still(false);
}

void Window::on_close(WebKitWebView*, gpointer data) {
    // WebDriver ends its session this way; page scripts cannot close a window they did not open.
    guarded("closing a view", [&] {
        post([label = static_cast<Window*>(data)->label()] {
            if (AppImpl* app = running_app()) app->close_window(label);
        });
    });
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->page_->generation.fetch_add(1);
    self->listeners_.clear();
    self->drop_outbox();
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        std::fprintf(stderr, "shell: the page of window %s ended unexpectedly\n", self->label().c_str());
}

}  // namespace shell::impl
