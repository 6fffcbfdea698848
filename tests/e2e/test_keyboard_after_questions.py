"""Where the keyboard goes once a question is answered, in the real window: back to the control that
asked it, or to what took that control's place, never to nothing (the page's body, where Tab starts
again from the top of the window).

The controls are pressed, and the native confirmation answered, with keys pressed through the X
server (XTest), as a keyboard presses them, on a display without a window manager and with the
pointer away from the window, so that keys reach the window only while it holds the X keyboard
focus; what has the keyboard in the page is read through WebDriver (document.activeElement), and a
further key press shows that the keyboard is really there. Settings' approver key runs under keyring-run (a keyring of its own) with the stand-in `zv`
where an installed copy carries it; the clipboard dialog, the approval callout and the stream dock
are the sample account's, with "Mac mini" streamed through the stand-in viewer as in
test_streaming.py. The daemon ports need the private network namespace the e2e run is started in
(tests/CMakeLists.txt).
"""

import os
import shutil
import time

import pytest

from conftest import (APP, HANG_LIMIT, Session, World, accessibility_bus_address, app_with_standin_viewer,
                      needs_private_net, virtual_screen)
from keyboard import focus_holder, move_pointer_off, press
from native_dialogs import cancel_all, wait_for_dialogs
from standin_daemon import StandinDaemon
from test_streaming import MAC_IP, scenario, stand_in_streaming, wait_stream_button

pytestmark = needs_private_net

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
KEYRING_RUN = os.path.join(STANDINS, "keyring-run")
# Each window on a screen of its own, so that the keys pressed reach it and no other.
SCREEN = (1280, 800)
TITLE = "RI Vidovo"

# How the native question is answered, from the moment it opens with the keyboard on Cancel.
ANSWERS = [
    ("Cancel", [("Return",)], False),
    ("Escape", [("Escape",)], False),
    ("the action", [("Tab",), ("Return",)], True),
]
ANSWER_IDS = [a[0] for a in ANSWERS]
ANSWER_KEYS = [a[1:] for a in ANSWERS]


ACTIVE = """
const el = document.activeElement;
if (!el || el === document.body) return null;
return el.getAttribute('data-testid') || (el.tagName + ':' + (el.textContent || '').trim());
"""


def active(app):
    """What has the keyboard in the page: its test id (or tag and text), None for nothing."""
    return app.driver.execute_script(ACTIVE)


