"""Prints the terminal's figures, as key=value lines, each beside its anchors from the same run: a
plain websocket client on the same route, and the terminal widget alone (the same widget from
ui/node_modules, made with the options the window's built page makes its own with, in a plain page
of the bare window, fed by the page's own websocket: bench/terminal_alone.html; its floods come to
the feed through a loopback connection made as the window's bridge makes its own, see AloneFeed).

terminal_mib               MiB of output the stand-in daemon's terminal prints (BENCH_TERMINAL_MIB, 50)
terminal_bytes_lost        bytes the window did not take (what the stand-in could not send, plus
                           writes the widget discarded); must be 0
terminal_drawn_mib_s       MiB/s from the stand-in's first output message sent to the frame that drew
                           the last line in the real window
terminal_first_frame_mib_s MiB/s from the first frame that showed a line instead (flatters: the
                           frames before it, often seconds with a cold page, are left out)
terminal_plain_mib_s       MiB/s read from the same route by a plain websocket client (the anchor)
terminal_drawn_ratio       drawn / plain
terminal_alone_drawn_mib_s the widget alone's drawn MiB/s, measured as the window's
terminal_drawn_vs_alone    window / widget alone (aim: at least 1)
terminal_loop_cpu_ms_per_mib  CPU time of the window's event loop threads (rt-worker) over the flood,
                           per MiB: reading the socket and making the page's messages
terminal_main_cpu_ms_per_mib  the same for the window's main thread (handing the messages to the page)
terminal_web_cpu_ms_per_mib   the same for the whole web process; terminal_alone_web_cpu_ms_per_mib
                           for the widget alone's
terminal_echo_median_ms    a key pressed in the widget to the end of the frame that showed its echo
terminal_echo_p99_ms       (the rendering update that changed the widget's rows, or the next one where
                           they changed outside one), over BENCH_KEYS keys (200), each pressed once
                           the last one's frame was drawn; terminal_alone_echo_* the same for the
                           widget alone
terminal_echo_median_vs_alone, terminal_echo_p99_vs_alone  window / widget alone (aims: at most 1.25
                           and 1.5)
terminal_echo_rows_median_ms  the same keys to their echo in the widget's rows only, and the rest of
terminal_echo_rows_p99_ms  the rows' figures as above: a page that changes its rows early and draws
                           its frame late looks fast here
terminal_web_cpu_ms_per_key   CPU time of the web process (all its threads: script, layout, painting
                           and compositing) per key over the keys; terminal_alone_web_cpu_ms_per_key
terminal_flood_echo_median_ms  a key pressed while a flood runs to the end of the first frame that
terminal_flood_echo_p99_ms     drew the flood past its echo, over BENCH_FLOOD_KEYS keys (30), each
                           pressed once the last one's echo was drawn; the stand-in puts each echo into
                           the flood after what it had sent, as a shell would, and so does the widget
                           alone's feed, whose flood comes through a loopback connection made as the
                           window's bridge makes its own and read only while at most as much is
                           unacknowledged as the bridge allows (bench's AloneFeed);
                           terminal_alone_flood_echo_* the same for the widget alone, and
                           terminal_flood_echo_rows_median_ms, terminal_alone_flood_echo_rows_median_ms
                           the same to the rows' change
terminal_flood_echo_median_vs_alone  window / widget alone (aim: at most 2)
terminal_flood_echo_behind_mib  the output an echo waited behind (sent before it and not yet drawn
                           when its key was pressed), median; terminal_alone_flood_echo_behind_mib
terminal_raw_echo_median_ms  one byte sent to the same route by the plain client and its echo read
terminal_raw_echo_p99_ms     back
terminal_web_rss_mib       the web process's resident size (then its PSS, terminal_web_pss_mib) before
                           and after each of BENCH_FLOODS (5) floods of BENCH_FLOOD_MIB (100) MiB, each
                           in a new terminal, comma-separated; terminal_alone_web_rss_mib and
                           terminal_alone_web_pss_mib the same for the widget alone
terminal_web_growth_mib    the web process's largest resident size after a flood less its size before
                           the first; terminal_alone_web_growth_mib the same for the widget alone
terminal_web_growth_over_alone_mib  the difference (aim: at most 50). Both sizes are single looks at
                           a garbage-collected heap: one taken as a flood ends holds whatever garbage
                           the flood left uncollected at that moment (often 100 MiB or more either way), and
                           the widget alone's page, which does nothing between runs, may still hold the
                           garbage of the runs before the floods when its first size is taken, while
                           the window's page, which goes on working, has let its collector run
terminal_web_peak_mib      the web process's highest resident size during each flood, looked at every
                           100 ms; terminal_alone_web_peak_mib the same for the widget alone
terminal_web_peak_growth_mib  the highest peak of the floods after the first less the first's: what
                           the floods leave behind to grow the next one, free of the moment each look
                           was taken; terminal_alone_web_peak_growth_mib, and the difference,
                           terminal_web_peak_growth_over_alone_mib (at most 50 meets the aim above)
                           bench/terminal_heap.py takes the sizes after a forced collection instead,
                           with heap snapshots: what the floods leave, free of the collector's timing
terminal_native_rss_mib    the window's own process's resident size before and after each flood
                           (aim: flat)
terminal_stalled           each part that could not finish ("none" when all did): which part and
                           view (for floods, which flood), and where it stood, its sender's and its
                           page's counts, and whether the web process still runs. A flood stalls when
                           its output has not moved for BENCH_STALL_S (120) seconds; the part's
                           figures print nan, and every other part runs on
load_1min                  the machine's load average before and after the figures were taken

The window paints without compositing where the computer has no GPU (as under Xvfb here), and the
widget alone keeps WebKit's default (composited): the anchor is what the widget costs in WebKit as it
comes. BENCH_ALONE_ENV="NAME=VALUE ..." adds to the widget alone's environment, e.g.
WEBKIT_DISABLE_COMPOSITING_MODE=1 for the widget alone painted the way the window is.
BENCH_WINDOW=WIDTHxHEIGHT gives the window that size (1920x1080, say, on a screen at least as large);
the widget alone takes the size the window's terminal then has.

Runs inside a private network namespace (the stand-in owns the daemon ports), under Xvfb.
"""

