"""The native confirmation as the person meets it, from the real window on a 1024×768 screen:
daemon_call's questions, and an approval whose texts are as long as a confirmation shows whole.

WebDriver reaches only the page, so the dialog is read and answered through the desktop's
accessibility bus (AT-SPI), as assistive technology would: its heading, its message and its two
buttons are what the person sees, where they lie on the screen, and a button is pressed through
its own action. Keys are pressed through the X server (XTest), as a keyboard presses them, and the
dialog's title and the window it stands over are read from its X window's properties. Once a
question is answered the window has the keyboard again, and still lies under another program's
window that lay over it (the stream viewer's, say).

The application's daemon is the stand-in on 127.0.0.1:7313, which needs a private network
namespace. Run from the whole suite, this module starts itself again inside one (with its own X
server and session bus) and passes when that inner run passes.
"""

import base64
import contextlib
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
INSIDE = os.environ.get("VIDOVO_E2E_PRIVATE_NET") == "1"
NETNS_RUN = os.path.join(HERE, "..", "standins", "netns-run")

if not INSIDE:

    def test_confirmation_dialog_in_a_private_namespace():
        env = dict(os.environ, VIDOVO_E2E_PRIVATE_NET="1")
        run = subprocess.run(
            [NETNS_RUN, os.path.join(HERE, "on-display"), "1600x1000",
             sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.abspath(__file__)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(run.stdout)
        assert run.returncode == 0, run.stdout[-4000:]

else:
    sys.path.insert(0, os.path.join(HERE, "..", "standins", "daemon"))
    from conftest import APP, Session, until, virtual_screen
    from keyboard import press, stacking_place
    from native_dialogs import (alerts, cancel_all, extents, inside, transient_for, wait_for_dialogs, window_manager,
                                x_window_named)
    from standin_daemon import StandinDaemon

    # A small screen of its own: every dialog must fit it, its buttons within reach.
    SCREEN = (1024, 768)
    TITLE = "RI Vidovo"

    @pytest.fixture(autouse=True)
    def no_dialog_left():
        """A test that fails with a dialog open leaves none behind for the next."""
        yield
        cancel_all()

    @pytest.fixture(scope="module")
    def zvd():
        with StandinDaemon() as daemon:
            yield daemon

    @contextlib.contextmanager
    def window_on_screen(size, managed=False):
        """The window on a screen of its own of `size`; with `managed`, a window manager (openbox,
        as a light desktop has) decides there what gets the keyboard."""
        with virtual_screen(*size) as display, window_manager(display) if managed else contextlib.nullcontext():
            session = Session(APP, "RI Vidovo", env={"DISPLAY": display})
            session.display = display
            try:
                yield session
            finally:
                session.close()

    @pytest.fixture(scope="module")
    def app():
        with window_on_screen(SCREEN) as session:
            yield session

    @pytest.fixture(scope="module")
    def managed_app():
        with window_on_screen(SCREEN, managed=True) as session:
            yield session

    def start_call(app, key, req, command="daemon_call"):
        """Starts daemon_call (or `command`, with `req` as its arguments) from the page; its answer
        lands in window.__calls[key]."""
        args = {"req": req} if command == "daemon_call" else req
        app.driver.execute_script(
            """
            const [key, command, args] = arguments;
            window.__calls = window.__calls || {};
            window.__calls[key] = null;
            window.__ZV_IPC__.invoke(command, args).then(
              (v) => { window.__calls[key] = ['ok', v]; },
              (e) => { window.__calls[key] = ['error', String(e)]; });
            """, key, command, args)

    def answer_of(app, key):
        return app.wait_for("return window.__calls[arguments[0]]", key)

    POLICY = {"screen": {"view": True, "control": False}, "files": "read"}
    POLICY_SHOWN = '{"files":"read","screen":{"control":false,"view":true}}'
    KILL_DETAIL = "Commands, mouse and keyboard control, file changes and AI agents work again there."

    def test_cancel_sends_nothing(app, zvd):
        since = zvd.clear()
        start_call(app, "policy", {"ip": "local", "method": "PUT", "path": "/v1/policy", "body": POLICY})
        [dialog] = wait_for_dialogs(1)
        app.screenshot("confirm-policy")
        assert dialog.labels == [
            "Confirm change",
            "Allow RI Vidovo to change what other devices may do on this computer?\n\n"
            "The settings RI Vidovo will send:\n" + POLICY_SHOWN,
        ]
        assert set(dialog.buttons) == {"Allow", "Cancel"}
        # Until the person answers, the call waits and nothing is sent: a call made once the dialog
        # showed reaches the same daemon and is answered, and nothing of the first has come before it.
        start_call(app, "after", {"ip": "local", "method": "GET", "path": "/v1/info"})
        assert answer_of(app, "after")[0] == "ok"
        assert app.driver.execute_script("return window.__calls.policy") is None
        assert zvd.requests(since, path="/v1/policy") == []
        dialog.press("Cancel")
        assert answer_of(app, "policy") == ["error", "cancelled: not confirmed"]
        wait_for_dialogs(0)
        assert zvd.requests(since, path="/v1/policy") == []

    def test_allow_sends_the_request_as_shown(app, zvd):
        since = zvd.clear()
        start_call(app, "kill", {"ip": "local", "method": "post", "path": "/v1/kill", "body": {"engaged": False}})
        [dialog] = wait_for_dialogs(1)
        assert dialog.labels == [
            "Confirm change",
            "Allow RI Vidovo to turn off the kill switch on this computer?\n\n" + KILL_DETAIL,
        ]
        dialog.press("Allow")
        status, resp = answer_of(app, "kill")
        assert status == "ok", resp
        assert resp["status"] == 404  # the stand-in knows no such route: an answer all the same
        [sent] = zvd.requests(since, path="/v1/kill")
        assert sent["method"] == "POST"
        assert json.loads(base64.b64decode(sent["body_b64"])) == {"engaged": False}

    def test_two_dialogs_answer_their_own_calls(app, zvd):
        since = zvd.clear()
        start_call(app, "a", {"ip": "local", "method": "POST", "path": "/v1/kill", "body": {"engaged": False}})
        start_call(app, "b", {"ip": "local", "method": "PUT", "path": "/v1/policy", "body": {"x": 1}})
        dialogs = wait_for_dialogs(2)
        by_message = {d.labels[1].split("?")[0]: d for d in dialogs}
        by_message["Allow RI Vidovo to change what other devices may do on this computer"].press("Allow")
        assert answer_of(app, "b")[0] == "ok"
        assert app.driver.execute_script("return window.__calls.a") is None
        wait_for_dialogs(1)[0].press("Cancel")
        assert answer_of(app, "a") == ["error", "cancelled: not confirmed"]
        assert [r["target"] for r in zvd.requests(since, method="PUT")] == ["/v1/policy"]
        assert zvd.requests(since, path="/v1/kill") == []

    # Keys from the moment the dialog opens: the keyboard starts on Cancel.
    KEYS = [
        ("Enter", [("Return",)], False),
        ("Tab then Enter", [("Tab",), ("Return",)], True),
        ("Escape", [("Escape",)], False),
    ]

    # What records the keys that reach the page.
    KEYS_SEEN = ("window.__keys = []; document.addEventListener('keydown', (e) => window.__keys.push(e.key), true);"
                 " document.querySelector('main h1').focus(); return true;")

    @pytest.mark.parametrize("screen", ["bare screen", "window manager"])
    @pytest.mark.parametrize("keys,allowed", [k[1:] for k in KEYS], ids=[k[0] for k in KEYS])
    def test_the_keyboard_alone_answers_the_dialog(request, zvd, screen, keys, allowed):
        app = request.getfixturevalue("app" if screen == "bare screen" else "managed_app")
        app.wait_for(KEYS_SEEN)
        since = zvd.clear()
        start_call(app, "keys", {"ip": "local", "method": "POST", "path": "/v1/kill", "body": {"engaged": False}})
        [dialog] = wait_for_dialogs(1)
        # Named by its heading and attached to no window, it has the keyboard from the start.
        window = x_window_named("Confirm change", app.display)
        assert window is not None, "no window is titled with the dialog's heading"
        assert transient_for(window, app.display) is None
        dialog.wait_focus("Cancel")
        for chord in keys:
            press(*chord, display=app.display)
            if chord == ("Tab",):
                dialog.wait_focus("Allow")
        if allowed:
            assert answer_of(app, "keys")[0] == "ok"
            assert len(zvd.requests(since, path="/v1/kill")) == 1
        else:
            assert answer_of(app, "keys") == ["error", "cancelled: not confirmed"]
            assert zvd.requests(since, path="/v1/kill") == []
        wait_for_dialogs(0)
        # Once it is answered, the keys go to the window again, none of the dialog's among them. The
        # window manager hands the window the keyboard back a moment after the dialog goes, and the
        # page knows it once its view has the keyboard.
        app.wait_for("return document.hasFocus()")
        assert app.driver.execute_script("return window.__keys") == []
        press("Shift_L", display=app.display)
        app.wait_for("return window.__keys.includes('Shift')")

    # Another program's window (the stream viewer's, say), which opens over the application's.
    OTHER = "Another program"
    OTHER_WINDOW = ("import sys, gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk;"
                    " w = Gtk.Window(title=sys.argv[1]); w.set_default_size(320, 120); w.move(0, 0);"
                    " w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()")

    @contextlib.contextmanager
    def window_over(app):
        """Another program's window on the window's screen, over it, until the block ends."""
        other = subprocess.Popen([sys.executable, "-c", OTHER_WINDOW, OTHER], env=dict(os.environ, DISPLAY=app.display))
        try:
            def opened():
                assert other.poll() is None, f"the other window's program ended ({other.returncode})"
                return x_window_named(OTHER, app.display) is not None

            until(opened)
            yield
        finally:
            other.terminate()
            other.wait(timeout=10)

    @pytest.mark.parametrize("screen", ["bare screen", "window manager"])
    def test_the_keyboard_comes_back_without_raising_the_window_over_others(request, zvd, screen):
        app = request.getfixturevalue("app" if screen == "bare screen" else "managed_app")
        with window_over(app):
            # The other window opens over the window.
            until(lambda: stacking_place(OTHER, app.display) > stacking_place(TITLE, app.display))
            app.wait_for(KEYS_SEEN)
            start_call(app, "under", {"ip": "local", "method": "POST", "path": "/v1/kill", "body": {"engaged": False}})
            [dialog] = wait_for_dialogs(1)
            dialog.wait_focus("Cancel")
            press("Escape", display=app.display)
            assert answer_of(app, "under") == ["error", "cancelled: not confirmed"]
            wait_for_dialogs(0)
            # The window has the keyboard again, and lies where it lay: under the other program's.
            app.wait_for("return document.hasFocus()")
            press("Shift_L", display=app.display)
            app.wait_for("return window.__keys.includes('Shift')")
            assert stacking_place(OTHER, app.display) > stacking_place(TITLE, app.display)

    def test_refused_routes_show_no_dialog(app, zvd):
        since = zvd.clear()
        start_call(app, "approvers", {"ip": "local", "method": "POST", "path": "/v1/approvers", "body": {}})
        assert answer_of(app, "approvers") == [
            "error", "forbidden: RI Vidovo does not do this from the screen (register or remove approver keys)"]
        assert list(alerts()) == []
        assert zvd.requests(since, path="/v1/approvers") == []

    def words(count, word):
        """A text of exactly `count` characters made of `word` and single spaces, ending in a letter."""
        return ((word + " ") * count)[:count - 1] + "s"

    # What an approval shows, as another computer sent it: a summary and an endpoint (which the
    # signature covers too), as long as a confirmation shows them whole, with and without spaces.
    LONG_REQUESTS = [
        ("a 120-character word", "/srv/" + "b" * 115, "/v1/files/" + "c" * 110),
        ("a 200-character word", "/srv/" + "b" * 195, "/v1/files/" + "c" * 110),
        ("200 characters of words", words(200, "rebuild"), "/v1/run/" + "d" * 112),
        ("a 200-character endpoint and no summary", "", "/v1/files/" + "e" * 190),
    ]

    def ask_to_approve(app, zvd, summary, endpoint):
        """Starts the approval of a request of this computer's daemon with these texts; its answer
        lands in window.__calls.long."""
        request = {"id": "long-1", "caller": "ci-bot", "scope": "files", "endpoint": endpoint, "summary": summary}
        zvd.set_scenario({"approvals": {"lists": {"local": [request]}}})
        start_call(app, "long", {"ip": "local", "id": "long-1", "decision": "approve", "remember": False,
                                 "signed": False}, command="approver_decide")

    def assert_within(dialog, screen_size):
        """The dialog lies within the screen, each of its texts within it, its buttons on the screen."""
        screen = (0, 0, *screen_size)
        box = extents(dialog.node)
        assert inside(box, screen), f"the dialog {box} runs past the screen {screen}"
        for label in dialog.label_nodes:
            assert inside(extents(label), box), f"{label.get_name()[:40]}… lies at {extents(label)}, the dialog at {box}"
        for name in ("Allow", "Cancel"):
            assert inside(extents(dialog.buttons[name]), screen), f"{name} lies off the screen"

    @pytest.mark.parametrize("summary,endpoint", [r[1:] for r in LONG_REQUESTS], ids=[r[0] for r in LONG_REQUESTS])
    def test_a_long_request_is_shown_whole_within_the_screen(app, zvd, summary, endpoint):
        ask_to_approve(app, zvd, summary, endpoint)
        [dialog] = wait_for_dialogs(1)
        app.screenshot("confirm-long-" + str(len(summary)) + "-" + str(len(endpoint)))
        message = dialog.labels[1]
        shown = (summary[0].upper() + summary[1:]) if summary else endpoint[0].upper() + endpoint[1:]
        assert shown in message, message
        if summary:
            assert "Request: " + endpoint in message, message
        assert_within(dialog, SCREEN)
        dialog.press("Cancel")
        assert answer_of(app, "long") == ["error", "cancelled: not approved"]

    # A screen narrower than a dialog's usual lines.
    NARROW = (400, 400)

    @pytest.fixture(scope="module")
    def narrow_app():
        with window_on_screen(NARROW) as session:
            yield session

    def test_on_a_narrow_screen_the_lines_narrow_to_fit(narrow_app, zvd):
        summary, endpoint = LONG_REQUESTS[0][1:]
        ask_to_approve(narrow_app, zvd, summary, endpoint)
        [dialog] = wait_for_dialogs(1)
        assert summary in dialog.labels[1] and "Request: " + endpoint in dialog.labels[1]
        assert_within(dialog, NARROW)
        dialog.press("Cancel")
        assert answer_of(narrow_app, "long") == ["error", "cancelled: not approved"]

    def test_a_question_that_cannot_fit_the_screen_is_not_asked(narrow_app, zvd):
        since = zvd.clear()
        settings = {"note": "n" * 880}  # settings as long as a confirmation shows, without a space
        start_call(narrow_app, "huge", {"ip": "local", "method": "PUT", "path": "/v1/policy", "body": settings})
        # Not shown, so nothing is sent that the person could not read whole; and since they were
        # never asked, the answer is this computer's failure, not their refusal.
        assert answer_of(narrow_app, "huge") == [
            "error", "unavailable: RI Vidovo's question does not fit on this screen, so it was not shown and nothing "
                     "was changed. Try again at a larger screen resolution or a smaller display scale."]
        assert list(alerts()) == []
        assert zvd.requests(since, path="/v1/policy") == []
        with open(os.path.join(narrow_app.root, "webdriver.log"), encoding="utf-8", errors="replace") as log:
            assert "a confirmation was not shown: it does not fit on this screen" in log.read()
