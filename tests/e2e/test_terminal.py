"""The terminal tab of a computer, in the real window, against the stand-in daemon.

The account holds the sample computers (tests/e2e/scenarios/sample-computers.json), signed in; the
Mac mini's terminal socket is reached through the connect service's dial route. By default the
stand-in echoes every frame it gets, so a typed line comes back as the shell's output would. The
first walk types a line and sees it in the widget, makes the window smaller, and leaves the tab;
the second ends the remote process and starts a new session. Later ones pour out 50 MiB of output
and 16 MiB of text messages, paste 8 MiB into a shell that echoes as it reads and into one that
takes no input, send input to a shell that stops taking it for longer than the stall limit, leave
the terminal by keyboard alone, show where the keyboard is as it comes and goes, keep the cursor
blinking only for the desktop's blink timeout after a key (a desktop setting of 3 s here, in GTK's
settings file), and reload the page in the middle of such a paste.

The tests run in order on one window. The daemon ports need the private network namespace the e2e
run is started in (tests/CMakeLists.txt).
"""

import base64
import contextlib
import json
import os
import subprocess
import time
from urllib.parse import parse_qs, urlsplit

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import APP, HANG_LIMIT, Session, needs_private_net, until

from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

MAC = "acct.home-mac"
MAC_NAME = "Mac mini"
LINE = "echo typed-in-the-window"
CHIP = "return (document.querySelector('[data-testid=terminal-status]')?.textContent ?? null)"
SCREEN = "return (document.querySelector('.terminal-host .xterm-rows')?.textContent ?? '')"
GRID_ROWS = "return document.querySelectorAll('.terminal-host .xterm-rows > div').length"
WIDGET_SHEETS = ("return [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname)"
                 ".filter((p) => p.startsWith('/assets/terminal-'))")
# Every content-security refusal and uncaught error of the page from now on.
WATCH_PAGE = """
window.__refused = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__refused.push(e.violatedDirective + ' ' + e.blockedURI));
window.addEventListener('error', (e) => window.__refused.push('error ' + e.message));
window.addEventListener('unhandledrejection', (e) => window.__refused.push('rejection ' + String(e.reason)));
"""


# The desktop's blink timeout, shorter than GTK's 10 s so that a test sees the cursor stop.
BLINK_TIMEOUT_S = 3


def desktop_settings(env):
    """GTK's settings file in the session's configuration, as a desktop without a settings daemon has."""
    folder = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(folder)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write(f"[Settings]\ngtk-cursor-blink-timeout={BLINK_TIMEOUT_S}\n")


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=compose("sample-computers.json")) as zvd:
        session = Session(APP, "RI Vidovo", prepare=desktop_settings)
        try:
            yield zvd, session
        finally:
            session.close()


def open_terminal_tab(app, limit=HANG_LIMIT):
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    # The button opens once the Mac's daemon has answered; found and pressed in one script, as the
    # page may render it anew between a lookup and a separate click.
    app.wait_for("const b = [...document.querySelectorAll('button')]"
                 ".find((b) => b.textContent.trim() === 'Terminal' && !b.disabled"
                 " && b.getAttribute('aria-disabled') !== 'true');"
                 "if (b) b.click(); return !!b;", limit=limit)
    app.wait_for(f"return location.hash === '#/computers/{MAC}/terminal'")


def wait_chip(app, text, limit=HANG_LIMIT):
    """Waits for the status chip to read `text`; a time-out says what the tab showed instead."""
    try:
        app.wait_for(CHIP + " === arguments[0]", text, limit=limit)
    except AssertionError:
        app.screenshot("terminal-" + text.lower())
        shown = app.driver.execute_script(
            "return [location.hash, document.querySelector('.page')?.innerText ?? document.body.innerText]")
        raise AssertionError(f"the chip never read {text!r}; the page showed {shown!r}") from None


def terminal_socket(zvd, since):
    """The one terminal request to the Mac after `since`."""
    requests = [r for r in zvd.requests(since, peer="home-mac") if r["target"].startswith("/v1/terminal")]
    assert len(requests) == 1 and requests[0]["upgrade"] and requests[0]["via"] == "dial"
    return requests[0]