import base64
import hashlib
import json
import os
import re
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "scenarios"))
from conftest import APP, Session  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402
from idle import BARE, TICKS, cpu_seconds, proc_text, window_pids  # noqa: E402

MIB = int(os.environ.get("BENCH_TERMINAL_MIB", "50"))
KEYS = int(os.environ.get("BENCH_KEYS", "200"))
LINES = MIB * (1 << 20) // 64
FLOODS = int(os.environ.get("BENCH_FLOODS", "5"))
FLOOD_MIB = int(os.environ.get("BENCH_FLOOD_MIB", "100"))
FLOOD_KEYS = int(os.environ.get("BENCH_FLOOD_KEYS", "30"))
STALL_S = float(os.environ.get("BENCH_STALL_S", "120"))  # a flood that does not move for this long stalled
ENDLESS = 99_999_999  # lines: a flood that lasts until its terminal goes (6 GiB)
WARM_LINES = 8 * (1 << 20) // 64  # drawn before the first key of a flood
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# What the widget-alone page loads, by the name the bare window serves it under.
ALONE_FILES = {
    "index.html": os.path.join(ROOT, "bench", "terminal_alone.html"),
    "xterm.js": os.path.join(ROOT, "ui", "node_modules", "@xterm", "xterm", "lib", "xterm.js"),
    "xterm.css": os.path.join(ROOT, "ui", "node_modules", "@xterm", "xterm", "css", "xterm.css"),
    "addon-fit.js": os.path.join(ROOT, "ui", "node_modules", "@xterm", "addon-fit", "lib", "addon-fit.js"),
    "geist-mono.woff2": os.path.join(ROOT, "ui", "node_modules", "@fontsource-variable", "geist-mono", "files",
                                     "geist-mono-latin-wght-normal.woff2"),
}
TAIL = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ"
DIAL = ("127.0.0.1", 7314, "/v1/connect/dial/home-mac/v1/terminal?cols=120&rows=40")
MAC = "acct.home-mac"

