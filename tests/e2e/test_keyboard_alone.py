"""The real window met with the keyboard alone, as a person meets it on a first start.

WebDriver's automation keeps its page focused whatever the page does, so a keyboard that goes dead
cannot be seen through it. Here the window is started as a user starts it, without WebDriver: keys
are pressed through the X server (XTest), as a keyboard presses them, and what has the keyboard is
read from the accessibility tree (AT-SPI), as a screen reader reads it. The account is the sample
one (tests/e2e/scenarios/sample-computers.json), signed in. Closing the welcome leaves the keyboard
on the page; a control that a key press replaces (Stream by Stop, Review by the Approvals page, a
decided request by the next) hands it on, with the Mac streamed through the stand-in viewer as in
test_streaming.py. The daemon ports need the private network namespace the e2e run is started in
(tests/CMakeLists.txt).
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time

import gi
import pytest

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from conftest import APP, HANG_LIMIT, accessibility_bus_address, app_with_standin_viewer, needs_private_net  # noqa: E402
from keyboard import press  # noqa: E402
from compose import compose, load  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402
from test_streaming import MAC_IP, scenario, stand_in_streaming  # noqa: E402

pytestmark = needs_private_net


def _window_app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "dir.ud.idovez":
                return app
        except gi.repository.GLib.Error:
            continue  # a program that has just ended (the stand-in viewer's window, say)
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
            try:
                child = node.get_child_at_index(i)
            except gi.repository.GLib.Error:
                continue  # gone meanwhile
            walk(child, depth + 1)

    walk(app, 0)
    return found[0] if found else None


def _focused_below(node):
    try:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and (child.get_state_set().contains(Atspi.StateType.FOCUSED) or _focused_below(child)):
                return True
    except gi.repository.GLib.Error:
        pass  # the page replaced it meanwhile
    return False


def wait_focus(expected, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    seen = None
    while time.monotonic() < end:
        seen = focused()
        if seen == expected:
            return
        time.sleep(0.1)
    raise AssertionError(f"the keyboard never reached {expected!r}; it is on {seen!r}")


def focus_place():
    """What has the keyboard and what holds it, as ["<role>:<name>", its parent's, ...] up to the
    window, or [] when nothing in the window has it; and where it lies in the tree, as the index of
    each node among its parent's children on the way down, which tells apart two controls that
    read the same. The holders are read on the way down the tree, as the accessibility bus does not
    always answer a node's parent."""
    app = _window_app()
    path, place = [], []

    def walk(node, depth, above, at):
        if node is None or depth > 80 or path:
            return
        try:
            states = node.get_state_set()
            children = node.get_child_count()
            here = f"{node.get_role_name()}:{node.get_name() or ''}"
        except gi.repository.GLib.Error:
            return  # the page replaced it meanwhile
        if states.contains(Atspi.StateType.FOCUSED) and node.get_role() not in (Atspi.Role.SCROLL_PANE, Atspi.Role.DOCUMENT_WEB):
            path.extend([here, *reversed(above)])
            place.extend(at)
            return
        for i in range(children):
            try:
                child = node.get_child_at_index(i)
            except gi.repository.GLib.Error:
                continue  # gone meanwhile
            walk(child, depth + 1, above + [here], at + [i])

    walk(app, 0, [], [])
    return path, place


def focused_within():
    """What has the keyboard and what holds it, as focus_place has it."""
    return focus_place()[0]


def _on(path, control, within, says):
    return (bool(path) and path[0].startswith(control) and says in path[0]
            and any(holder.startswith(within) for holder in path[1:]))


def wait_focus_on(control, within, says="", limit=HANG_LIMIT):
    """Waits until the keyboard is on what `control` ("<role>:<name>") begins, whose name holds
    `says`, inside an element whose "<role>:<name>" begins with `within`."""
    end = time.monotonic() + limit
    seen = []
    while time.monotonic() < end:
        seen = focused_within()
        if _on(seen, control, within, says):
            return
        time.sleep(0.1)
    raise AssertionError(f"the keyboard never reached {control!r} ({says!r}) in {within!r}; it is on {seen[:4]!r}")


def tab_to(control, within, key=("Tab",), most=30):
    """Presses `key` until the keyboard is on `control` inside `within` (as wait_focus_on has them);
    after each press, waits until the keyboard has moved, however long a loaded machine takes to
    pass the key through the X server, the window and its web process and tell the accessibility
    bus (a second press sent meanwhile would move it twice, past what is looked for)."""
    for _ in range(most):
        before = focus_place()
        press(*key)
        end = time.monotonic() + HANG_LIMIT
        now = before
        while now == before:
            assert time.monotonic() < end, f"{key} did not move the keyboard from {before[0][:4]!r}"
            time.sleep(0.05)
            now = focus_place()
        if _on(now[0], control, within, ""):
            return
    raise AssertionError(f"{key} never reached {control!r} in {within!r}; it is on {focused_within()[:4]!r}")


@contextlib.contextmanager
def window_on_first_start(scenario, daemon_args=(), prepare=None):
    """The window on its first start, as a user starts it, with folders of its own, against the
    stand-in daemon playing `scenario` (started with `daemon_args`); `prepare(env, root)` runs
    before it starts and may answer another executable to start. Yields the folder of the run."""
    root = tempfile.mkdtemp(prefix="vidovo-e2e-keys-")
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[var] = os.path.join(root, sub)
    env.pop("NO_AT_BRIDGE", None)
    env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address()
    binary = (prepare(env, root) if prepare else None) or APP
    with StandinDaemon(scenario=scenario, extra_args=daemon_args):
        with open(os.path.join(root, "window.log"), "w") as log:
            window = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                yield root
            finally:
                window.terminate()
                window.wait(timeout=HANG_LIMIT)
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def first_start():
    with window_on_first_start(compose("sample-computers.json")):
        yield


@pytest.mark.parametrize("close", [[("Escape",)], [("Shift_L", "Tab"), ("Return",)]], ids=["Escape", "Skip for now"])
def test_closing_the_welcome_leaves_the_keyboard_on_the_page(first_start, close):
    # The welcome opens with the keyboard in its list of computers ("section"); "Skip for now"
    # stands before it. The first wait includes the window's start.
    wait_focus("section:")
    for chord in close:
        press(*chord)
        if chord == ("Shift_L", "Tab"):
            wait_focus("push button:Skip for now")
    wait_focus("heading:Computers")
    press("Tab")
    wait_focus("push button:Add computer")


@pytest.fixture
def first_start_with_a_stream():
    """The window on its first start, from a copy with the stand-in viewer beside it, already
    paired with the Mac, and two requests waiting on the Mac; answers the folder its stand-ins log
    into."""
    waiting = load("mac-approval.json")
    photos = waiting["approvals"]["lists"]["home-mac"][0]
    backup = {**photos, "id": "req-backup", "caller": "nightly", "scope": "run", "endpoint": "/v1/run",
              "summary": "run the nightly backup"}
    s = scenario()
    s["approvals"] = {"lists": {"home-mac": [photos, backup]}}
    s["rules"] = waiting["rules"] + s["rules"]

    def prepare(env, root):
        os.makedirs(os.path.join(root, "logs"))
        stand_in_streaming(env, os.path.join(root, "logs"), [{"outcome": "success"}])
        return app_with_standin_viewer(os.path.join(root, "app"))

    with window_on_first_start(s, ("--stream-port", f"{MAC_IP}:47989"), prepare) as root:
        yield os.path.join(root, "logs")


def viewers_started(logs):
    try:
        with open(os.path.join(logs, "viewer.log"), encoding="utf-8") as f:
            return sum(1 for line in f if line.startswith("args\t"))
    except FileNotFoundError:
        return 0


def wait_viewers(logs, count, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    while viewers_started(logs) < count:
        assert time.monotonic() < end, f"the stream viewer was not started {count} times"
        time.sleep(0.1)


def test_the_keyboard_goes_to_what_takes_the_pressed_controls_place(first_start_with_a_stream):
    logs = first_start_with_a_stream
    # The welcome's Try streaming keeps the keyboard while its stream opens, and after.
    # (Its row offers it once the Mac's daemon has answered, so the keyboard may go round first.)
    wait_focus("section:")
    tab_to("push button:Try streaming", "list item:Mac mini")
    press("Return")
    wait_viewers(logs, 1)
    wait_focus_on("push button:Try streaming", "list item:Mac mini")

    # On the card, Stop gives the keyboard to Stream, and Stream (through its launch) to Stop.
    press("Escape")
    wait_focus("heading:Computers")
    tab_to("push button:Stop", "article:Mac mini")
    press("Return")
    wait_focus_on("push button:Stream", "article:Mac mini")
    press("Return")
    wait_viewers(logs, 2)
    wait_focus_on("push button:Stop", "article:Mac mini")
    press("Return")
    wait_focus_on("push button:Stream", "article:Mac mini")

    # The banner's Review gives it to the first request waiting, and a decision to the next one.
    tab_to("link:Review", "", key=("Shift_L", "Tab"))
    press("Return")
    wait_focus_on("toggle button:", "landmark:", says="list ~/Pictures")
    tab_to("push button:Deny", "landmark:photo-backup is asking Mac mini")
    press("Return")
    wait_focus_on("toggle button:", "landmark:", says="run the nightly backup")