def frames_in(zvd, conn, since, kind):
    frames = [f for f in zvd.log("ws", since) if f["conn"] == conn and f["dir"] == "in" and f["type"] == kind]
    return [base64.b64decode(f["data_b64"]) for f in frames]


def resizes(zvd, conn, since):
    return [json.loads(t) for t in frames_in(zvd, conn, since, "text")]


IN_TERMINAL = "return !!document.activeElement?.closest('.terminal-host')"
HINT = f"A real shell on {MAC_NAME}. It resizes with the window. Ctrl+Tab and Ctrl+Shift+Tab leave the terminal."


def press(app, *keys):
    """Presses `keys` together as a person does (the last one with the others held) and lets go."""
    *held, last = keys
    chain = ActionChains(app.driver)
    for k in held:
        chain.key_down(k)
    chain.send_keys(last)
    for k in reversed(held):
        chain.key_up(k)
    chain.perform()


def test_typed_line_comes_back_and_leaving_closes_the_socket(world):
    zvd, app = world
    app.wait_for(f"return !!document.getElementById('computer-{MAC}')")
    since = zvd.clear()
    app.driver.execute_script(WATCH_PAGE)
    # The widget and its style sheet are not part of the page until a terminal is shown.
    assert app.driver.execute_script(WIDGET_SHEETS) == []
    open_terminal_tab(app)
    wait_chip(app, "Connected")
    sheets = app.driver.execute_script(WIDGET_SHEETS)
    assert len(sheets) == 1 and sheets[0].endswith(".css")
    assert app.driver.execute_script("return !!document.querySelector('.terminal-host .xterm')")

    # The socket was opened at the widget's size, and that size followed at once as a resize frame.
    request = terminal_socket(zvd, since)
    query = parse_qs(urlsplit(request["target"]).query)
    cols, rows = int(query["cols"][0]), int(query["rows"][0])
    assert cols > 20 and rows > 5
    zvd.wait("ws", since)
    conn = request["conn"]
    assert resizes(zvd, conn, since)[0] == {"type": "resize", "cols": cols, "rows": rows}
    assert app.driver.execute_script(GRID_ROWS) == rows

    field = app.driver.find_element(By.CSS_SELECTOR, ".terminal-host textarea")
    field.send_keys(LINE, Keys.ENTER)
    app.wait_for(SCREEN + ".includes(arguments[0])", LINE)
    assert b"".join(frames_in(zvd, conn, since, "binary")) == (LINE + "\r").encode()

    # A smaller window: the grid is fitted again and its new size goes out.
    size = app.driver.get_window_size()
    app.driver.set_window_size(size["width"] - 240, size["height"] - 160)
    # A window drag may pass through several sizes; the last frame is the grid the widget shows.
    def settled():
        sent = resizes(zvd, conn, since)[1:]
        return sent and sent[-1]["rows"] == app.driver.execute_script(GRID_ROWS) and sent[-1]
    last = until(settled)
    assert (last["cols"], last["rows"]) != (cols, rows)

    # Leaving the tab closes the socket.
    app.driver.find_element(By.CSS_SELECTOR, f"a[aria-label='Back to {MAC_NAME}']").click()
    # The window's side closes it with a close frame, not by dropping the connection.
    ended = [e for e in zvd.wait("ws_end", since) if e["conn"] == conn]
    assert ended and "code" in ended[0] and "error" not in ended[0]
    assert app.driver.execute_script("return window.__refused") == []