# Notes on the page when the first numbered line and the exit line are in the widget's rows (checked
# each frame), and counts the writes the widget refused and the frames it looked at.
WATCH_OUTPUT = """
window.__bench = {first: null, last: null, last_epoch: null, discarded: 0, frames: 0};
const error = console.error.bind(console);
console.error = (...args) => {
  if (args.some((a) => String(a && a.message || a).includes('discarded'))) window.__bench.discarded++;
  error(...args);
};
const look = () => {
  window.__bench.frames++;
  const rows = document.querySelector('.terminal-host .xterm-rows');
  const text = rows ? rows.textContent : '';
  const now = performance.now();
  if (window.__bench.first === null && /[0-9]{8} abc/.test(text)) window.__bench.first = now;
  if (text.includes('[process exited with code 0]')) {
    window.__bench.last = now;
    window.__bench.last_epoch = performance.timeOrigin + now;
    return;
  }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""

# Gives the page `window.__frameDone(done)`, which calls `done` with the time the frame that shows the
# page as it is now has been drawn: the end of the rendering update under way when the change was made
# in one (the widget draws its rows in animation frames), else of the next. A task posted from a
# rendering update runs once that update has painted. Animation frame callbacks are wrapped to tell
# whether one is running: the flag stays up through the microtasks that follow each callback, where
# the watches' observers are called.
FRAME_DONE = """
if (!window.__frameDone) {
  const raf = window.requestAnimationFrame.bind(window);
  const channel = new MessageChannel(), tasks = [];
  channel.port1.onmessage = () => tasks.shift()();
  const task = (fn) => { tasks.push(fn); channel.port2.postMessage(0); };
  let framing = false;
  window.requestAnimationFrame = (callback) => raf((time) => {
    framing = true;
    try { callback(time); } finally { queueMicrotask(() => { framing = false; }); }
  });
  window.__frameDone = (done) => {
    const drawn = () => task(() => done(performance.now()));
    if (framing) drawn(); else raf(drawn);
  };
}
"""

# Notes the time of each key press, of the moment its echo reaches the widget's rows, and of the end
# of the frame that shows it.
WATCH_KEYS = FRAME_DONE + """
const rows = document.querySelector('.terminal-host .xterm-rows');
const count = () => (rows.textContent.match(/x/g) || []).length;
window.__keys = {pressed: null, seen: count(), rows: [], frames: []};
document.addEventListener('keydown', () => { window.__keys.pressed = performance.now(); }, true);
new MutationObserver(() => {
  const k = window.__keys, n = count();
  if (n > k.seen && k.pressed !== null) {
    const pressed = k.pressed;
    k.rows.push(performance.now() - pressed);
    k.pressed = null;
    window.__frameDone((time) => k.frames.push(time - pressed));
  }
  k.seen = n;
}).observe(rows, {childList: true, subtree: true, characterData: true});
"""

# During a flood: notes each key press with the highest line drawn then, and each change of the rows
# that showed a higher line than any before it ([time, line, end of the frame that showed it]). An
# echo goes into the flood between two lines, so it is shown by the first change that showed a line
# after it.
WATCH_FLOOD = FRAME_DONE + """
const rows = document.querySelector('.terminal-host .xterm-rows');
const f = window.__flood = {pressed: [], frames: [], top: 0};
document.addEventListener('keydown', () => { f.pressed.push([performance.now(), f.top]); }, true);
new MutationObserver(() => {
  const numbers = rows.textContent.match(/[0-9]{8}(?= abc)/g);
  const top = numbers ? Number(numbers[numbers.length - 1]) : 0;
  if (top > f.top) {
    const frame = [performance.now(), top, null];
    f.top = top;
    f.frames.push(frame);
    window.__frameDone((time) => { frame[2] = time; });
  }
}).observe(rows, {childList: true, subtree: true, characterData: true});
"""

# The times from each key press to the rows that showed its echo and to the end of that frame, from
# the places of the echoes in the flood (the lines sent before each): [[rows, frame], ...], the frame
# null while it is being drawn.
FLOOD_ECHO_TIMES = """
const [places] = arguments, f = window.__flood;
return places.map((place, i) => {
  const frame = f.frames.find(([time, top]) => top > place && time >= f.pressed[i][0]);
  return [frame[0] - f.pressed[i][0], frame[2] === null ? null : frame[2] - f.pressed[i][0]];
});
"""

# True once the window shows its list of computers and no terminal.
AWAY = ("location.hash === '#/' && !!document.querySelector('article[id^=\"computer-\"]')"
        " && !document.querySelector('.terminal-host')")
# Presses the computer view's Terminal button once it can be pressed; true once it was.
OPEN_TERMINAL = ("const b = [...document.querySelectorAll('button')]"
                 ".find((b) => b.textContent.trim() === 'Terminal' && !b.disabled);"
                 "if (b) b.click(); return !!b;")

# The options the page's terminal module makes its widget with under the page's theme. The module is
# found by the link the page's loader put in for it when the terminal was first shown.
TERMINAL_OPTIONS = """
const done = arguments[arguments.length - 1];
const url = [...document.querySelectorAll('link[href]')].map((e) => e.href).find((n) => /\\/assets\\/terminal-[^/]*\\.js$/.test(n));
if (!url) { done('the page has not loaded its terminal module'); return; }
import(url).then((m) => done(m.terminalOptions(document.documentElement.getAttribute('data-theme'))), (e) => done(String(e)));
"""

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Frames:
    """One end of a websocket after its handshake: frames read (masked or not) and sent."""

    def __init__(self, sock, buf=b"", masked=False):
        self.sock, self.buf, self.masked = sock, bytearray(buf), masked
        self.sending = threading.Lock()  # a pong may go out beside a message

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def frame(self):
        """(opcode, payload) of the next frame."""
        self._need(2)
        op, length, masked = self.buf[0] & 0x0F, self.buf[1] & 0x7F, self.buf[1] & 0x80
        at = 2
        if length == 126:
            self._need(4)
            length, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        mask = b""
        if masked:
            self._need(at + 4)
            mask, at = bytes(self.buf[at:at + 4]), at + 4
        self._need(at + length)
        payload = bytes(self.buf[at:at + length])
        del self.buf[:at + length]
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return op, payload

    def send(self, data, op=2):
        head = bytes([0x80 | op])
        bit = 0x80 if self.masked else 0
        if len(data) < 126:
            head += bytes([bit | len(data)])
        elif len(data) < 1 << 16:
            head += bytes([bit | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", len(data))
        if self.masked:
            mask = os.urandom(4)
            data = mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self.sending:
            self.sock.sendall(head + data)

    def close(self):
        self.sock.close()


class PlainClient(Frames):
    """A websocket client in a few lines: the handshake, masked sends, and unmasked frames read."""

    def __init__(self, host, port, path):
        sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: Upgrade\r\n"
                      f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, _, rest = buf.partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest())
        assert head.startswith(b"HTTP/1.1 101") and accept in head, head
        super().__init__(sock, rest, masked=True)


def numbered_lines(first, count):
    """Lines `first` to first+count-1 as the stand-in prints them: 64 bytes each."""
    return "".join(f"{n:08d} {TAIL}\r\n" for n in range(first, first + count)).encode()


def bridge_constant(name):
    """A number the window's websocket bridge is built with (src/ws/bridge.hpp), so that the widget
    alone's feed is given the same."""
    with open(os.path.join(ROOT, "src", "ws", "bridge.hpp")) as f:
        found = re.search(rf"constexpr [\w:]+ {name} = ([0-9u *<]+);", f.read())
    assert found, f"{name} is not in src/ws/bridge.hpp"
    return eval(found.group(1).replace("u", ""), {"__builtins__": {}})


