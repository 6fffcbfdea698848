// The life of the main-thread queue behind shell::post(). run() drives it; tests drive it on a
// plain GLib main context without GTK.
#pragma once

namespace shell::detail {

// The calling thread now runs the default GLib main context: callables posted so far, and later
// ones, run there in order.
void open_main_queue();

// The loop has ended: pending callables are dropped, and so are later posts.
void close_main_queue();

// Whether nothing posted waits to run on the main thread.
bool main_queue_empty();

// One iteration of the default GLib main context; true when something was dispatched.
bool iterate_main_context(bool may_block);

}  // namespace shell::detail