def test_remote_exit_ends_the_session_and_a_new_one_opens(world):
    zvd, app = world
    scenario = compose("sample-computers.json")
    exit_frame = json.dumps({"type": "exit", "code": 0})
    scenario["rules"].insert(0, {"peer": "home-mac", "path": "/v1/terminal", "reply": {"websocket": {"steps": [
        {"await_message": True}, {"binary_b64": base64.b64encode(b"bye\r\n").decode()},
        {"text": exit_frame}, {"close": {"code": 1000, "reason": "exited"}}]}}})
    zvd.set_scenario(scenario)
    since = zvd.clear()
    open_terminal_tab(app)

    wait_chip(app, "Ended")
    card = app.driver.find_element(By.CSS_SELECTOR, "[data-testid=terminal-ended]")
    assert "Session ended" in card.text and "The connection to the terminal closed." in card.text
    app.wait_for(SCREEN + ".includes('[process exited with code 0]')")
    assert "bye" in app.driver.execute_script(SCREEN)
    first = terminal_socket(zvd, since)

    app.driver.find_element(By.CSS_SELECTOR, "[data-testid=terminal-new-session]").click()
    later = until(lambda: [r for r in zvd.requests(since, peer="home-mac")
                           if r["target"].startswith("/v1/terminal") and r["conn"] != first["conn"]])
    assert len(later) == 1
    wait_chip(app, "Ended")
    # The new widget starts clean: the first session's output went with its widget.
    app.wait_for(SCREEN + ".includes('[process exited with code 0]')")
    assert app.driver.execute_script(SCREEN).count("[process exited with code 0]") == 1
    assert app.driver.execute_script("return window.__refused") == []


TAIL = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ"


EXIT = json.dumps({"type": "exit", "code": 0})


def run_to_its_end(zvd, app, steps, limit):
    """Opens a terminal on the Mac mini whose shell plays `steps`, then says it exited, and waits
    until the exit is drawn. Answers where the daemon's log starts and the terminal's connection."""
    scenario = compose("sample-computers.json")
    scenario["rules"].insert(0, {"peer": "home-mac", "path": "/v1/terminal", "reply": {"websocket": {"steps": [
        *steps, {"text": EXIT}, {"close": True}]}}})
    zvd.set_scenario(scenario)
    since = zvd.clear()
    app.driver.execute_script(WATCH_PAGE)
    open_terminal_tab(app)
    wait_chip(app, "Ended", limit=limit)
    app.wait_for(SCREEN + ".includes('[process exited with code 0]')")
    return since, terminal_socket(zvd, since)["conn"]


def bytes_sent(zvd, since, conn, kind):
    """The bytes of the messages of `kind` that the stand-in sent on `conn`."""
    return sum(e["data_size"] for e in zvd.log("ws", since) if e["conn"] == conn and e["dir"] == "out"
               and e["type"] == kind)


def test_fifty_mib_of_output_arrive_whole_and_the_last_line_is_drawn(world):
    """The stand-in prints 50 MiB as fast as the window lets it; none of it may be dropped."""
    zvd, app = world
    lines = 50 * (1 << 20) // 64
    since, conn = run_to_its_end(zvd, app, [{"lines": lines}], limit=300)
    screen = app.driver.execute_script(SCREEN)
    before_last = screen.find(f"{lines - 1:08d} {TAIL}")
    last = screen.find(f"{lines:08d} {TAIL}")
    assert 0 <= before_last < last < screen.find("[process exited with code 0]"), screen[-400:]
    assert bytes_sent(zvd, since, conn, "binary") == lines * 64
    assert app.driver.execute_script("return window.__refused") == []


def test_a_shell_that_speaks_in_text_messages_gets_through_and_its_end_is_drawn(world):
    """The stand-in sends 16 MiB as text messages, which the page reads and has no use for, then a
    line of output and its exit. The window holds text back as it holds output, so the page must
    acknowledge the text as it comes, or the terminal would stand still after the first 2 MiB."""
    zvd, app = world
    lines = 16 * (1 << 20) // 64
    since, conn = run_to_its_end(zvd, app, [
        {"lines": lines, "type": "text"}, {"binary_b64": base64.b64encode(b"after the text\r\n").decode()}], limit=120)
    assert "after the text" in app.driver.execute_script(SCREEN)
    assert bytes_sent(zvd, since, conn, "text") == lines * 64 + len(EXIT)
    assert app.driver.execute_script("return window.__refused") == []


