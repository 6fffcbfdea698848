"""The demo (scripts/demo.sh) as a newcomer meets it, signed in (conftest.demo_world).

A stream to the Mac mini opens from its card, pairing on the way as the viewer has never met it; the
stand-in viewer shows its window, a strip along the top of the screen that hides nothing of RI
Vidovo's window, takes a change of quality, and goes when the stream is stopped, which the Mac's page
then does not report as a stream that ended on its own. The home dialog makes a join code. A link
sent with the demo script reaches the window as a second launch of RI Vidovo hands it on, and
highlights the Mac's card. Both panes of Files show sample files, each computer's own; the Mac's
terminal shows each line typed under a prompt of its own. The request waiting on the Mac mini
counts down, and is approved from the Approvals page, after the native dialog, and the Mac's daemon
takes the decision signed by this computer's daemon. With this computer's daemon hung, the
computers are listed from the account's tailnet.
"""

import json
import os
import re
import socket
import subprocess
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import DEMO, HANG_LIMIT, demo_world, needs_private_net, until, window_geometry
from native_dialogs import cancel_all, wait_for_dialogs

pytestmark = needs_private_net

MAC = "acct.home-mac"

# Notes when the page has been told both halves of a stream's end: the viewer's own report
# ("disconnected") and the native side's "stream-ended", which may come in either order.
WATCH_STREAM_END = """
const ipc = window.__ZV_IPC__;
const seen = (window.__streamEnd = { disconnected: false, ended: false });
window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload, data) => {
  ipc.deliver(kind, target, index, payload, data);
  if (kind !== 'event') return;
  if (target === 'stream-ended') seen.ended = true;
  if (target === 'stream-event' && JSON.parse(payload).event.event === 'disconnected') seen.disconnected = true;
} };
"""

# Counts the links the page has been handed ("zvstream-open").
COUNT_LINKS = """
const ipc = window.__ZV_IPC__;
window.__links = 0;
window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload, data) => {
  ipc.deliver(kind, target, index, payload, data);
  if (kind === 'event' && target === 'zvstream-open') window.__links += 1;
} };
"""


@pytest.fixture(scope="module")
def demo():
    with demo_world() as world:
        yield world


VIEWER = "Mac mini — stand-in stream viewer"
# The screen's width, and how far down RI Vidovo's window begins to show anything: above that lies
# only the bare margin along its top.
SCREEN_AND_MARGIN = """
const parts = [...document.querySelectorAll('.app > .sidebar, .app > .main')].map((e) => e.getBoundingClientRect().top);
return [screen.width, Math.min(...parts)];
"""


def assert_viewer_hides_nothing(app):
    """The stand-in viewer's window lies in the top right corner of the screen, no taller than the
    margin above RI Vidovo's pages: where no window manager moves it (the demo's virtual display),
    it then hides nothing RI Vidovo shows, whatever the screen's size and the window's place."""
    x, y, width, height = window_geometry(VIEWER)
    screen_width, margin = app.driver.execute_script(SCREEN_AND_MARGIN)
    assert (y, x + width) == (0, screen_width) and x >= 0, (x, y, width, height, screen_width)
    assert 0 < height <= margin, (height, margin)


def test_streams_the_mac_in_the_stand_in_viewer_window_and_stops(demo):
    app = demo.app
    app.wait_for("const c = document.getElementById(arguments[0]);"
                 " const b = c && c.querySelector(\"[data-testid='card-stream']\"); return b && !b.disabled"
                 " && b.getAttribute('aria-disabled') !== 'true'",
                 f"computer-{MAC}")
    demo.by_test_id("card-stream", app.driver.find_element(By.ID, f"computer-{MAC}")).click()

    demo.wait_test_id("stream-live-bar")
    assert demo.wait_line("viewer.log", lambda l: l.startswith("window ")) == \
        "window shown Mac mini — stand-in stream viewer"
    pid = int(next(l for l in demo.lines("viewer.log") if l.startswith("pid "))[4:])
    app.screenshot("demo-streaming")
    assert_viewer_hides_nothing(app)

    # A new quality reaches the viewer, and the viewer's answer reaches the controls.
    demo.wait_test_id("stream-quality")
    demo.by_test_id("stream-quality").find_element(By.XPATH, ".//button[normalize-space()='1440p']").click()
    demo.wait_line("viewer.log", lambda l: l.startswith("recv ") and '"set_quality"' in l and "2560" in l)
    app.wait_for("const c = document.querySelector(\"[data-testid='stream-chip']\");"
                 " return c && c.textContent.includes('1440p')")
    # Its longer text keeps the window in its corner.
    assert_viewer_hides_nothing(app)

    app.driver.execute_script(WATCH_STREAM_END)
    demo.by_test_id("live-bar-stop").click()
    demo.wait_line("viewer.log", lambda l: l == 'recv {"cmd":"disconnect"}')
    demo.wait_test_id("stream-live-bar", present=False)
    demo.wait_test_id("card-stream")
    # The window went with the viewer: its process has ended and been reaped.
    end = time.monotonic() + HANG_LIMIT
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}"), "the stand-in viewer still runs after the stream stopped"

    # A stream the user stopped is no failure: once the page has heard how it ended, the Mac's page
    # has no end box to show for it.
    app.wait_for("return window.__streamEnd.disconnected && window.__streamEnd.ended")
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    app.wait_for("const c = document.querySelector(\"[data-testid='stream-chip']\");"
                 " return c && c.textContent.includes('Not streaming')")
    app.screenshot("demo-stopped")
    ended = app.driver.find_elements(By.CSS_SELECTOR, "[data-testid='stream-ended']")
    assert not ended, ended[0].text


