"""The application's native confirmation dialogs, read and answered through the desktop's
accessibility bus (AT-SPI), as assistive technology would: WebDriver reaches only the page. A
dialog's heading, its message and its buttons are what the person sees, and a button is pressed
through its own action."""

import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib

APP_NAME = "dir.ud.idovez"  # how the application names itself on the accessibility bus


def accessibility_bus_address():
    """The address of this session's accessibility bus (its launcher is started on demand). A
    window on a session bus of its own (under keyring-run) finds the same bus through
    AT_SPI_BUS_ADDRESS."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    answer = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                           GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
    return answer.unpack()[0]


def _walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from _walk(child)


def alerts():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APP_NAME:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_role() == Atspi.Role.ALERT:
                yield window


class Dialog:
    """One native confirmation on the screen: what it says and its buttons."""

    def __init__(self, node):
        nodes = list(_walk(node))
        self.labels = [n.get_name() for n in nodes if n.get_role() == Atspi.Role.LABEL]
        self.buttons = {n.get_name(): n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON}

    def press(self, name):
        # A GTK button has one action, its click.
        self.buttons[name].do_action(0)


def wait_for_dialogs(count, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = list(alerts())
        if len(found) == count:
            return [Dialog(a) for a in found]
        time.sleep(0.1)
    raise AssertionError(f"expected {count} confirmation dialogs, found {len(list(alerts()))}")


def cancel_all():
    """Answers every dialog left open with Cancel, so a failed test leaves none for the next."""
    for alert in list(alerts()):
        Dialog(alert).press("Cancel")