# Another program that owns the clipboard and holds `lines` numbered lines of text in it.
CLIPBOARD_OWNER = f"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
text = "".join(f"{{i:08d}} {TAIL}\\n" for i in range(1, int(sys.argv[1]) + 1))
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
print("owned", flush=True)
Gtk.main()
"""


@contextlib.contextmanager
def link_buffers():
    """Connections opened meanwhile get the socket buffers of a real link (at most 256 KiB each way)
    instead of loopback's, which grow to tens of MiB. The setting belongs to this run's own network
    namespace."""
    assert os.readlink("/proc/self/ns/net") != os.environ.get("VIDOVO_NETNS_OUTER"), "not in a namespace of our own"
    saved = {}
    try:
        for name in ("tcp_rmem", "tcp_wmem"):
            path = f"/proc/sys/net/ipv4/{name}"
            with open(path) as f:
                saved[path] = f.read()
            with open(path, "w") as f:
                f.write("4096 65536 262144\n")
        yield
    finally:
        for path, value in saved.items():
            with open(path, "w") as f:
                f.write(value)


@contextlib.contextmanager
def pasting_into_cat(zvd, app, lines, script=None):
    """Opens a terminal on the Mac mini, whose shell takes more input only once its echo of the last
    has gone out (`cat`, or the websocket `script` given), over a link that holds far less than the
    paste, and pastes `lines` lines (Ctrl+Shift+V). Yields where the daemon's log starts and the
    terminal's connection."""
    scenario = compose("sample-computers.json")
    scenario["rules"].insert(0, {"peer": "home-mac", "path": "/v1/terminal",
                                 "reply": {"websocket": script or {"cat": 16384}}})
    zvd.set_scenario(scenario)
    with link_buffers():
        since = zvd.clear()
        open_terminal_tab(app)
        wait_chip(app, "Connected")
        conn = terminal_socket(zvd, since)["conn"]
        owner = subprocess.Popen(["/usr/bin/python3", "-c", CLIPBOARD_OWNER, str(lines)], stdout=subprocess.PIPE,
                                 text=True)
        try:
            assert owner.stdout.readline().strip() == "owned"
            app.wait_for(IN_TERMINAL)
            press(app, Keys.CONTROL, Keys.SHIFT, "v")
            yield since, conn
        finally:
            owner.kill()
            owner.wait()


def test_a_large_paste_into_a_shell_that_echoes_as_it_reads_comes_back_whole(world):
    """The remote shell takes more input only once its echo of the last has gone out (`cat`), and
    8 MiB are pasted (Ctrl+Shift+V) over a link that holds far less: the paste and its echo cross
    the whole way through and the last line is drawn."""
    zvd, app = world
    lines = 8 * (1 << 20) // 64
    # The terminal pastes each line ending as a carriage return, as typed Enter is sent.
    total = lines * (9 + len(TAIL) + 1)
    app.driver.execute_script(WATCH_PAGE)
    with pasting_into_cat(zvd, app, lines) as (since, conn):

        def echoed():
            return bytes_sent(zvd, since, conn, "binary")
        # Each look waits for the echo to grow; none for as long as a hang takes is a stall.
        done = 0
        while done < total:
            before = done
            try:
                done = until(lambda: (n := echoed()) > before and n)
            except AssertionError:
                raise AssertionError(f"the echo stopped at {before} of {total} bytes") from None
        assert done == total
        app.wait_for(SCREEN + ".includes(arguments[0])", f"{lines:08d} {TAIL}")
    assert app.driver.execute_script("return window.__refused") == []


def test_a_paste_into_a_shell_that_takes_no_input_stops_and_the_terminal_says_so(world):
    """The remote shell takes no input at all, and 8 MiB are pasted: the window holds back what the
    link cannot take, and once none of it has been taken for 30 s the terminal says that the rest of
    the input was not sent. The session stays open."""
    zvd, app = world
    lines = 8 * (1 << 20) // 64
    app.driver.execute_script(WATCH_PAGE)
    never_reads = {"cat": 16384, "steps": [{"wait_ms": 600000}]}
    with pasting_into_cat(zvd, app, lines, never_reads):
        app.wait_for(SCREEN + ".includes(arguments[0])",
                     "[The rest of the input was not sent: the terminal has taken none of the input for 30 s.]")
        assert app.driver.execute_script(CHIP) == "Connected"
    assert app.driver.execute_script("return window.__refused") == []