class AloneFeed:
    """The widget alone's websocket server, on a port of its own: at /flood/<lines> the numbered
    lines, then the exit message and the close; anywhere else an echo of each binary message.

    A flood goes as it does to the window. A daemon (a thread here) writes it in pieces of 64 KiB into
    a loopback connection as fast as its kernel takes them, and puts the echo of each key that came
    meanwhile after the piece it was writing, as the stand-in daemon does. The other end of the
    connection is made as the window's bridge makes its own (receive buffer, largest segment), and is
    read only while at most the bridge's limit is unacknowledged: the page acknowledges drawn output
    in steps of 256 KiB ({"type":"ack","bytes":n}), and what is read goes to the page a read at a
    time. So whatever waits in the kernel between a daemon and the window's page waits here too."""

    CLOSE_WAIT_S = 30  # for the page's answer to the close
    LIMIT = bridge_constant("ws_unacked_limit")
    RECEIVE_BUFFER = bridge_constant("ws_loopback_receive_buffer")  # the window's daemons are on loopback too
    SEGMENT_LIMIT = bridge_constant("ws_segment_limit")
    MESSAGE = 1 << 16

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.first_sent = None  # epoch seconds of the last flood's first output written by its daemon
        self.sent = 0  # bytes of output the last flood's daemon wrote, echoes left out
        self.echo_lines = []  # the place of each key's echo in the last flood
        self.forwarded = self.acked = 0  # the last flood's bytes sent to the page, and acknowledged
        self.pings = 0  # pings the page's websocket sent (each answered)
        threading.Thread(target=self._accept, daemon=True).start()

    def state(self):
        """Where the last flood stands, in words."""
        return (f"daemon wrote {self.sent} bytes, {self.forwarded} sent to the page, {self.acked} acknowledged,"
                f" {len(self.echo_lines)} echoes, {self.pings} pings")

    def progress(self):
        return self.sent, self.forwarded, self.acked

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                sock.close()
                return
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        key = next(line.split(":", 1)[1].strip() for line in lines if line.lower().startswith("sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        ws = Frames(sock, rest)
        path = lines[0].split()[1]
        try:
            if path.startswith("/flood/"):
                self._flood(ws, int(path[len("/flood/"):]))
            else:
                while True:
                    op, payload = ws.frame()
                    if op == 2:
                        ws.send(payload)
                    elif op == 9:
                        ws.send(payload, op=10)
                    elif op == 8:
                        break
        except (EOFError, OSError):
            pass
        ws.close()

    def _connection(self):
        """(the daemon's end, the bridge's end) of a new loopback connection."""
        with socket.create_server(("127.0.0.1", 0)) as listener:
            ours = socket.socket()
            ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.RECEIVE_BUFFER)
            ours.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, self.SEGMENT_LIMIT)
            ours.connect(listener.getsockname())
            ours.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            theirs, _ = listener.accept()
        return theirs, ours

    def _daemon(self, theirs, lines, keys, moved):
        """Writes the flood into `theirs`, each key's echo after the piece that was being written when
        it came; then ends its side of the connection."""
        per = self.MESSAGE // 64
        try:
            for first in range(1, lines + 1, per):
                theirs.sendall(numbered_lines(first, min(per, lines + 1 - first)))
                self.sent += min(per, lines + 1 - first) * 64
                if self.first_sent is None:
                    self.first_sent = time.time()
                with moved:
                    echoes, keys[:] = list(keys), []
                for key in echoes:
                    self.echo_lines.append(first - 1 + min(per, lines + 1 - first))
                    theirs.sendall(key)
            theirs.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the page went

    def _flood(self, ws, lines):
        acked, keys, ended = [0], [], [False]
        moved = threading.Condition()
        theirs, ours = self._connection()

        def daemon_reads():
            try:
                while data := theirs.recv(65536):
                    with moved:
                        keys.append(data)
            except OSError:
                pass  # the connection was closed

        def page_reads():
            try:
                while True:
                    op, payload = ws.frame()
                    if op == 8:
                        break
                    if op == 1 and b'"ack"' in payload:
                        with moved:
                            acked[0] += json.loads(payload)["bytes"]
                            self.acked = acked[0]
                            moved.notify()
                    elif op == 2:
                        ours.sendall(payload)
                    elif op == 9:
                        self.pings += 1
                        ws.send(payload, op=10)
            except (EOFError, OSError, ValueError):
                pass
            with moved:
                ended[0] = True
                moved.notify()

        self.first_sent, self.sent, self.echo_lines, self.forwarded, self.acked = None, 0, [], 0, 0
        threads = [threading.Thread(target=page_reads, daemon=True),
                   threading.Thread(target=self._daemon, args=(theirs, lines, keys, moved), daemon=True),
                   threading.Thread(target=daemon_reads, daemon=True)]
        for thread in threads:
            thread.start()
        try:
            while True:
                with moved:
                    moved.wait_for(lambda: ended[0] or self.forwarded - acked[0] <= self.LIMIT)
                    if ended[0]:
                        return
                data = ours.recv(self.MESSAGE)
                if not data:
                    break
                ws.send(data)
                self.forwarded += len(data)
            ws.send(json.dumps({"type": "exit", "code": 0}).encode(), op=1)
            ws.send(struct.pack(">H", 1000), op=8)
            # The page's answer to the close comes before the connection is closed. Closed before it,
            # the connection would meet the page's last acknowledgements with a reset, and the reset
            # drops whatever of the flood the page's side has not yet read, the exit message with it:
            # a flood that never ends, as the widget alone's once seemed to stall.
            threads[0].join(self.CLOSE_WAIT_S)
        finally:
            ours.close()
            theirs.close()

    def close(self):
        self.listener.close()


