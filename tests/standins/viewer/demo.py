# The stream run as the demo plays it (ZV_VIEWER_STANDIN_DEMO=1, set by scripts/demo/in-namespace.sh): a viewer
# that works as far as RI Vidovo can tell, so that a stream can be started, changed and stopped.
#
# - It serves the control socket, acks every line (run.py) and reports {"event":"connected"} with
#   the settings of its arguments (--width, --height, --fps, --bitrate, --codec).
# - set_quality and set_fullscreen change those settings and are reported as settings_changed
#   (the window shows full screen in its text only: an empty full-screen window would hide RI Vidovo).
# - {"cmd":"disconnect"} is answered with {"event":"disconnected","reason":"user"}, as a viewer
#   that the user stopped says it, and the viewer exits 0.
# - While it runs it shows a window, a strip of one line in the top right corner of the screen,
#   naming the computer it streams (--label, --host) and the settings, when python3-gi and a
#   display are there; it says it stands in for the viewer, as no picture comes through. Closing that window ends the stream as closing a real viewer's does:
#   {"event":"disconnected","reason":"window_closed"}, then exit 0. The window goes with the
#   process, however that ends.
# - When the application closes the control connection (it ended without a disconnect), so does
#   the viewer.
#
# Log lines (ZV_VIEWER_STANDIN_LOG), beside run.py's: "window shown <title>" once the window is on
# the screen, "window none <why>" when there is none, "window closed" when the user closed it.
import json
import os
import sys
import threading
import time

from run import arg_value


def arg_number(argv, name, fallback):
    try:
        return int(arg_value(argv, name))
    except (TypeError, ValueError):
        return fallback


class Stream:
    def __init__(self, viewer, argv):
        self.viewer = viewer
        self.host = arg_value(argv, "--host") or ""
        self.label = arg_value(argv, "--label") or self.host
        codec = arg_value(argv, "--codec") or "auto"
        self.settings = {
            "width": arg_number(argv, "--width", 1920),
            "height": arg_number(argv, "--height", 1080),
            "fps": arg_number(argv, "--fps", 60),
            "bitrate_kbps": arg_number(argv, "--bitrate", 20000),
            "codec": codec,
            "active_codec": "h264" if codec == "auto" else codec,
            "fullscreen": False,
        }
        self.window = None

    def event(self, name, **members):
        self.viewer.write(json.dumps(dict(event=name, **members), separators=(",", ":")))

    def report(self, name):
        self.event(name, **self.settings)
        if self.window:
            self.window.update()

    def on_command(self, command):
        cmd = command.get("cmd")
        if cmd == "set_quality":
            for key in ("width", "height", "fps", "bitrate_kbps"):
                if isinstance(command.get(key), int):
                    self.settings[key] = command[key]
            if isinstance(command.get("codec"), str):
                self.settings["codec"] = command["codec"]
                self.settings["active_codec"] = "h264" if command["codec"] == "auto" else command["codec"]
            self.report("settings_changed")
        elif cmd == "set_fullscreen" and isinstance(command.get("fullscreen"), bool):
            # Only reported: a full-screen window with nothing in it would hide RI Vidovo's.
            self.settings["fullscreen"] = command["fullscreen"]
            self.report("settings_changed")
        elif cmd == "disconnect":
            self.end(reason="user")

    def end(self, **members):
        """Says so to a connected application and exits; the window goes with the process."""
        with self.viewer.lock:
            connected = self.viewer.client is not None
        if connected:
            self.event("disconnected", **members)
            time.sleep(0.05)
        os._exit(0)

    def quality_text(self):
        s = self.settings
        text = "%d × %d at %d fps, %g Mbit/s" % (s["width"], s["height"], s["fps"], s["bitrate_kbps"] / 1000)
        return text + (", full screen" if s["fullscreen"] else "")