# Input in pieces of 64 KiB, each byte of piece i naming it ("piece 000007 piece 000007 ...").
PIECE = 64 * 1024


def piece(i):
    unit = f"piece {i:06d} ".encode()
    return (unit * (PIECE // len(unit) + 1))[:PIECE]


# Opens two sockets to this computer's terminal and sends `pieces` pieces on each: on the first one
# at a time, each once the last was answered, stopping at the first refusal, as the terminal does;
# on the second all at once. The answers ("sent" or the refusal) land in window.__stall.
SEND_THROUGH_A_STALL = """
const [pieces, size] = arguments;
const ipc = window.__ZV_IPC__;
const data = [...Array(pieces).keys()].map((i) => {
  const unit = `piece ${String(i).padStart(6, '0')} `;
  return btoa(unit.repeat(Math.ceil(size / unit.length)).slice(0, size));
});
const open = (sender) => ipc.invoke('ws_open',
  {ip: 'local', path: '/v1/terminal?sender=' + sender, onEvent: new ipc.Channel(() => {})});
const send = (id, i) => ipc.invoke('ws_send', {id, kind: 'binary', data: data[i]}).then(() => 'sent', String);
window.__stall = {};
(async () => {
  const ids = [await open('one'), await open('all')];
  window.__stall.ids = ids;
  const oneAtATime = (async () => {
    const answers = [];
    for (let i = 0; i < pieces; i++) {
      answers.push(await send(ids[0], i));
      if (answers[i] !== 'sent') break;
    }
    return answers;
  })();
  const allAtOnce = Promise.all(data.map((_, i) => send(ids[1], i)));
  window.__stall.answers = await Promise.all([oneAtATime, allAtOnce]);
})().catch((e) => { window.__stall.error = String(e); });
"""


def test_input_refused_after_a_stall_never_reaches_the_remote_shell(world):
    """A remote shell takes no input for longer than the 30 s stall limit, then takes all of it, and
    8 MiB were sent to it in pieces, one at a time and all at once: every piece answered as sent
    reaches it whole and in order, and no refused piece does, not even in part."""
    zvd, app = world
    scenario = compose("sample-computers.json")
    scenario["rules"].insert(0, {"path": "/v1/terminal", "reply": {"websocket": {"echo": False, "deaf": True}}})
    zvd.set_scenario(scenario)
    pieces = 8 * (1 << 20) // PIECE
    with link_buffers():
        since = zvd.clear()
        app.driver.execute_script(SEND_THROUGH_A_STALL, pieces, PIECE)
        app.wait_for("return !!(window.__stall.answers || window.__stall.error)")
    stall = app.driver.execute_script("return window.__stall")
    assert "error" not in stall, stall["error"]
    refusal = "the terminal has taken none of the input for 30 s"
    full = "the terminal has not yet taken the input sent before, and at most 4 MiB of it may wait"
    conns = {}
    for r in zvd.requests(since, path="/v1/terminal"):
        conns[parse_qs(urlsplit(r["target"]).query)["sender"][0]] = r["conn"]

    # The shell takes input again; what the page sends now goes after what was sent before.
    assert zvd.control("ws_release")["released"] == 2
    for socket in stall["ids"]:
        assert app.invoke("ws_send", {"id": socket, "kind": "text", "data": "after the stall"}) == ["ok", None]
    numbered = {piece(i): i for i in range(pieces)}
    for sender, answers in zip(("one", "all"), stall["answers"]):
        kinds = [{"sent": "sent", refusal: "stalled", full: "full"}.get(a, a) for a in answers]
        order = [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k]
        assert order == (["sent", "stalled"] if sender == "one" else ["sent", "stalled", "full"]), (sender, order)
        conn = conns[sender]
        until(lambda: b"after the stall" in frames_in(zvd, conn, since, "text"))
        received = [numbered.get(data, "a part") for data in frames_in(zvd, conn, since, "binary")]
        assert received == [i for i, k in enumerate(kinds) if k == "sent"], sender
    for socket in stall["ids"]:
        app.invoke("ws_close", {"id": socket})


def test_ctrl_tab_leaves_the_terminal_whose_shell_keeps_every_other_key(world):
    """Real key presses: Tab, Shift+Tab, Escape, F6 and Alt+Left are the shell's; Ctrl+Tab and
    Ctrl+Shift+Tab take the focus out of the terminal, send the shell nothing, and the hint says so."""
    zvd, app = world
    zvd.set_scenario(compose("sample-computers.json"))
    since = zvd.clear()
    app.driver.execute_script(WATCH_PAGE)
    open_terminal_tab(app)
    wait_chip(app, "Connected")
    conn = terminal_socket(zvd, since)["conn"]
    hint = app.driver.find_element(By.XPATH, f"//span[normalize-space(.)={HINT!r}]")
    assert app.driver.execute_script(
        "return document.querySelector('.terminal-host textarea').getAttribute('aria-describedby')") == hint.get_attribute("id")
    app.wait_for(IN_TERMINAL)  # a live terminal takes the focus
    # In the smallest window too the hint is shown whole, its way out included.
    size = app.driver.get_window_size()
    try:
        app.driver.set_window_size(960, 620)
        app.wait_for("return window.innerWidth <= 960")
        assert app.driver.execute_script(
            "const e = arguments[0], r = e.getBoundingClientRect();"
            "return e.scrollWidth <= e.clientWidth && r.left >= 0 && r.right <= window.innerWidth", hint)
        app.screenshot("terminal-hint-960x620")
    finally:
        app.driver.set_window_size(size["width"], size["height"])

    def input_frames():
        return b"".join(frames_in(zvd, conn, since, "binary"))

    for keys in ((Keys.TAB,), (Keys.SHIFT, Keys.TAB), (Keys.ESCAPE,), (Keys.F6,), (Keys.ALT, Keys.ARROW_LEFT)):
        before = len(input_frames())
        press(app, *keys)
        until(lambda: len(input_frames()) > before)
        assert app.driver.execute_script(IN_TERMINAL), f"{keys} took the focus out of the terminal"
    assert input_frames().startswith(b"\t\x1b[Z\x1b")

    # Forward: the focus lands on a control outside the terminal.
    press(app, Keys.CONTROL, Keys.TAB)
    app.wait_for("return !document.activeElement?.closest('.terminal-host') && document.activeElement !== document.body")
    # Back: from the terminal to the control before it, which comes first in the page.
    app.driver.find_element(By.CSS_SELECTOR, ".terminal-host").click()
    app.wait_for(IN_TERMINAL)
    press(app, Keys.CONTROL, Keys.SHIFT, Keys.TAB)
    app.wait_for("const a = document.activeElement, host = document.querySelector('.terminal-host');"
                 "return a !== document.body && !host.contains(a)"
                 " && !!(host.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_PRECEDING)")
    # Neither reached the shell: the next key typed in the terminal is the next thing it gets.
    sent = len(input_frames())
    app.driver.find_element(By.CSS_SELECTOR, ".terminal-host").click()
    app.wait_for(IN_TERMINAL)
    press(app, "q")
    until(lambda: len(input_frames()) > sent)
    assert input_frames()[sent:] == b"q"
    assert app.driver.execute_script("return window.__refused") == []


# The focus mark an element draws: its outline's style, width and colour.
MARK = "const s = getComputedStyle(arguments[0]); return [s.outlineStyle, s.outlineWidth, s.outlineColor];"


def test_the_terminal_and_the_control_it_hands_the_keyboard_to_show_where_the_keyboard_is(world):
    """The widget takes the keys in a text field hidden from sight: the terminal itself shows the
    focus ring while it has the keyboard, and Ctrl+Tab hands the keyboard to a control that shows
    the same ring, though the terminal was opened with a click."""
    zvd, app = world
    zvd.set_scenario(compose("sample-computers.json"))
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    terminal = app.wait_for("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Terminal'"
                            " && !b.disabled && b.getAttribute('aria-disabled') !== 'true')")
    ActionChains(app.driver).move_to_element(terminal).click().perform()
    wait_chip(app, "Connected")
    app.wait_for(IN_TERMINAL)
    view = app.driver.find_element(By.CSS_SELECTOR, ".terminal-view")
    opened = app.driver.execute_script(MARK, view)
    assert opened[0] != "none", opened

    press(app, Keys.CONTROL, Keys.TAB)
    app.wait_for("return !document.activeElement?.closest('.terminal-view') && document.activeElement !== document.body")
    control = app.driver.execute_script("return document.activeElement")
    ring = app.driver.execute_script(MARK, control)
    assert ring[0] != "none" and ring[1] != "0px", (ring, control.get_attribute("outerHTML")[:200])
    assert app.driver.execute_script(MARK, view)[0] == "none"
    assert opened == ring

    ActionChains(app.driver).move_to_element(view).click().perform()
    app.wait_for(IN_TERMINAL)
    assert app.driver.execute_script(MARK, view) == ring
    # Drawn where it can be seen: the ring's colour lies just outside the terminal's left edge.
    left, middle = app.driver.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top + r.height / 2];", view)
    beside = app.pixels((left - 5, middle, 5, 1))[0]
    accent = (255, 106, 0)
    assert any(max(abs(c - a) for c, a in zip(pixel, accent)) <= 24 for pixel in beside), beside


# Times, in the page's own clock, the next key pressed in the terminal, and when the cursor blinks
# and then stops blinking after it: a loaded machine that answers the test late moves neither.
WATCH_BLINK = """
const host = document.querySelector('.terminal-host');
const blinking = () => !!host.querySelector('.xterm-cursor.xterm-cursor-blink');
const w = window.__blink = {key: null, on: null, off: null};
const look = () => {
  if (w.key === null) return;
  if (blinking()) w.on = w.on ?? performance.now();
  else if (w.on !== null) w.off = w.off ?? performance.now();
};
// A cursor that blinks already when the key comes goes on blinking: it counts from the key.
host.querySelector('textarea').addEventListener('keydown', () => { w.key = performance.now(); look(); },
                                                  {capture: true, once: true});
new MutationObserver(look).observe(host, {subtree: true, childList: true, attributes: true});
return true;
"""


def test_the_cursor_blinks_for_the_desktops_timeout_after_a_key(world):
    zvd, app = world
    zvd.set_scenario(compose("sample-computers.json"))
    open_terminal_tab(app)
    wait_chip(app, "Connected")
    # It blinks only while the terminal has the keyboard, in a window that has it.
    app.wait_for(IN_TERMINAL + " && document.hasFocus()")
    field = app.driver.find_element(By.CSS_SELECTOR, ".terminal-host textarea")
    for _ in range(2):
        app.driver.execute_script(WATCH_BLINK)
        field.send_keys("x")
        blink = app.wait_for("return window.__blink.off !== null && window.__blink")
        still = (blink["off"] - blink["key"]) / 1000
        assert BLINK_TIMEOUT_S - 0.5 <= still, f"it stopped blinking {still:.1f} s after the key"
    # Stopped, it stays lit: its bar is drawn, and nothing animates it.
    assert app.driver.execute_script(
        "const c = document.querySelector('.terminal-host .xterm-cursor');"
        " return !!c && getComputedStyle(c).animationName === 'none' && getComputedStyle(c).boxShadow !== 'none'")


def test_a_page_reloaded_in_the_middle_of_a_paste_leaves_no_terminal_open(world):
    """A paste crosses with its echo (as above), and the page that made it is replaced half-way: the
    old page acknowledges nothing more, so the bridge stops reading, the remote shell stops taking
    input and the paste stands still. The daemon must still see that terminal's connection end."""
    zvd, app = world
    lines = 8 * (1 << 20) // 64
    with pasting_into_cat(zvd, app, lines) as (since, conn):
        until(lambda: [e for e in zvd.log("ws", since) if e["conn"] == conn and e["dir"] == "out"
                       and e["type"] == "binary"])
        app.reload()
        until(lambda: [e for e in zvd.log("ws_end", since) if e["conn"] == conn])
    # The new page is the same terminal tab and opens a terminal of its own.
    wait_chip(app, "Connected")