def scenario(steps):
    s = compose("sample-computers.json")
    s["rules"].insert(0, {"peer": "home-mac", "path": "/v1/terminal", "reply": {"websocket": {"steps": steps}}})
    return s


def flood(lines, keys=False):
    """The stand-in's steps: `lines` numbered lines, the exit message and the close; with `keys`, the
    echo of each key that comes meanwhile goes into the lines, as a shell's echo does."""
    step = {"lines": lines, "echo": True} if keys else {"lines": lines}
    return [step, {"text": json.dumps({"type": "exit", "code": 0})}, {"close": True}]


FLOOD = flood(LINES)


def plain_rate(zvd):
    zvd.set_scenario(scenario(FLOOD))
    client = PlainClient(*DIAL)
    got, t0 = 0, time.monotonic()
    while True:
        op, payload = client.frame()
        if op == 2:
            got += len(payload)
        elif op == 8 or (op == 1 and b"exit" in payload):
            break
    elapsed = time.monotonic() - t0
    client.close()
    assert got == LINES * 64, got
    return MIB / elapsed


def raw_echo(zvd):
    zvd.set_scenario(scenario([]))
    client = PlainClient(*DIAL)
    times = []
    for _ in range(KEYS):
        t0 = time.perf_counter()
        client.send(b"x")
        while client.frame()[0] != 2:
            pass
        times.append((time.perf_counter() - t0) * 1000)
    client.close()
    return times


def thread_cpu(pid):
    """{thread name: user and system seconds} of the threads of `pid` (those of one name added up)."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        stat = proc_text(f"/proc/{pid}/task/{task}/stat")
        if not stat:
            continue  # a thread that ended
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICKS
    return out


def web_pid(session):
    """The session's web process (WebKit's, where the page runs)."""
    for pid in window_pids(session):
        if proc_text(f"/proc/{pid}/comm").strip().startswith("WebKitWebProc"):
            return pid
    raise AssertionError("no web process runs under the driver")


def rollup_mib(pid, field):
    """A size of `pid`'s smaps_rollup ("Rss", "Pss"), in MiB."""
    for line in proc_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return 0.0


def resize(session):
    """Gives the session's window the size BENCH_WINDOW asks for, if it asks for one."""
    if not os.environ.get("BENCH_WINDOW"):
        return
    width, height = (int(v) for v in os.environ["BENCH_WINDOW"].split("x"))
    session.driver.set_window_size(width, height)
    session.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height)


class Window:
    """The real window's terminal on the stand-in daemon's route: a new one for each run."""

    def __init__(self, zvd):
        self.zvd = zvd
        self.since = 0
        self.session = Session(APP, "RI Vidovo")
        self.web = web_pid(self.session)
        self.native = self.session.program_pid()
        resize(self.session)

    def start(self, lines=0, watch="", keys=False):
        """Opens a new terminal on a flood of `lines` lines, or on an echo; `watch` goes in first. With
        `keys`, the flood takes each key's echo and this returns once the terminal takes keys."""
        self.zvd.set_scenario(scenario(flood(lines, keys) if lines else []))
        self.since = self.zvd.clear()
        self.seen, self.lines_sent, self.echo_lines = self.since, 0, []
        app = self.session
        # Away first, so that the terminal of an earlier run is torn down and a new one starts.
        app.driver.execute_script("location.hash = '#/'")
        app.wait_for("return " + AWAY, limit=30)
        if watch:
            app.driver.execute_script(watch)
        app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
        app.wait_for(OPEN_TERMINAL, limit=30)
        app.wait_for("return !!document.querySelector('.terminal-host .xterm-rows')", limit=30)
        if keys or not lines:
            app.wait_for("return document.querySelector('[data-testid=terminal-status]')?.textContent === 'Connected'",
                         limit=30)

    def echo_line(self, i, limit=120):
        """The place of the run's `i`-th echo in its flood (the lines sent before it), once it was sent."""
        end = time.monotonic() + limit
        while len(self.echo_lines) <= i:
            assert time.monotonic() < end, f"the stand-in sent no echo {i}"
            for e in self.zvd.log("ws", self.seen):
                self.seen = e["seq"]
                if e["dir"] != "out" or e["type"] != "binary":
                    continue
                if "data_b64" in e:
                    self.echo_lines.append(self.lines_sent)  # an echo; the flood's messages have only a size
                else:
                    self.lines_sent += e["data_size"] // 64
            time.sleep(0.01)
        return self.echo_lines[i]

    def output(self):
        """(epoch seconds of the last run's first output, bytes of output it sent)."""
        sent = [e for e in self.zvd.log("ws", self.since) if e["dir"] == "out" and e["type"] == "binary"]
        return sent[0]["time"], sum(e.get("data_size", 0) for e in sent)

    def progress(self):
        return self.output()[1]

    def state(self):
        """Where the last run stands, in words."""
        status = self.session.driver.execute_script(
            "return document.querySelector('[data-testid=terminal-status]')?.textContent ?? null")
        bench = self.session.driver.execute_script("return window.__bench ?? null")
        return f"the stand-in sent {self.output()[1]} bytes; the terminal's status: {status}; the watch: {bench}"

    def host_size(self):
        """The pixel size of the terminal's view, which the widget alone is given."""
        return self.session.driver.execute_script(
            "const r = document.querySelector('.terminal-view').getBoundingClientRect();"
            "return [Math.round(r.width), Math.round(r.height)];")

    def widget_options(self):
        """The options the built page makes its terminal widget with under its current theme (settings
        and colours), from the page's own terminal module, which a terminal opened before has loaded."""
        options = self.session.driver.execute_async_script(TERMINAL_OPTIONS)
        assert isinstance(options, dict), options
        return options

    def close(self):
        self.session.close()