def test_the_home_dialog_makes_a_join_code(demo):
    app = demo.app
    app.driver.execute_script("location.hash = '#/'")
    app.wait_for("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Add computer')")
    app.driver.find_element(By.XPATH, "//button[normalize-space()='Add computer']").click()
    demo.wait_test_id("join-code-make")
    demo.by_test_id("join-code-make").click()
    app.wait_for("const c = document.querySelector(\"[data-testid='join-code']\"); return c && c.textContent")
    assert demo.by_test_id("join-code").text == "zvj3.sample-home-Qx7Lr9TfYw3HsK2m"
    assert not app.driver.find_elements(By.CSS_SELECTOR, "[role='dialog'] [role='alert']")
    demo.by_test_id("home-done").click()
    demo.wait_test_id("home-done", present=False)


def test_a_link_sent_to_the_demo_highlights_the_macs_card(demo):
    app = demo.app
    app.driver.execute_script("location.hash = '#/settings'")
    app.wait_for("return !!document.querySelector('.settings-row')")
    app.driver.execute_script(COUNT_LINKS)
    subprocess.run(["bash", DEMO, "--link", f"zvremote://computers/{MAC}", demo.root], check=True, timeout=HANG_LIMIT)
    # The window goes to the Computers page and highlights the Mac's card for a moment.
    app.wait_for("const c = document.getElementById(arguments[0]); return !!c && c.classList.contains('flash')",
                 f"computer-{MAC}")
    # The link is handed to the page once more a moment later; once that has arrived, nothing of it
    # is left to take the window back to the Computers page during the next test.
    app.wait_for("return window.__links === 2")


def test_a_link_is_not_sent_when_the_demo_is_not_running(tmp_path):
    run = subprocess.run(["bash", DEMO, "--link", f"zvremote://computers/{MAC}", str(tmp_path)],
                         capture_output=True, text=True, timeout=HANG_LIMIT)
    assert run.returncode == 1 and "the demo is not running" in run.stderr, run


def pane_names(app, title):
    return app.driver.execute_script(
        "const box = document.querySelector(`[role=listbox][aria-label='${arguments[0]} files']`);"
        " return box ? [...box.querySelectorAll('.file-name')].map((n) => n.textContent) : [];", title)


def test_both_file_panes_show_sample_files_of_their_own_computer(demo):
    app = demo.app
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}/files")
    try:
        until(lambda: pane_names(app, "This computer") and pane_names(app, "Mac mini"))
    finally:
        app.screenshot("demo-files")
    assert pane_names(app, "This computer") == ["Documents", "todo.txt"]
    assert pane_names(app, "Mac mini") == ["Documents", "Pictures", "notes.md"]


def test_the_macs_terminal_shows_each_line_under_its_prompt(demo):
    app = demo.app
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}/terminal")
    rows = ("return [...document.querySelectorAll('.terminal-host .xterm-rows > div')]"
            ".map((r) => r.textContent.replace(/\\s/g, ' ').trimEnd())")
    prompt = "sam@Mac-mini ~ %"
    expected = [f"{prompt} ls -la", f"{prompt} pwd", prompt]
    try:
        app.wait_for(rows + "[0] === arguments[0]", prompt)
        app.wait_for("return !!document.activeElement?.closest('.terminal-host')")
        app.driver.switch_to.active_element.send_keys("ls -la" + Keys.ENTER + "pwd" + Keys.ENTER)
        until(lambda: app.driver.execute_script(rows)[:3] == expected)
    finally:
        app.screenshot("demo-terminal")
        shown = app.driver.execute_script(rows)[:3]
    assert shown == expected


