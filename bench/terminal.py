"""Prints the terminal's figures, as key=value lines, each beside its anchors from the same run: a
plain websocket client on the same route, and the terminal widget alone (the same widget from
ui/node_modules, made with the options the window's built page makes its own with, in a plain page
of the bare window, fed by the page's own websocket: bench/terminal_alone.html).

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
terminal_echo_median_ms    a key pressed in the widget to its echo in the widget's rows, over
terminal_echo_p99_ms       BENCH_KEYS keys (200); terminal_alone_echo_* the same for the widget alone
terminal_echo_median_vs_alone, terminal_echo_p99_vs_alone  window / widget alone (aims: at most 1.25
                           and 1.5)
terminal_web_cpu_ms_per_key   CPU time of the web process (all its threads: script, layout, painting
                           and compositing) per key over the keys; terminal_alone_web_cpu_ms_per_key
terminal_flood_echo_median_ms  a key pressed while a flood runs to the first frame that drew the flood
terminal_flood_echo_p99_ms     past its echo, over BENCH_FLOOD_KEYS keys (30), each pressed once the
                           last one's echo was drawn; the stand-in puts each echo into the flood after
                           what it had sent, as a shell would, and so does the widget alone's server,
                           which holds at most 2 MiB unacknowledged; terminal_alone_flood_echo_* the
                           same for the widget alone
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
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402
from idle import BARE, TICKS, cpu_seconds, proc_text, window_pids  # noqa: E402

MIB = int(os.environ.get("BENCH_TERMINAL_MIB", "50"))
KEYS = int(os.environ.get("BENCH_KEYS", "200"))
LINES = MIB * (1 << 20) // 64
FLOODS = int(os.environ.get("BENCH_FLOODS", "5"))
FLOOD_MIB = int(os.environ.get("BENCH_FLOOD_MIB", "100"))
FLOOD_KEYS = int(os.environ.get("BENCH_FLOOD_KEYS", "30"))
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
# each frame), and counts the writes the widget refused.
WATCH_OUTPUT = """
window.__bench = {first: null, last: null, last_epoch: null, discarded: 0};
const error = console.error.bind(console);
console.error = (...args) => {
  if (args.some((a) => String(a && a.message || a).includes('discarded'))) window.__bench.discarded++;
  error(...args);
};
const look = () => {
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

# Notes the time of each key press, and of the moment its echo reaches the widget's rows.
WATCH_KEYS = """
const rows = document.querySelector('.terminal-host .xterm-rows');
const count = () => (rows.textContent.match(/x/g) || []).length;
window.__keys = {pressed: null, seen: count(), times: []};
document.addEventListener('keydown', () => { window.__keys.pressed = performance.now(); }, true);
new MutationObserver(() => {
  const k = window.__keys, n = count();
  if (n > k.seen && k.pressed !== null) { k.times.push(performance.now() - k.pressed); k.pressed = null; }
  k.seen = n;
}).observe(rows, {childList: true, subtree: true, characterData: true});
"""

# During a flood: notes each key press with the highest line drawn then, and each frame that drew a
# higher line than any before it ([time, line]). An echo goes into the flood between two lines, so it
# is drawn by the first frame that drew a line after it.
WATCH_FLOOD = """
const rows = document.querySelector('.terminal-host .xterm-rows');
const f = window.__flood = {pressed: [], frames: [], top: 0};
document.addEventListener('keydown', () => { f.pressed.push([performance.now(), f.top]); }, true);
new MutationObserver(() => {
  const numbers = rows.textContent.match(/[0-9]{8}(?= abc)/g);
  const top = numbers ? Number(numbers[numbers.length - 1]) : 0;
  if (top > f.top) { f.top = top; f.frames.push([performance.now(), top]); }
}).observe(rows, {childList: true, subtree: true, characterData: true});
"""

# The time from each key press to the frame that drew its echo, from the places of the echoes in the
# flood (the lines sent before each).
FLOOD_ECHO_TIMES = """
const [places] = arguments, f = window.__flood;
return places.map((place, i) => {
  const frame = f.frames.find(([time, top]) => top > place && time >= f.pressed[i][0]);
  return frame[0] - f.pressed[i][0];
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


class AloneFeed:
    """The widget alone's websocket server, on a port of its own: at /flood/<lines> the numbered
    lines in messages of 64 KiB, then the exit message and the close; anywhere else an echo of each
    binary message. A flood is paced as the window's bridge paces its page: it waits while more
    than 2 MiB are unacknowledged, and the page acknowledges drawn output in steps of 256 KiB
    ({"type":"ack","bytes":n}); a page's own websocket cannot hold the sender back otherwise."""

    LIMIT = 2 << 20
    MESSAGE = 1 << 16

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.first_sent = None  # epoch seconds of the last flood's first output
        self.sent = 0  # bytes of output the last flood sent
        self.echo_lines = []  # the place of each key's echo in the last flood
        threading.Thread(target=self._accept, daemon=True).start()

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
            buf += sock.recv(65536)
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
                    elif op == 8:
                        break
        except (EOFError, OSError):
            pass
        ws.close()

    def _flood(self, ws, lines):
        # Keys (binary messages) that came during the flood go back into it as the stand-in daemon's
        # do: after what was sent before they came. Each one's place, the number of lines sent before
        # it, goes into `echo_lines`.
        acked, keys, ended = [0], [], [False]
        moved = threading.Condition()

        def read_acks():
            try:
                while True:
                    op, payload = ws.frame()
                    if op == 8:
                        break
                    with moved:
                        if op == 1 and b'"ack"' in payload:
                            acked[0] += json.loads(payload)["bytes"]
                        elif op == 2:
                            keys.append(payload)
                        moved.notify()
            except (EOFError, OSError, ValueError):
                pass
            with moved:
                ended[0] = True
                moved.notify()

        threading.Thread(target=read_acks, daemon=True).start()
        self.first_sent, self.sent, self.echo_lines = None, 0, []
        out = 0  # output sent, echoes included: what the page acknowledges
        per = self.MESSAGE // 64
        for first in range(1, lines + 1, per):
            data = numbered_lines(first, min(per, lines + 1 - first))
            while True:
                with moved:
                    moved.wait_for(lambda: ended[0] or keys or out - acked[0] <= self.LIMIT)
                    if ended[0]:
                        return
                    echoes, keys[:] = list(keys), []
                    room = out - acked[0] <= self.LIMIT
                for key in echoes:
                    self.echo_lines.append(first - 1)
                    ws.send(key)
                    out += len(key)
                if room:
                    break
            if self.first_sent is None:
                self.first_sent = time.time()
            ws.send(data)
            self.sent += len(data)
            out += len(data)
        ws.send(json.dumps({"type": "exit", "code": 0}).encode(), op=1)
        ws.send(struct.pack(">H", 1000), op=8)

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


def drawn_rate(view, lines):
    """(drawn MiB/s, first-frame MiB/s, bytes lost, {thread name: CPU seconds of the window's own
    process over the flood} or None, web process CPU seconds over the flood)."""
    mib = lines * 64 / (1 << 20)
    app = view.session
    cpu0 = thread_cpu(view.native) if view.native else None
    web0 = cpu_seconds([view.web])
    view.start(lines, WATCH_OUTPUT)
    app.wait_for("return window.__bench.last !== null", limit=900)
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
    """(the times of KEYS keys from press to echo drawn, in ms; web process CPU ms per key)."""
    app = view.session
    view.start()
    app.driver.execute_script(WATCH_KEYS)
    field = app.driver.find_element("css selector", ".terminal-host textarea")
    web0 = cpu_seconds([view.web])
    for i in range(KEYS):
        field.send_keys("x")
        app.wait_for("return window.__keys.times.length >= arguments[0]", i + 1)
    web = cpu_seconds([view.web]) - web0
    return app.driver.execute_script("return window.__keys.times"), web * 1000 / KEYS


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
    times = app.driver.execute_script(FLOOD_ECHO_TIMES, places)
    drawn = [top for _, top in app.driver.execute_script("return window.__flood.pressed")]
    behind = [(place - top) * 64 / (1 << 20) for place, top in zip(places, drawn)]
    # Away, so that the flood ends before anything else is measured.
    view.start()
    return times, behind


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


def floods(view):
    """(resident sizes (web process RSS, web process PSS, own process RSS) before the first of FLOODS
    floods of FLOOD_MIB and after each, the web process's highest RSS during each flood), each flood
    in a new terminal; every flood is drawn in full."""
    def sizes():
        native = rollup_mib(view.native, "Rss") if view.native else 0.0
        return rollup_mib(view.web, "Rss"), rollup_mib(view.web, "Pss"), native

    out, peaks = [sizes()], []
    for _ in range(FLOODS):
        peak = Peak(view.web)
        lost = drawn_rate(view, FLOOD_MIB * (1 << 20) // 64)[2]
        peaks.append(peak.end())
        assert lost == 0, lost
        out.append(sizes())
    return out, peaks


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def joined(values):
    return ",".join(f"{v:.1f}" for v in values)


def main():
    loads = [os.getloadavg()[0]]
    figures = {}
    with StandinDaemon(scenario=scenario([])) as zvd, tempfile.TemporaryDirectory() as folder:
        plain = plain_rate(zvd)
        raw = raw_echo(zvd)
        window = Window(zvd)
        try:
            figures["window"] = drawn_rate(window, LINES), echo(window), floods(window), flood_echo(window)
            size, options = window.host_size(), window.widget_options()
            window_size = window.session.driver.execute_script("return [innerWidth, innerHeight]")
        finally:
            window.close()
        alone = Alone(folder, size, options)
        try:
            figures["alone"] = drawn_rate(alone, LINES), echo(alone), floods(alone), flood_echo(alone)
        finally:
            alone.close()
    loads.append(os.getloadavg()[0])

    (drawn, first_frame, lost, cpu, web_flood), (keys, web_key), (sizes, peaks), (f_keys, f_behind) = figures["window"]
    (a_drawn, _, a_lost, _, a_web_flood), (a_keys, a_web_key), (a_sizes, a_peaks), (a_f_keys, a_f_behind) = \
        figures["alone"]
    assert a_lost == 0, a_lost
    growth = max(s[0] for s in sizes[1:]) - sizes[0][0]
    a_growth = max(s[0] for s in a_sizes[1:]) - a_sizes[0][0]
    peak_growth = max(peaks[1:], default=peaks[0]) - peaks[0]
    a_peak_growth = max(a_peaks[1:], default=a_peaks[0]) - a_peaks[0]
    print(f"terminal_window={window_size[0]}x{window_size[1]}")
    print(f"terminal_mib={MIB}")
    print(f"terminal_bytes_lost={lost}")
    print(f"terminal_drawn_mib_s={drawn:.2f}")
    print(f"terminal_first_frame_mib_s={first_frame:.2f}")
    print(f"terminal_plain_mib_s={plain:.2f}")
    print(f"terminal_drawn_ratio={drawn / plain:.3f}")
    print(f"terminal_alone_drawn_mib_s={a_drawn:.2f}")
    print(f"terminal_drawn_vs_alone={drawn / a_drawn:.2f}")
    print(f"terminal_loop_cpu_ms_per_mib={cpu.get('rt-worker', 0) * 1000 / MIB:.1f}")
    print(f"terminal_main_cpu_ms_per_mib={cpu.get('main', 0) * 1000 / MIB:.1f}")
    print(f"terminal_web_cpu_ms_per_mib={web_flood * 1000 / MIB:.1f}")
    print(f"terminal_alone_web_cpu_ms_per_mib={a_web_flood * 1000 / MIB:.1f}")
    print(f"terminal_echo_median_ms={statistics.median(keys):.2f}")
    print(f"terminal_echo_p99_ms={p99(keys):.2f}")
    print(f"terminal_alone_echo_median_ms={statistics.median(a_keys):.2f}")
    print(f"terminal_alone_echo_p99_ms={p99(a_keys):.2f}")
    print(f"terminal_echo_median_vs_alone={statistics.median(keys) / statistics.median(a_keys):.2f}")
    print(f"terminal_echo_p99_vs_alone={p99(keys) / p99(a_keys):.2f}")
    print(f"terminal_web_cpu_ms_per_key={web_key:.1f}")
    print(f"terminal_alone_web_cpu_ms_per_key={a_web_key:.1f}")
    print(f"terminal_flood_echo_median_ms={statistics.median(f_keys):.1f}")
    print(f"terminal_flood_echo_p99_ms={p99(f_keys):.1f}")
    print(f"terminal_alone_flood_echo_median_ms={statistics.median(a_f_keys):.1f}")
    print(f"terminal_alone_flood_echo_p99_ms={p99(a_f_keys):.1f}")
    print(f"terminal_flood_echo_median_vs_alone={statistics.median(f_keys) / statistics.median(a_f_keys):.2f}")
    print(f"terminal_flood_echo_behind_mib={statistics.median(f_behind):.1f}")
    print(f"terminal_alone_flood_echo_behind_mib={statistics.median(a_f_behind):.1f}")
    print(f"terminal_raw_echo_median_ms={statistics.median(raw):.2f}")
    print(f"terminal_raw_echo_p99_ms={p99(raw):.2f}")
    print(f"terminal_flood_mib={FLOODS}x{FLOOD_MIB}")
    print(f"terminal_web_rss_mib={joined(s[0] for s in sizes)}")
    print(f"terminal_web_pss_mib={joined(s[1] for s in sizes)}")
    print(f"terminal_alone_web_rss_mib={joined(s[0] for s in a_sizes)}")
    print(f"terminal_alone_web_pss_mib={joined(s[1] for s in a_sizes)}")
    print(f"terminal_web_growth_mib={growth:.1f}")
    print(f"terminal_alone_web_growth_mib={a_growth:.1f}")
    print(f"terminal_web_growth_over_alone_mib={growth - a_growth:.1f}")
    print(f"terminal_web_peak_mib={joined(peaks)}")
    print(f"terminal_alone_web_peak_mib={joined(a_peaks)}")
    print(f"terminal_web_peak_growth_mib={peak_growth:.1f}")
    print(f"terminal_alone_web_peak_growth_mib={a_peak_growth:.1f}")
    print(f"terminal_web_peak_growth_over_alone_mib={peak_growth - a_peak_growth:.1f}")
    print(f"terminal_native_rss_mib={joined(s[2] for s in sizes)}")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")


if __name__ == "__main__":
    main()