class Alone:
    """The widget alone in the bare window, made with the window's widget `options`, on the page's own
    websocket to an `AloneFeed`."""

    def __init__(self, folder, size, options):
        for name, path in ALONE_FILES.items():
            os.symlink(path, os.path.join(folder, name))
        self.size, self.options = size, options
        self.feed = AloneFeed()
        env = dict(item.split("=", 1) for item in os.environ.get("BENCH_ALONE_ENV", "").split())
        self.session = Session(BARE, "Bare WebKitGTK", args=[f"--files={folder}"], env=env)
        resize(self.session)
        self.session.driver.get("zvapp://localhost/files/index.html")
        self.session.wait_for("return !!window.__alone && document.fonts.status === 'loaded'", limit=30)
        self.web = web_pid(self.session)
        self.native = None

    def start(self, lines=0, watch="", keys=False):
        # The watch goes in with the new widget, in one script, so that it never sees the old one. A
        # flood always takes the echo of the keys that come.
        url = f"ws://127.0.0.1:{self.feed.port}/" + (f"flood/{lines}" if lines else "echo")
        self.feed.echo_lines = []
        self.session.driver.execute_async_script(
            watch + "const [url, w, h, options, done] = arguments;"
            "window.__alone.open(url, w, h, options).then(done, (e) => done(String(e)));",
            url, *self.size, self.options)

    def progress(self):
        return self.feed.progress()

    def state(self):
        page = self.session.driver.execute_script("return [window.__alone.state(), window.__bench ?? null]")
        return f"{self.feed.state()}; the page: {json.dumps(page)}"

    def echo_line(self, i, limit=120):
        end = time.monotonic() + limit
        while len(self.feed.echo_lines) <= i:
            assert time.monotonic() < end, f"the feed sent no echo {i}"
            time.sleep(0.01)
        return self.feed.echo_lines[i]

    def output(self):
        return self.feed.first_sent, self.feed.sent

    def close(self):
        self.session.close()
        self.feed.close()


class Stall(Exception):
    """A part of the benchmark that could not go on: what it waited for, and where things stood."""


def stalled(view, what):
    """A Stall for `what`, with where the view stands (as far as it still answers)."""
    try:
        where = view.state()
    except Exception as e:  # a view that no longer answers says so
        where = f"the view does not answer ({type(e).__name__}: {str(e).strip()[:200]})"
    alive = os.path.exists(f"/proc/{view.web}")
    return Stall(f"{what}; {where}; the web process {'runs' if alive else 'is gone'}")


# What ends one part of the benchmark without ending the others: a stall, a wait that ran out, or a
# page that no longer answers.
PART_FAILURES = (Stall, AssertionError, WebDriverException)
STALLS = []  # each part that could not finish, in words


def failure(view, error):
    """What `error` says, with where the view stands unless it is a stall, which says it already."""
    return str(error) if isinstance(error, Stall) else str(stalled(view, str(error).strip()[:300]))


def wait_moving(view, script, limit):
    """Waits for `script` to answer true for as long as the view's output moves, at most `limit`
    seconds; raises Stall once it has not moved for STALL_S."""
    end = time.monotonic() + limit
    last, moved, looked = None, time.monotonic(), 0.0
    while True:
        try:
            if view.session.driver.execute_script(script):
                return
        except WebDriverException:
            pass  # the document is being replaced, or the page is gone: said by the stall
        now = time.monotonic()
        if now - looked >= 5:  # the sender's log is read seldom, not to load the run it measures
            looked, progress = now, view.progress()
            if progress != last:
                last, moved = progress, now
        if now - moved > STALL_S or now > end:
            raise stalled(view, f"no output moved for {now - moved:.0f} s" if now <= end else f"not done in {limit} s")
        time.sleep(0.5)


def drawn_rate(view, lines):
    """(drawn MiB/s, first-frame MiB/s, bytes lost, {thread name: CPU seconds of the window's own
    process over the flood} or None, web process CPU seconds over the flood)."""
    mib = lines * 64 / (1 << 20)
    app = view.session
    cpu0 = thread_cpu(view.native) if view.native else None
    web0 = cpu_seconds([view.web])
    view.start(lines, WATCH_OUTPUT)
    wait_moving(view, "return window.__bench.last !== null", limit=900)
    web = cpu_seconds([view.web]) - web0
    cpu = {name: seconds - cpu0.get(name, 0) for name, seconds in thread_cpu(view.native).items()} if cpu0 else None
    bench = app.driver.execute_script("return window.__bench")
    screen = app.driver.execute_script("return document.querySelector('.terminal-host .xterm-rows').textContent")
    assert f"{lines:08d} {TAIL}" in screen, screen[-300:]
    first_sent, sent = view.output()
    lost = lines * 64 - sent + bench["discarded"]
    # The senders' clocks and the page's time origin all count from the epoch.
    drawn = mib / (bench["last_epoch"] / 1000.0 - first_sent)
    # A page that drew no frame between its first line and its last has no first-frame figure.
    first_frame = mib / ((bench["last"] - bench["first"]) / 1000.0) if bench["last"] > bench["first"] else float("nan")
    return drawn, first_frame, lost, cpu, web