COUNTDOWN = re.compile(r"Refused automatically in (\d+) s if nobody answers\.")


def test_the_waiting_request_counts_down_between_listings(demo):
    app = demo.app
    app.driver.execute_script("location.hash = '#/approvals'")
    demo.wait_test_id("approval-card")

    def left():
        return int(COUNTDOWN.search(demo.by_test_id("approval-card").text).group(1))

    def listings():
        entries = (json.loads(line) for line in demo.lines("daemon.log"))
        return sum(1 for e in entries if e.get("kind") == "request" and e.get("peer") == "home-mac"
                   and e.get("target") == "/v1/approvals")

    # Near its end the request is asked again and the count starts afresh: it is watched away from that.
    if left() < 40:
        until(lambda: left() > 60)
    first, since, heard = left(), time.monotonic(), listings()
    # Two listings of the Mac's requests and 12 s later, the count has gone down by the time gone
    # by (to within the second it is shown for, and its rounding), not started again.
    until(lambda: listings() >= heard + 2 and time.monotonic() - since >= 12)
    later, gone = left(), time.monotonic() - since
    assert first - gone - 2 <= later <= first - gone + 2, (first, later, gone)


def test_the_request_waiting_on_the_mac_is_approved_from_here(demo):
    app = demo.app
    try:
        app.driver.execute_script("location.hash = '#/approvals'")
        demo.wait_test_id("approval-card")
        card = demo.by_test_id("approval-card")
        assert "photo-backup asks Mac mini to" in card.text, card.text
        assert demo.by_test_id("approval-command").text == "list ~/Pictures to copy new photos to Den PC"
        demo.by_test_id("approval-approve").click()

        [dialog] = wait_for_dialogs(1)
        app.screenshot("demo-approval-confirm")
        assert dialog.labels[0] == "Allow photo-backup to read files on Mac mini?", dialog.labels
        dialog.press("Allow")

        # This computer's daemon signed the decision and the Mac's daemon took it.
        decided = json.loads(demo.wait_line("daemon.log", lambda l: json.loads(l).get("kind") == "approval"))
        assert {k: decided.get(k) for k in ("peer", "id", "decision", "version", "verdict")} == {
            "peer": "home-mac", "id": "req-photos", "decision": "approve", "version": 3, "verdict": "accepted"}
        demo.wait_text("Approved on Mac mini.")
        demo.wait_test_id("approvals-empty")
        assert "Approved" in demo.by_test_id("approval-decided").text
    finally:
        cancel_all()


def demo_daemon(demo, command):
    """Sends one command to the demo's stand-in daemon through its control socket."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(os.path.join(demo.root, "daemon.control"))
        s.sendall(json.dumps(command).encode() + b"\n")
        answer = json.loads(s.makefile(encoding="utf-8").readline())
    assert answer.get("ok"), answer


def test_with_this_computers_daemon_hung_the_computers_come_from_the_tailnet(demo):
    app = demo.app
    with open(os.path.join(demo.root, "scenario.json"), encoding="utf-8") as f:
        scenario = json.load(f)
    hung = dict(scenario, rules=[{"role": "local", "reply": {"silent": True}}] + scenario["rules"])
    demo_daemon(demo, {"op": "scenario", "scenario": hung})
    try:
        app.driver.execute_script("location.hash = '#/'")
        # The account's tailnet lists the sample computers: the Mac mini answers on its tailnet
        # address, Den PC sleeps; none of it reads as this computer being the only one.
        app.wait_for("const s = (id) => document.getElementById(id)?.dataset.state;"
                     " return s('computer-workstation') === 'this' && s('computer-mac-mini') === 'online'"
                     " && s('computer-den-pc') === 'offline'")
        app.screenshot("demo-tailnet")
        shown = app.driver.execute_script("return document.body.innerText")
        assert "This is your only computer so far" not in shown, shown
        assert not app.driver.find_elements(By.ID, f"computer-{MAC}")
    finally:
        demo_daemon(demo, {"op": "scenario", "scenario": scenario})