class Window:
    """A small GTK window; every call from another thread goes through GLib.idle_add."""

    # Small text, and a button no taller than it: the strip stays within the bare margin above RI
    # Vidovo's pages (22 px on Linux).
    CSS = b"""
    .standin-strip { font-size: small; }
    .standin-strip button { min-height: 0; padding: 0 8px; margin: 1px 0; }
    """

    def __init__(self, stream, Gdk, Gtk, GLib):
        self.stream, self.Gdk, self.Gtk, self.GLib = stream, Gdk, Gtk, GLib
        self.title = "%s — stand-in stream viewer" % stream.label
        win = Gtk.Window(title=self.title)
        win.set_resizable(False)
        css = Gtk.CssProvider()
        css.load_from_data(self.CSS)
        Gtk.StyleContext.add_provider_for_screen(win.get_screen(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        # One line, as the bar a screen-sharing program shows: a picture's place would cover RI Vidovo.
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=10)
        row.get_style_context().add_class("standin-strip")
        row.set_margin_start(8)
        row.set_margin_end(2)
        # Short enough for an 800 px screen; the address it streams from is in the window's log.
        name = Gtk.Label()
        name.set_markup("<b>Streaming %s</b>" % GLib.markup_escape_text(stream.label))
        self.quality = Gtk.Label(label=stream.quality_text())
        note = Gtk.Label(label="stand-in viewer, no picture")
        note.get_style_context().add_class("dim-label")
        close = Gtk.Button(label="Close")
        close.connect("clicked", self.closed)
        for widget in (name, self.quality, note, close):
            row.pack_start(widget, False, False, 0)
        # Framed, as no window manager may be there to draw its edge.
        frame = Gtk.Frame()
        frame.add(row)
        win.add(frame)
        win.connect("delete-event", self.closed)
        win.connect("map-event", self.mapped)
        self.win = win

    def mapped(self, *_):
        self.stream.viewer.log("window shown " + self.title)
        return False

    def closed(self, *_):
        self.stream.viewer.log("window closed")
        # Off the GTK thread: telling the application waits for its connection.
        threading.Thread(target=self.stream.end, kwargs={"reason": "window_closed"}, daemon=True).start()
        return True

    def later(self, fn, *args):
        def once():
            fn(*args)
            return False

        self.GLib.idle_add(once)

    def update(self):
        def show(text):
            self.quality.set_text(text)
            self.place()

        self.later(show, self.stream.quality_text())

    def place(self):
        """Puts the strip in the top right corner of the screen, however wide its text makes it.
        On the demo's virtual display no window manager places or moves windows, so it stays where
        it is put: there it lies above RI Vidovo's window, or over the bare margin along its top,
        whatever the size of the screen, and hides nothing of its pages, the sidebar, dialogs,
        toasts or the stream controls."""
        display = self.Gdk.Display.get_default()
        area = (display.get_primary_monitor() or display.get_monitor(0)).get_workarea()
        self.win.move(area.x + area.width - self.win.get_preferred_size()[1].width, area.y)

    def run(self):
        # Placed before it is shown, so that it never appears anywhere else first.
        self.win.get_child().show_all()
        self.place()
        self.win.show()
        self.Gtk.main()


def open_window(stream):
    """The window, or None with the reason logged: the stream works without one."""
    try:
        import gi

        gi.require_version("Gdk", "3.0")
        gi.require_version("Gtk", "3.0")
        from gi.repository import Gdk, GLib, Gtk
    except (ImportError, ValueError) as e:
        why = "python3-gi with GTK 3 is not installed (%s)" % e
    else:
        if Gtk.init_check(sys.argv[:1])[0]:
            return Window(stream, Gdk, Gtk, GLib)
        why = "no display"
    stream.viewer.log("window none " + why)
    sys.stderr.write("stand-in viewer: no window: %s\n" % why)
    return None


def play(viewer, argv):
    stream = Stream(viewer, argv)
    viewer.on_command = stream.on_command
    # A real viewer watches --control-peer-pid; here the application's end of the connection does.
    viewer.on_hangup = lambda: os._exit(0)
    viewer.serve()
    stream.window = open_window(stream)
    # Waits for the application to connect, so it runs beside the window.
    threading.Thread(target=stream.report, args=("connected",), daemon=True).start()
    if stream.window:
        stream.window.run()
    else:
        threading.Event().wait()
    return 0
