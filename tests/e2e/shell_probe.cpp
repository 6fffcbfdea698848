// A test program for the shell alone: the real page and the real shell, with a dispatcher of two
// test commands in place of RI Vidovo's. It lets the end-to-end tests push channel messages and
// events from worker threads without depending on any product command.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/assets.hpp"
#include "app/dispatch.hpp"
#include "shell/shell.hpp"

namespace {

shell::App* g_app = nullptr;

// {n, onEvent, pad}: sends n messages {i} on the channel from a worker thread, each with a member
// "pad" of `pad` bytes when pad is given, then answers n. With `data`, a list of texts, message i
// is {i, data} instead, its text data[i % size] sent apart from the message (`send_with_data`).
// {event, n}: emits n events {i} from a worker thread, then answers n.
// after {ms}: answers ms from a worker thread after ms milliseconds.
// hold: answers nothing until a release. release: from a worker thread, answers "released", then
// 5 ms later (the time a quick sibling call takes) each held call "held", in order.
// starve {n, pad, onEvent, onMark}: from a worker thread, takes every descriptor the process has
// free, sends n messages {i, pad} on onEvent (of `pad` bytes: large enough that WebKit wants a
// descriptor to pass each one to the page), then {marked: true} on onMark, which needs none; once
// the window has tried to hand them all to the page, gives the descriptors back and answers n.
// choke: from a worker thread, takes every descriptor the process has free and answers; keeps them
// until let_go (or a minute), which answers once they are given back.
// block {pad, onEvent, limit_ms, answer_pad, last}: on the main thread, sends {pad} on onEvent, then
// answers, within limit_ms, "answered" padded with answer_pad bytes. With `last`, the channel ends
// with {ended: <why>} when a message of it cannot reach the page in time.
std::mutex held_mutex;
std::vector<shell::ResolverPtr> held;

struct Choke {
    std::mutex mutex;
    std::condition_variable changed;
    bool choking = false;
    shell::ResolverPtr let_go;  // answered once the descriptors are back
};
Choke choke;

// Blocks until the main loop has dispatched what is ready now: the window hands what it was posted
// to the page from an idle source, and this one, attached after it, runs after it.
void wait_for_the_main_loop() {
    struct Seen {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    shell::post([seen] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) {
                auto* s = static_cast<std::shared_ptr<Seen>*>(data);
                std::lock_guard lock((*s)->mutex);
                (*s)->done = true;
                (*s)->signal.notify_all();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Seen>(seen), [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
    });
    std::unique_lock lock(seen->mutex);
    seen->signal.wait(lock, [&] { return seen->done; });
}

shell::ChannelPtr channel_of(const shell::Invoke& call, const char* name) {
    const auto ref = call.args.value(name, std::string());
    return call.channel(std::stoull(ref.substr(shell::channel_prefix.size())));
}

bool handle(const shell::Invoke& call) {
    const auto n = call.args.value("n", std::uint64_t{0});
    if (call.command == "burst") {
        const auto channel = channel_of(call, "onEvent");
        const auto pad = call.args.value("pad", std::uint64_t{0});
        const auto data = call.args.value("data", std::vector<std::string>{});
        std::thread([channel, n, pad, data, resolver = call.resolver] {
            for (std::uint64_t i = 0; i < n; ++i) {
                shell::Value message{{"i", i}};
                if (!data.empty()) {
                    channel->send_with_data(std::move(message), data[i % data.size()]);
                    continue;
                }
                if (pad > 0) message["pad"] = std::string(pad, 'x');
                channel->send(std::move(message));
            }
            resolver->resolve(n);
        }).detach();
        return true;
    }
    if (call.command == "starve") {
        const auto channel = channel_of(call, "onEvent");
        const auto mark = channel_of(call, "onMark");
        const auto pad = call.args.value("pad", std::uint64_t{0});
        std::thread([channel, mark, n, pad, resolver = call.resolver] {
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            for (std::uint64_t i = 0; i < n; ++i) channel->send(shell::Value{{"i", i}, {"pad", std::string(pad, 'x')}});
            mark->send(shell::Value{{"marked", true}});
            wait_for_the_main_loop();
            for (const int fd : taken) ::close(fd);
            resolver->resolve(n);
        }).detach();
        return true;
    }
    if (call.command == "choke") {
        std::thread([resolver = call.resolver] {
            std::unique_lock lock(choke.mutex);
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            choke.choking = true;
            resolver->resolve(taken.size());
            choke.changed.wait_for(lock, std::chrono::minutes(1), [] { return !choke.choking; });
            for (const int fd : taken) ::close(fd);
            choke.choking = false;
            if (auto let_go = std::exchange(choke.let_go, nullptr)) let_go->resolve("let go");
        }).detach();
        return true;
    }
    if (call.command == "let_go") {
        std::lock_guard lock(choke.mutex);
        if (!choke.choking) {
            call.resolver->resolve("let go");
            return true;
        }
        choke.choking = false;
        choke.let_go = call.resolver;
        choke.changed.notify_all();
        return true;
    }
    if (call.command == "block") {
        const auto channel = channel_of(call, "onEvent");
        if (call.args.value("last", false))
            channel->end_with([](const std::string& why) { return shell::Value{{"ended", why}}; });
        channel->send(shell::Value{{"pad", std::string(call.args.value("pad", std::size_t{0}), 'x')}});
        call.resolver->set_time_limit(std::chrono::milliseconds(call.args.value("limit_ms", std::uint64_t{0})));
        call.resolver->resolve("answered" + std::string(call.args.value("answer_pad", std::size_t{0}), '.'));
        return true;
    }
    if (call.command == "after") {
        const auto ms = call.args.value("ms", std::uint64_t{0});
        std::thread([ms, resolver = call.resolver] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            resolver->resolve(ms);
        }).detach();
        return true;
    }
    if (call.command == "hold") {
        std::lock_guard lock(held_mutex);
        held.push_back(call.resolver);
        return true;
    }
    if (call.command == "release") {
        std::thread([resolver = call.resolver] {
            resolver->resolve("released");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<shell::ResolverPtr> waiting;
            {
                std::lock_guard lock(held_mutex);
                waiting.swap(held);
            }
            for (const auto& r : waiting) r->resolve("held");
        }).detach();
        return true;
    }
    if (call.command == "tell") {
        // On the main thread, while the page's message is read: a message, then the answer.
        channel_of(call, "onEvent")->send(shell::Value{{"told", true}});
        call.resolver->resolve("answered");
        return true;
    }
    if (call.command == "emit") {
        const auto event = call.args.value("event", std::string());
        std::thread([event, n, resolver = call.resolver] {
            for (std::uint64_t i = 0; i < n; ++i) g_app->emit(event, shell::Value{{"i", i}});
            resolver->resolve(n);
        }).detach();
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    shell::AppConfig c;
    c.app_id = "dir.ud.idovez.probe";
    c.product_name = "Shell Probe";
    c.version = "0.0.1";
    c.window.title = "Shell Probe";
    c.window.width = 800;
    c.window.height = 600;
    c.serve = [](std::string_view path) { return vidovo::assets::serve_asset(path, "default-src 'self'"); };
    c.capability_check = [](const std::string&, const shell::CallOrigin& origin) {
        return shell::Access{origin.local, origin.local ? "" : "refused", nullptr};
    };
    c.invoke_handler = handle;
    c.setup = [](shell::App& app) {
        g_app = &app;
        app.show_window("main");
    };
    c.automation = true;
    c.automation_name = "Shell Probe";
    return shell::run(std::move(c), argc, argv);
}