def wait_active(app, expected, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    seen = None
    while time.monotonic() < end:
        seen = active(app)
        if seen == expected:
            return
        time.sleep(0.05)
    raise AssertionError(f"the keyboard never reached {expected!r}; it is on {seen!r}")


def key(app, *chord):
    """Presses `chord` on the window's own screen."""
    press(*chord, display=app.display)


def press_on(app, test_id, within=None):
    """Puts the keyboard on the control `test_id` (inside the element of id `within`, when given),
    once there is one, and presses Enter there through the X server."""
    app.wait_for("const root = arguments[1] ? document.getElementById(arguments[1]) : document;"
                 " const b = root?.querySelector(arguments[0]); if (b) b.focus();"
                 " return !!b && document.activeElement === b;", f"[data-testid='{test_id}']", within)
    key(app, "Return")


def answer(app, keys, dialog):
    """Answers the open native question with `keys`; waits for it to go and for the window to have
    the keyboard again."""
    dialog.wait_focus("Cancel")
    for chord in keys:
        key(app, *chord)
        if chord == ("Tab",):
            dialog.wait_focus([b for b in dialog.buttons if b != "Cancel"][0])
    wait_for_dialogs(0)
    wait_window_focus(app)


def wait_window_focus(app, limit=HANG_LIMIT):
    """Waits until the window holds the X keyboard focus and its page knows it, which it needs to
    draw its focus mark."""
    end = time.monotonic() + limit
    while True:
        holder, page = focus_holder(app.display), app.driver.execute_script("return document.hasFocus()")
        if holder == TITLE and page:
            return
        assert time.monotonic() < end, f"the X keyboard focus is on {holder or 'no window'}; the page has it: {page}"
        time.sleep(0.05)


def pointer_away(session):
    """The pointer off the window on its bare screen: keys reach the window only through the focus."""
    wait_window_focus(session)
    move_pointer_off(TITLE, session.display)


MAC = "acct.home-mac"
CARD = f"computer-{MAC}"
# What the Mac's daemon holds for its owner while this computer's viewer asks to pair with it.
PAIR_REQUEST = {"id": "req-pair", "caller": "zv-stream-view", "scope": "control", "endpoint": "/v1/stream/pair",
                "summary": "pair Workstation's stream viewer", "requester_kind": "connect",
                "requester_device": "workstation"}


def sample_scenario(pairing_asks=False):
    """The sample account, the Mac streamed through the stand-in viewer, its clipboard holding
    text; with `pairing_asks`, a pairing is held on the Mac while its request waits for approval."""
    s = scenario(hold=pairing_asks)
    s["rules"] = [{"peer": "home-mac", "method": "GET", "path": "/v1/clipboard",
                   "reply": {"json": {"kind": "text", "text": "milk, bread"}}},
                  {"peer": "home-mac", "method": "GET", "path": "/v1/approvers", "reply": {"json": {"approvers": []}}},
                  ] + s["rules"]
    if pairing_asks:
        s["approvals"] = {"lists": {"home-mac": [PAIR_REQUEST]}}
    return s


@pytest.fixture(scope="module")
def zvd():
    with StandinDaemon(scenario=sample_scenario(), extra_args=("--stream-port", f"{MAC_IP}:47989")) as daemon:
        yield daemon


# ---- Settings: the approver key ----------------------------------------------------------------


@pytest.fixture(scope="module")
def settings_world(zvd):
    """The window under keyring-run, with the stand-in `zv` where an installed copy carries it."""
    root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vidovo-e2e-questions-{os.getpid()}")
    shutil.rmtree(root, ignore_errors=True)
    app_dir = os.path.join(root, "app")
    os.makedirs(os.path.join(app_dir, "bin"))
    os.makedirs(os.path.join(app_dir, "libexec", "ri-vidovo"))
    binary = os.path.join(app_dir, "bin", "ri-vidovo")
    shutil.copy2(APP, binary)
    os.symlink(os.path.realpath(os.path.join(STANDINS, "zv")), os.path.join(app_dir, "libexec", "ri-vidovo", "zv"))

    def prepare(env):
        env["ZV_STANDIN_LOG"] = os.path.join(root, "zv.log")
        # keyring-run gives the window a session bus of its own; the dialogs are still read on
        # this session's accessibility bus.
        env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address()

    with virtual_screen(*SCREEN) as display:
        session = Session(binary, "RI Vidovo", prepare=prepare, env={"DISPLAY": display},
                          driver=lambda port: [KEYRING_RUN, "WebKitWebDriver", f"--port={port}"])
        session.display = display
        try:
            world = World(session, root)
            session.driver.execute_script("location.hash = '#/settings'")
            pointer_away(session)
            world.wait_test_id("settings-approver-toggle")
            world.by_test_id("settings-approver-toggle").click()
            # Register here is offered once the key is read and the tool found.
            session.wait_for("const b = document.querySelector(\"[data-testid='settings-register-here']\");"
                             " return b && !b.disabled")
            yield world
        finally:
            cancel_all()
            session.close()
            shutil.rmtree(root, ignore_errors=True)


def zv_runs(world):
    return sum(1 for line in world.lines("zv.log") if line.startswith("args\tapprover\tadd"))


@pytest.mark.parametrize("keys,allowed", ANSWER_KEYS, ids=ANSWER_IDS)
def test_register_here_keeps_the_keyboard(settings_world, keys, allowed):
    world = settings_world
    app = world.app
    before = zv_runs(world)
    press_on(app, "settings-register-here")
    [dialog] = wait_for_dialogs(1)
    answer(app, keys, dialog)
    if allowed:
        world.wait_test_id("settings-register-output")
        said = world.by_test_id("settings-register-output").text
        assert zv_runs(world) == before + 1, f"zv did not run; the page said: {said}"
    wait_active(app, "settings-register-here")
    # The keyboard is really there: Enter asks again.
    key(app, "Return")
    [dialog] = wait_for_dialogs(1)
    dialog.press("Cancel")
    wait_for_dialogs(0)
    wait_active(app, "settings-register-here")


def test_replace_key_cancelled_on_the_page_gives_the_keyboard_back(settings_world):
    app = settings_world.app
    press_on(app, "settings-replace-key")
    wait_active(app, "settings-replace-confirm")
    # What the Cancel beside "Yes, replace it" leaves is Replace key again.
    key(app, "Tab")
    wait_active(app, "settings-replace-cancel")
    key(app, "Return")
    wait_active(app, "settings-replace-key")


@pytest.mark.parametrize("keys,allowed", ANSWER_KEYS, ids=ANSWER_IDS)
def test_replace_key_keeps_the_keyboard(settings_world, keys, allowed):
    app = settings_world.app
    pubkey = app.invoke("approver_info")[1]["pubkey"]
    press_on(app, "settings-replace-key")
    wait_active(app, "settings-replace-confirm")
    key(app, "Return")
    [dialog] = wait_for_dialogs(1)
    answer(app, keys, dialog)
    if allowed:
        app.wait_for("return document.body.innerText.includes('Made a new approver key.')")
        assert app.invoke("approver_info")[1]["pubkey"] != pubkey
    else:
        assert app.invoke("approver_info")[1]["pubkey"] == pubkey
    wait_active(app, "settings-replace-key")
    key(app, "Return")
    wait_active(app, "settings-replace-confirm")
    key(app, "Tab")
    key(app, "Return")
    wait_active(app, "settings-replace-key")


# ---- the sample account: the clipboard dialog, the approval callout, the stream dock -----------

@pytest.fixture(scope="module")
def sample_world(zvd):
    root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vidovo-e2e-questions-sample-{os.getpid()}")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    binary = app_with_standin_viewer(os.path.join(root, "app"))
    config = {}

    def prepare(env):
        config["viewer"] = stand_in_streaming(env, root, [{"outcome": "success"}])

    with virtual_screen(*SCREEN) as display:
        session = Session(binary, "RI Vidovo", prepare=prepare, env={"DISPLAY": display})
        session.display = display
        try:
            world = World(session, root)
            world.zvd = zvd
            world.viewer = config["viewer"]
            pointer_away(session)
            wait_stream_button(session)
            yield world
        finally:
            cancel_all()
            session.close()
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def sample(sample_world):
    """The sample world, its Mac card back to its Stream button after the test, whatever it left."""
    yield sample_world
    cancel_all()
    sample_world.app.driver.execute_script(
        "for (const id of ['stream-launch-cancel', 'live-bar-stop'])"
        "  document.querySelector(`[data-testid='${id}']`)?.click();")
    sample_world.zvd.set_scenario(sample_scenario())
    wait_stream_button(sample_world.app)


def test_the_clipboard_dialog_keeps_the_keyboard_on_what_was_pressed(sample):
    world = sample
    app = world.app
    app.wait_for("const card = document.getElementById(arguments[0]);"
                 " const b = card && [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Clipboard'"
                 " && b.getAttribute('aria-disabled') !== 'true'); if (b) b.click(); return !!b;",
                 CARD)
    world.wait_test_id("clipboard-get")
    try:
        since = world.zvd.clear()
        press_on(app, "clipboard-get")
        app.wait_for("return document.querySelector('[data-testid=clipboard-content] pre')?.textContent"
                     " === 'milk, bread'")
        wait_active(app, "clipboard-get")
        # Enter there fetches it again.
        key(app, "Return")
        end = time.monotonic() + HANG_LIMIT
        while len(world.zvd.requests(since, peer="home-mac", method="GET", path="/v1/clipboard")) < 2:
            assert time.monotonic() < end, "the second Enter on Get fetched nothing"
            time.sleep(0.05)
        app.wait_for("return !!document.querySelector('[data-testid=clipboard-content]')")
        wait_active(app, "clipboard-get")
    finally:
        world.by_test_id("clipboard-close").click()
        app.wait_for("return ![...document.querySelectorAll('dialog')].some((d) => d.open)")


def ask_to_pair(world):
    """Starts a stream of the Mac that must pair first, while the Mac holds the pairing for its
    owner's approval; answers once the card's approval callout shows, with the launch's Cancel on
    the keyboard."""
    hosts = os.path.join(world.viewer, "hosts", MAC_IP + ".pem")
    if os.path.exists(hosts):
        os.remove(hosts)
    world.zvd.set_scenario(sample_scenario(pairing_asks=True))
    wait_stream_button(world.app)
    press_on(world.app, "card-stream", CARD)
    wait_active(world.app, "stream-launch-cancel")
    world.app.wait_for("return !!document.getElementById(arguments[0])?.querySelector(\"[data-testid='inline-approval']\")",
                       CARD)


def end_launch(world):
    """Cancels the launch from the keyboard, which goes to the card's Stream again."""
    key(world.app, "Return")
    wait_active(world.app, "card-stream")


@pytest.mark.parametrize("keys,allowed", ANSWER_KEYS, ids=ANSWER_IDS)
def test_approving_in_the_callout_gives_the_keyboard_to_the_launch(sample, keys, allowed):
    world = sample
    app = world.app
    ask_to_pair(world)
    press_on(app, "inline-approval-approve", CARD)
    [dialog] = wait_for_dialogs(1)
    answer(app, keys, dialog)
    if allowed:
        # The request is decided and its callout goes; the launch it was about keeps the keyboard.
        app.wait_for("return !document.querySelector(\"[data-testid='inline-approval']\")")
        wait_active(app, "stream-launch-cancel")
    else:
        wait_active(app, "inline-approval-approve")
        key(app, "Shift_L", "Tab")
        key(app, "Shift_L", "Tab")
        wait_active(app, "stream-launch-cancel")
    end_launch(world)


def test_denying_in_the_callout_gives_the_keyboard_to_the_launch(sample):
    world = sample
    ask_to_pair(world)
    press_on(world.app, "inline-approval-deny", CARD)
    world.app.wait_for("return !document.querySelector(\"[data-testid='inline-approval']\")")
    wait_active(world.app, "stream-launch-cancel")
    end_launch(world)


def test_hiding_the_dock_gives_the_keyboard_to_the_cards_controls(sample):
    world = sample
    app = world.app
    world.zvd.set_scenario(sample_scenario())
    wait_stream_button(app)
    press_on(world.app, "card-stream", CARD)
    wait_active(app, "live-bar-stop")
    world.wait_test_id("stream-dock-panel")
    app.driver.execute_script("document.querySelector(\"[data-testid='stream-dock-panel'] "
                              "button[aria-label='Hide stream controls']\").focus()")
    key(app, "Return")
    world.wait_test_id("stream-dock-panel", present=False)
    wait_active(app, "live-bar-controls")
    # Enter there shows the dock again.
    key(app, "Return")
    world.wait_test_id("stream-dock-panel")
    press_on(app, "live-bar-stop", CARD)
    wait_active(app, "card-stream")
