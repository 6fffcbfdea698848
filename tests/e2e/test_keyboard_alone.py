"""The real window met with the keyboard alone, as a person meets it on a first start.

WebDriver's automation keeps its page focused whatever the page does, so a keyboard that goes dead
cannot be seen through it. Here the window is started as a user starts it, without WebDriver: keys
are pressed through the X server (XTest), as a keyboard presses them, and what has the keyboard is
read from the accessibility tree (AT-SPI), as a screen reader reads it. The account is the sample
one (tests/e2e/scenarios/sample-computers.json), signed in. The daemon ports need the private
network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import os
import shutil
import subprocess
import tempfile
import time

import gi
import pytest

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from conftest import APP, needs_private_net  # noqa: E402
from keyboard import press  # noqa: E402
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402

pytestmark = needs_private_net


def _window_app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "dir.ud.idovez":
            return app
    return None


def focused():
    """The element that has the keyboard, as "<role>:<name>", or None when nothing in the window has it."""
    app = _window_app()
    found = []

    def walk(node, depth):
        if node is None or depth > 80 or found:
            return
        try:
            states = node.get_state_set()
            children = node.get_child_count()
        except gi.repository.GLib.Error:
            return  # the page replaced it meanwhile
        if states.contains(Atspi.StateType.FOCUSED) and node.get_role() != Atspi.Role.SCROLL_PANE:
            # The document stands between the view and what has the keyboard inside it.
            if node.get_role() != Atspi.Role.DOCUMENT_WEB or not _focused_below(node):
                found.append(f"{node.get_role_name()}:{node.get_name() or ''}")
                return
        for i in range(children):
            walk(node.get_child_at_index(i), depth + 1)

    walk(app, 0)
    return found[0] if found else None


def _focused_below(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and (child.get_state_set().contains(Atspi.StateType.FOCUSED) or _focused_below(child)):
            return True
    return False


def wait_focus(expected, limit=20.0):
    end = time.monotonic() + limit
    seen = None
    while time.monotonic() < end:
        seen = focused()
        if seen == expected:
            return
        time.sleep(0.1)
    raise AssertionError(f"the keyboard never reached {expected!r}; it is on {seen!r}")


@pytest.fixture
def first_start():
    """The window on its first start, as a user starts it, with folders of its own."""
    root = tempfile.mkdtemp(prefix="vidovo-e2e-keys-")
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[var] = os.path.join(root, sub)
    env.pop("NO_AT_BRIDGE", None)
    with StandinDaemon(scenario=compose("sample-computers.json")):
        with open(os.path.join(root, "window.log"), "w") as log:
            window = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                yield
            finally:
                window.terminate()
                window.wait(timeout=10)
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("close", [[("Escape",)], [("Shift_L", "Tab"), ("Return",)]], ids=["Escape", "Skip for now"])
def test_closing_the_welcome_leaves_the_keyboard_on_the_page(first_start, close):
    # The welcome opens with the keyboard in its list of computers ("section"); "Skip for now"
    # stands before it. The first wait includes the window's start.
    wait_focus("section:", limit=60)
    for chord in close:
        press(*chord)
        if chord == ("Shift_L", "Tab"):
            wait_focus("push button:Skip for now")
    wait_focus("heading:Computers")
    press("Tab")
    wait_focus("push button:Add computer")