def echo(view):
    """(the times of KEYS keys from press to the end of the frame that showed the echo, in ms; the
    same to the rows' change; web process CPU ms per key). Each key is pressed once the last one's
    frame was drawn."""
    app = view.session
    view.start()
    app.driver.execute_script(WATCH_KEYS)
    field = app.driver.find_element("css selector", ".terminal-host textarea")
    web0 = cpu_seconds([view.web])
    for i in range(KEYS):
        field.send_keys("x")
        app.wait_for("return window.__keys.frames.length >= arguments[0]", i + 1)
    web = cpu_seconds([view.web]) - web0
    keys = app.driver.execute_script("return window.__keys")
    return keys["frames"], keys["rows"], web * 1000 / KEYS


def flood_echo(view):
    """(the times of FLOOD_KEYS keys from press to echo drawn while a flood runs, in ms; the MiB of
    output each echo waited behind: sent before it and not yet drawn when its key was pressed).
    Each key is pressed once the last one's echo was drawn."""
    app = view.session
    view.start(ENDLESS, keys=True)
    app.driver.execute_script(WATCH_FLOOD)
    # The backlog between the sender and the page fills before the first key.
    app.wait_for("return window.__flood.top > arguments[0]", WARM_LINES, limit=120)
    field = app.driver.find_element("css selector", ".terminal-host textarea")
    places = []
    for i in range(FLOOD_KEYS):
        field.send_keys("x")
        places.append(view.echo_line(i))
        app.wait_for("return window.__flood.top > arguments[0]", places[-1], limit=120)
    # The last echo's frame may still be drawing.
    times = app.wait_for("const times = (() => {" + FLOOD_ECHO_TIMES + "})();"
                         "return times.every(([, frame]) => frame !== null) && times;", places)
    drawn = [top for _, top in app.driver.execute_script("return window.__flood.pressed")]
    behind = [(place - top) * 64 / (1 << 20) for place, top in zip(places, drawn)]
    # Away, so that the flood ends before anything else is measured.
    view.start()
    return [frame for _, frame in times], [rows for rows, _ in times], behind


class Peak:
    """The highest resident size of a process while it lives, looked at every 100 ms on a thread of
    its own."""

    def __init__(self, pid):
        self.pid, self.highest, self.stop = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self._look, daemon=True)
        self.thread.start()

    def _look(self):
        while not self.stop.wait(0.1):
            self.highest = max(self.highest, rollup_mib(self.pid, "Rss"))

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.highest


