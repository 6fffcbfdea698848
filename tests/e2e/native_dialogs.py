"""The application's native confirmation dialogs, read and answered through the desktop's
accessibility bus (AT-SPI), as assistive technology would: WebDriver reaches only the page. A
dialog's heading, its message and its buttons are what the person sees, and a button is pressed
through its own action."""

import contextlib
import os
import re
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

# The accessibility bus's reply limit is set once for every module, beside this.
from conftest import HANG_LIMIT

APP_NAME = "dir.ud.idovez"  # how the application names itself on the accessibility bus


def _walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from _walk(child)


def windows_of(app_name, role=None):
    """The top-level windows (of `role`, when given) of the application named `app_name`."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != app_name:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and (role is None or window.get_role() == role):
                yield window


def alerts():
    return windows_of(APP_NAME, Atspi.Role.ALERT)


def extents(node):
    """Where `node` lies on the screen, as (x, y, width, height)."""
    r = node.get_extents(Atspi.CoordType.SCREEN)
    return r.x, r.y, r.width, r.height


def inside(inner, outer):
    """Whether the rectangle `inner` lies wholly within `outer` (both as (x, y, width, height))."""
    return (inner[0] >= outer[0] and inner[1] >= outer[1]
            and inner[0] + inner[2] <= outer[0] + outer[2] and inner[1] + inner[3] <= outer[1] + outer[3])


class Dialog:
    """One dialog on the screen (a confirmation of ours, or another program's prompt): what it says, its
    buttons and fields, and where they lie."""

    def __init__(self, node):
        nodes = list(_walk(node))
        self.node = node
        self.label_nodes = [n for n in nodes if n.get_role() == Atspi.Role.LABEL]
        self.labels = [n.get_name() for n in self.label_nodes]
        self.buttons = {n.get_name(): n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON}

    def press(self, name):
        # A GTK button has one action, its click.
        self.buttons[name].do_action(0)

    def wait_focus(self, name, limit=HANG_LIMIT):
        """Waits until the button `name` has the keyboard: GTK reports it focused only while its
        window has the X keyboard focus too."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.buttons[name].get_state_set().contains(Atspi.StateType.FOCUSED):
                return
            time.sleep(0.05)
        focused = [n for n, b in self.buttons.items() if b.get_state_set().contains(Atspi.StateType.FOCUSED)]
        raise AssertionError(f"the keyboard never reached {name!r}; focused buttons: {focused}")

    def type_password(self, text, field=0):
        """Types `text` into the dialog's password field of index `field` among those shown."""
        shown = [n for n in _walk(self.node) if n.get_role() == Atspi.Role.PASSWORD_TEXT
                 and n.get_state_set().contains(Atspi.StateType.SHOWING)]
        shown[field].set_text_contents(text)


def wait_for_dialogs(count, limit=HANG_LIMIT):
    """The confirmation dialogs once there are `count` of them on the screen, however long a loaded
    machine takes to show (or take away) one."""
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


def x_window_named(name, display):
    """The X id of the window whose WM_NAME is `name` on `display`, or None: a child of the root
    window, or of the frame a window manager put it in."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                          capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        found = re.match(r'\s*(0x[0-9a-f]+) "(.*)": ', line)
        if found and found.group(2) == name:
            return int(found.group(1), 16)
    return None


def transient_for(window, display):
    """The X id of the window that `window` is transient for (WM_TRANSIENT_FOR), or None."""
    prop = subprocess.run(["xprop", "-display", display, "-id", hex(window), "WM_TRANSIENT_FOR"],
                          capture_output=True, text=True, check=True).stdout
    found = re.search(r"window id # (0x[0-9a-f]+)", prop)
    return int(found.group(1), 16) if found else None


@contextlib.contextmanager
def window_manager(display, limit=HANG_LIMIT):
    """Openbox managing `display` (as a light desktop's window manager does) until the block ends.
    Waits until it names itself on the root window, which it does once it manages the screen; the
    limit is only for an openbox that neither does that nor exits (on a machine loaded with other
    builds, its start took more than 10 s)."""
    errors = tempfile.TemporaryFile(mode="w+")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=errors)
    try:
        end = time.monotonic() + limit
        while "window id #" not in subprocess.run(
                ["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                capture_output=True, text=True).stdout:
            if wm.poll() is not None:
                errors.seek(0)
                raise AssertionError(f"openbox exited ({wm.returncode}) before it took the screen: {errors.read()}")
            assert time.monotonic() < end, f"openbox did not take the screen in {limit} s"
            time.sleep(0.05)
        yield
    finally:
        wm.terminate()
        wm.wait(timeout=HANG_LIMIT)
