// The GTK side of a window: geometry, visibility, close requests, the state kept between runs.
#include <algorithm>

#include "guard.hpp"
#include "impl.hpp"

namespace shell::impl {

void Signals::connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
    g_object_ref(instance);
    connections_.emplace_back(instance, g_signal_connect(instance, signal, handler, data));
}

void Signals::disconnect_all() {
    for (auto [instance, id] : connections_) {
        if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
        g_object_unref(instance);
    }
    connections_.clear();
}

namespace {

// A saved position is used only when it still lies on a monitor: screens come and go between runs.
bool on_a_monitor(std::pair<int, int> point) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (point.first >= area.x && point.first < area.x + area.width && point.second >= area.y &&
            point.second < area.y + area.height)
            return true;
    }
    return false;
}

// The work area (the monitor less panels and docks) of the monitor that holds `point`, else of the
// primary monitor; nothing without a display.
std::optional<GdkRectangle> window_work_area(std::optional<std::pair<int, int>> point) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = point ? gdk_display_get_monitor_at_point(display, point->first, point->second) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}

}  // namespace

Window::Window(AppImpl& app, WindowConfig config, WebKitWebContext* context, bool automation,
               const std::optional<detail::WindowState>& saved)
    : app_(app), config_(std::move(config)), page_(std::make_shared<PageToken>(config_.label)) {
    width_ = config_.width;
    height_ = config_.height;
    build_view(context, automation);
    build_window(saved);
    // Under automation the driver navigates the view to the start address once its session exists;
    // a load of our own would only be thrown away by that one after competing with it for the web
    // process, and every start driven that way would pay for two pages.
    if (automation) return;
    const AppConfig& c = app_.config();
    std::string path = config_.path.empty() || config_.path[0] != '/' ? "/" + config_.path : config_.path;
    webkit_web_view_load_uri(view_, (c.scheme + "://" + c.host + path).c_str());
}

Window::~Window() {
    page_->closed = true;
    drop_outbox();
    signals_.disconnect_all();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::build_window(const std::optional<detail::WindowState>& saved) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_resizable(window_, config_.resizable);
    gtk_window_set_decorated(window_, config_.decorations);
    const bool placed = saved && saved.value().position && on_a_monitor(*saved.value().position);
    area_ = window_work_area(placed ? saved.value().position : std::nullopt);
    // On a screen smaller than the window's minimum, the minimum gives way to the work area, so the
    // whole window (and every control of its page) can be seen.
    min_width_ = area_ ? std::min(config_.min_width, area_->width) : config_.min_width;
    min_height_ = area_ ? std::min(config_.min_height, area_->height) : config_.min_height;
    if (min_width_ > 0 || min_height_ > 0) {
        GdkGeometry hints{};
        hints.min_width = min_width_;
        hints.min_height = min_height_;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (GdkPixbuf* icon = pixbuf_from_png(app_.config().window_icon_png)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    if (saved)
        restore(*saved);
    else {
        fit_size(width_, height_);
        if (config_.center) centre();
    }

    signals_.connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    signals_.connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    signals_.connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    if (config_.visible) show();
}

void Window::fit_size(int width, int height) {
    width_ = std::max(width, min_width_);
    height_ = std::max(height, min_height_);
    if (area_) {
        width_ = std::min(width_, area_->width);
        height_ = std::min(height_, area_->height);
    }
    gtk_window_set_default_size(window_, width_, height_);
}

void Window::centre() {
    if (!area_) {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        return;
    }
    position_ = std::pair{area_->x + (area_->width - width_) / 2, area_->y + (area_->height - height_) / 2};
    gtk_window_move(window_, position_->first, position_->second);
}

void Window::restore(const detail::WindowState& saved) {
    fit_size(saved.width, saved.height);
    if (saved.position && on_a_monitor(*saved.position)) {
        // Kept where it was, moved only as far as it takes to lie within the work area.
        auto [x, y] = *saved.position;
        if (area_) {
            x = std::clamp(x, area_->x, area_->x + area_->width - width_);
            y = std::clamp(y, area_->y, area_->y + area_->height - height_);
        }
        position_ = std::pair{x, y};
        gtk_window_move(window_, x, y);
    } else if (config_.center) {
        centre();
    }
    gtk_window_set_decorated(window_, saved.decorations);
    if (saved.maximized) gtk_window_maximize(window_);
    if (saved.fullscreen) gtk_window_fullscreen(window_);
    maximized_ = saved.maximized;
    fullscreen_ = saved.fullscreen;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window close", [&] {
        auto* self = static_cast<Window*>(data);
        AppImpl& app = self->app_;
        const auto& hook = app.config().on_close_requested;
        if (hook && hook(app, self->label())) return;
        // The window goes once this signal is over; it is not destroyed from inside its own handler.
        self->hide();
        post([label = self->label()] {
            if (AppImpl* running = running_app()) running->close_window(label);
        });
    });
    return TRUE;
}

gboolean Window::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Only the normal geometry is kept: leaving maximized or fullscreen returns to it.
    if (!self->maximized_ && !self->fullscreen_) {
        gtk_window_get_size(self->window_, &self->width_, &self->height_);
        int x = 0, y = 0;
        gtk_window_get_position(self->window_, &x, &y);
        self->position_ = std::pair{x, y};
    }
    return FALSE;
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void Window::show() {
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    // GTK would place a window that is shown again by its initial rule (centred); keep it where it was.
    if (position_) gtk_window_move(window_, position_->first, position_->second);
    gtk_widget_show(GTK_WIDGET(window_));
}

void Window::hide() {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    if (!maximized_ && !fullscreen_) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        position_ = std::pair{x, y};
    }
    gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::unminimize() { gtk_window_deiconify(window_); }

void Window::focus() {
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Presenting would raise the window over the stream viewer's. On X the window takes the keyboard
// itself, which it may while one of the application's own windows holds it; on other displays the
// compositor hands the keyboard on when a window goes, and a client cannot take it.
void Window::take_keyboard() {
    x11_focus_unraised(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

detail::WindowState Window::state() const {
    return detail::WindowState{width_,     height_,     position_,
                               maximized_, fullscreen_, gtk_window_get_decorated(window_) != FALSE};
}

GdkPixbuf* pixbuf_from_png(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace shell::impl