def floods(view, name):
    """(resident sizes (web process RSS, web process PSS, own process RSS) before the first of FLOODS
    floods of FLOOD_MIB and after each, the web process's highest RSS during each flood), each flood
    in a new terminal; every flood is drawn in full. A flood that stalls ends them, said in STALLS
    with its number; the sizes before it stand."""
    def sizes():
        native = rollup_mib(view.native, "Rss") if view.native else 0.0
        return rollup_mib(view.web, "Rss"), rollup_mib(view.web, "Pss"), native

    out, peaks = [sizes()], []
    for number in range(1, FLOODS + 1):
        peak = Peak(view.web)
        try:
            lost = drawn_rate(view, FLOOD_MIB * (1 << 20) // 64)[2]
        except PART_FAILURES as e:
            STALLS.append(f"floods({name}): flood {number} of {FLOODS}: {failure(view, e)}")
            break
        finally:
            peaks.append(peak.end())
        assert lost == 0, lost
        out.append(sizes())
    return out, peaks[:len(out) - 1]


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def joined(values):
    return ",".join(f"{v:.1f}" for v in values)


def measured(view, name):
    """Every part of the benchmark on `view`, by name; a part that could not finish is None, said in
    STALLS."""
    parts = {"drawn": lambda: drawn_rate(view, LINES), "echo": lambda: echo(view),
             "floods": lambda: floods(view, name), "flood_echo": lambda: flood_echo(view)}
    out = {}
    for part, run in parts.items():
        try:
            out[part] = run()
        except PART_FAILURES as e:
            STALLS.append(f"{part}({name}): {failure(view, e)}")
            out[part] = None
    return out


def say(name, figure, form="{:.2f}"):
    """Prints `name`=the value `figure()` gives, or nan where a part it needs did not finish."""
    try:
        value = figure()
    except (TypeError, ValueError, ZeroDivisionError, statistics.StatisticsError):
        value = None
    print(f"{name}={'nan' if value is None else value if isinstance(value, str) else form.format(value)}")


def main():
    loads = [os.getloadavg()[0]]
    with StandinDaemon(scenario=scenario([])) as zvd, tempfile.TemporaryDirectory() as folder:
        plain = plain_rate(zvd)
        raw = raw_echo(zvd)
        window = Window(zvd)
        try:
            w = measured(window, "window")
            size, options = window.host_size(), window.widget_options()
            window_size = window.session.driver.execute_script("return [innerWidth, innerHeight]")
        finally:
            window.close()
        alone = Alone(folder, size, options)
        try:
            a = measured(alone, "alone")
        finally:
            alone.close()
    loads.append(os.getloadavg()[0])

    assert a["drawn"] is None or a["drawn"][2] == 0, a["drawn"][2]
    nothing = (None,) * 5
    drawn, first_frame, lost, cpu, web_flood = w["drawn"] or nothing
    a_drawn, _, _, _, a_web_flood = a["drawn"] or nothing
    keys, rows, web_key = w["echo"] or nothing[:3]
    a_keys, a_rows, a_web_key = a["echo"] or nothing[:3]
    sizes, peaks = w["floods"] or ([], [])
    a_sizes, a_peaks = a["floods"] or ([], [])
    f_keys, f_rows, f_behind = w["flood_echo"] or nothing[:3]
    a_f_keys, a_f_rows, a_f_behind = a["flood_echo"] or nothing[:3]
    median = statistics.median

    def growth(sizes):
        return max(s[0] for s in sizes[1:]) - sizes[0][0]

    def peak_growth(peaks):
        return max(peaks[1:], default=peaks[0]) - peaks[0]

    say("terminal_window", lambda: f"{window_size[0]}x{window_size[1]}")
    say("terminal_mib", lambda: MIB, "{}")
    say("terminal_bytes_lost", lambda: lost, "{}")
    say("terminal_drawn_mib_s", lambda: drawn)
    say("terminal_first_frame_mib_s", lambda: first_frame)
    say("terminal_plain_mib_s", lambda: plain)
    say("terminal_drawn_ratio", lambda: drawn / plain, "{:.3f}")
    say("terminal_alone_drawn_mib_s", lambda: a_drawn)
    say("terminal_drawn_vs_alone", lambda: drawn / a_drawn)
    say("terminal_loop_cpu_ms_per_mib", lambda: cpu.get("rt-worker", 0) * 1000 / MIB, "{:.1f}")
    say("terminal_main_cpu_ms_per_mib", lambda: cpu.get("main", 0) * 1000 / MIB, "{:.1f}")
    say("terminal_web_cpu_ms_per_mib", lambda: web_flood * 1000 / MIB, "{:.1f}")
    say("terminal_alone_web_cpu_ms_per_mib", lambda: a_web_flood * 1000 / MIB, "{:.1f}")
    say("terminal_echo_median_ms", lambda: median(keys))
    say("terminal_echo_p99_ms", lambda: p99(keys))
    say("terminal_alone_echo_median_ms", lambda: median(a_keys))
    say("terminal_alone_echo_p99_ms", lambda: p99(a_keys))
    say("terminal_echo_median_vs_alone", lambda: median(keys) / median(a_keys))
    say("terminal_echo_p99_vs_alone", lambda: p99(keys) / p99(a_keys))
    say("terminal_echo_rows_median_ms", lambda: median(rows))
    say("terminal_echo_rows_p99_ms", lambda: p99(rows))
    say("terminal_alone_echo_rows_median_ms", lambda: median(a_rows))
    say("terminal_alone_echo_rows_p99_ms", lambda: p99(a_rows))
    say("terminal_echo_rows_median_vs_alone", lambda: median(rows) / median(a_rows))
    say("terminal_web_cpu_ms_per_key", lambda: web_key, "{:.1f}")
    say("terminal_alone_web_cpu_ms_per_key", lambda: a_web_key, "{:.1f}")
    say("terminal_flood_echo_median_ms", lambda: median(f_keys), "{:.1f}")
    say("terminal_flood_echo_p99_ms", lambda: p99(f_keys), "{:.1f}")
    say("terminal_alone_flood_echo_median_ms", lambda: median(a_f_keys), "{:.1f}")
    say("terminal_alone_flood_echo_p99_ms", lambda: p99(a_f_keys), "{:.1f}")
    say("terminal_flood_echo_median_vs_alone", lambda: median(f_keys) / median(a_f_keys))
    say("terminal_flood_echo_rows_median_ms", lambda: median(f_rows), "{:.1f}")
    say("terminal_alone_flood_echo_rows_median_ms", lambda: median(a_f_rows), "{:.1f}")
    say("terminal_flood_echo_behind_mib", lambda: median(f_behind), "{:.1f}")
    say("terminal_alone_flood_echo_behind_mib", lambda: median(a_f_behind), "{:.1f}")
    say("terminal_raw_echo_median_ms", lambda: median(raw))
    say("terminal_raw_echo_p99_ms", lambda: p99(raw))
    say("terminal_flood_mib", lambda: f"{FLOODS}x{FLOOD_MIB}")
    say("terminal_web_rss_mib", lambda: joined(s[0] for s in sizes))
    say("terminal_web_pss_mib", lambda: joined(s[1] for s in sizes))
    say("terminal_alone_web_rss_mib", lambda: joined(s[0] for s in a_sizes))
    say("terminal_alone_web_pss_mib", lambda: joined(s[1] for s in a_sizes))
    say("terminal_web_growth_mib", lambda: growth(sizes), "{:.1f}")
    say("terminal_alone_web_growth_mib", lambda: growth(a_sizes), "{:.1f}")
    say("terminal_web_growth_over_alone_mib", lambda: growth(sizes) - growth(a_sizes), "{:.1f}")
    say("terminal_web_peak_mib", lambda: joined(peaks))
    say("terminal_alone_web_peak_mib", lambda: joined(a_peaks))
    say("terminal_web_peak_growth_mib", lambda: peak_growth(peaks), "{:.1f}")
    say("terminal_alone_web_peak_growth_mib", lambda: peak_growth(a_peaks), "{:.1f}")
    say("terminal_web_peak_growth_over_alone_mib", lambda: peak_growth(peaks) - peak_growth(a_peaks), "{:.1f}")
    say("terminal_native_rss_mib", lambda: joined(s[2] for s in sizes))
    say("terminal_stalled", lambda: " | ".join(STALLS) or "none")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")


if __name__ == "__main__":
    main()
