// The keyboard given to a window on X without restacking it. Xlib's names (None, Status, Bool...)
// are macros, so this stays in a unit of its own.
#include <gdk/gdkx.h>

#include "impl.hpp"

namespace shell::impl {

void x11_focus_unraised(GtkWindow* window) {
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
    if (!own || !GDK_IS_X11_WINDOW(own)) return;
    // gdk_window_focus and gtk_window_present raise the window first (or ask the window manager to
    // activate it, which raises it too); the focus alone leaves it where it is. A window that is not
    // viewable (minimised) cannot take it, which X reports as an error that changes nothing.
    GdkDisplay* display = gdk_window_get_display(own);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(own), RevertToParent, gtk_get_current_event_time());
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace shell::impl
