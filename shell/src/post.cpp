// One FIFO queue onto the main thread, drained by a single idle source at a time.
#include "shell/detail/post.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "guard.hpp"
#include "shell/shell.hpp"

namespace shell {

namespace {

// How many callables one dispatch runs before letting other sources of the loop in.
constexpr int batch = 64;

struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    enum class State { waiting, open, closed } state = State::waiting;
    bool scheduled = false;  // an idle source is attached and will drain the queue
    std::atomic<std::thread::id> main_thread{};
};

// Never destroyed: worker threads may still post while the process tears its statics down.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

gboolean drain(gpointer) {
    Queue& q = queue();
    // One item at a time: a callable that spins a nested loop does not let later posts overtake
    // the ones still waiting here, because `scheduled` stays set until the queue is empty.
    for (int budget = batch; budget > 0; --budget) {
        std::function<void()> fn;
        {
            std::lock_guard lock(q.mutex);
            if (q.items.empty() || q.state != Queue::State::open) {
                q.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(q.items.front());
            q.items.pop_front();
        }
        impl::guarded("task on the main thread", fn);
    }
    return G_SOURCE_CONTINUE;
}

void schedule() { g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr); }

}  // namespace

void post(std::function<void()> fn) {
    if (!fn) return;
    Queue& q = queue();
    bool start = false;
    {
        std::lock_guard lock(q.mutex);
        if (q.state == Queue::State::closed) return;  // `fn` is destroyed here, on the caller's thread
        q.items.push_back(std::move(fn));
        if (q.state == Queue::State::open && !q.scheduled) start = q.scheduled = true;
    }
    if (start) schedule();
}

bool on_main_thread() { return queue().main_thread.load() == std::this_thread::get_id(); }

namespace detail {

void open_main_queue() {
    Queue& q = queue();
    q.main_thread = std::this_thread::get_id();
    bool start = false;
    {
        std::lock_guard lock(q.mutex);
        q.state = Queue::State::open;
        if (!q.items.empty() && !q.scheduled) start = q.scheduled = true;
    }
    if (start) schedule();
}

void close_main_queue() {
    Queue& q = queue();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(q.mutex);
        q.state = Queue::State::closed;
        dropped.swap(q.items);
    }
}

bool main_queue_empty() {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.items.empty();
}

bool iterate_main_context(bool may_block) { return g_main_context_iteration(nullptr, may_block) != FALSE; }

}  // namespace detail

}  // namespace shell
