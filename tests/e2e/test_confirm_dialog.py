"""daemon_call's confirmation as the person meets it: the native dialog of the real window.

WebDriver reaches only the page, so the dialog is read and answered through the desktop's
accessibility bus (AT-SPI), as assistive technology would: its heading, its message and its two
buttons are what the person sees, and a button is pressed through its own action.

The application's daemon is the stand-in on 127.0.0.1:7313, which needs a private network
namespace. Run from the whole suite, this module starts itself again inside one (with its own X
server and session bus) and passes when that inner run passes.
"""

import base64
import json
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
INSIDE = os.environ.get("VIDOVO_E2E_PRIVATE_NET") == "1"
NETNS_RUN = os.path.join(HERE, "..", "standins", "netns-run")

if not INSIDE:

    def test_confirmation_dialog_in_a_private_namespace():
        env = dict(os.environ, VIDOVO_E2E_PRIVATE_NET="1")
        run = subprocess.run(
            [NETNS_RUN, "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
             sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.abspath(__file__)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        print(run.stdout)
        assert run.returncode == 0, run.stdout[-4000:]

else:
    sys.path.insert(0, os.path.join(HERE, "..", "standins", "daemon"))
    from native_dialogs import alerts, cancel_all, wait_for_dialogs
    from standin_daemon import StandinDaemon

    @pytest.fixture(autouse=True)
    def no_dialog_left():
        """A test that fails with a dialog open leaves none behind for the next."""
        yield
        cancel_all()

    @pytest.fixture(scope="module")
    def zvd():
        with StandinDaemon() as daemon:
            yield daemon

    def start_call(app, key, req):
        """Starts daemon_call from the page; its answer lands in window.__calls[key]."""
        app.driver.execute_script(
            """
            const [key, req] = arguments;
            window.__calls = window.__calls || {};
            window.__calls[key] = null;
            window.__ZV_IPC__.invoke('daemon_call', {req}).then(
              (v) => { window.__calls[key] = ['ok', v]; },
              (e) => { window.__calls[key] = ['error', String(e)]; });
            """, key, req)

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
        # Until the person answers, the call waits and nothing is sent.
        time.sleep(0.3)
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

    def test_refused_routes_show_no_dialog(app, zvd):
        since = zvd.clear()
        start_call(app, "approvers", {"ip": "local", "method": "POST", "path": "/v1/approvers", "body": {}})
        assert answer_of(app, "approvers") == [
            "error", "forbidden: RI Vidovo does not do this from the screen (register or remove approver keys)"]
        assert list(alerts()) == []
        assert zvd.requests(since, path="/v1/approvers") == []
