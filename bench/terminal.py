"""Prints the terminal's figures, as key=value lines, each beside its anchor from the same run:

terminal_mib               MiB of output the stand-in daemon's terminal prints (BENCH_TERMINAL_MIB, 50)
terminal_bytes_lost        bytes the window did not take (what the stand-in could not send, plus
                           writes the widget discarded); must be 0
terminal_drawn_mib_s       MiB/s from the stand-in's first output message sent to the frame that drew
                           the last line in the real window
terminal_first_frame_mib_s MiB/s from the first frame that showed a line instead (flatters: the
                           frames before it, often seconds with a cold page, are left out)
terminal_plain_mib_s       MiB/s read from the same route by a plain websocket client (the anchor)
terminal_drawn_ratio       drawn / plain (aim: at least 0.3)
terminal_loop_cpu_ms_per_mib  CPU time of the window's event loop threads (rt-worker) over the flood,
                           per MiB: reading the socket and making the page's messages
terminal_main_cpu_ms_per_mib  the same for the window's main thread (handing the messages to the page)
terminal_echo_median_ms    a key pressed in the widget to its echo in the widget's rows, over
terminal_echo_p99_ms       BENCH_KEYS keys (200)
terminal_raw_echo_median_ms  one byte sent to the same route by the plain client and its echo read
terminal_raw_echo_p99_ms     back (the anchor; aim: the window's median at most this plus one frame)
load_1min                  the machine's load average when the figures were taken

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
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "scenarios"))
from conftest import APP, Session  # noqa: E402
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402
from idle import TICKS, proc_text  # noqa: E402

MIB = int(os.environ.get("BENCH_TERMINAL_MIB", "50"))
KEYS = int(os.environ.get("BENCH_KEYS", "200"))
LINES = MIB * (1 << 20) // 64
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


class PlainClient:
    """A websocket client in a few lines: the handshake, masked sends, and unmasked frames read."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: Upgrade\r\n"
                           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
                          .encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert head.startswith(b"HTTP/1.1 101") and accept in head, head
        self.buf = bytearray(rest)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def frame(self):
        """(opcode, payload) of the next frame."""
        self._need(2)
        op, length = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if length == 126:
            self._need(4)
            length, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(at + length)
        payload = bytes(self.buf[at:at + length])
        del self.buf[:at + length]
        return op, payload

    def send(self, data):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(bytes([0x82, 0x80 | len(data)]) + mask + masked)

    def close(self):
        self.sock.close()


def scenario(steps):
    s = compose("sample-computers.json")
    s["rules"].insert(0, {"peer": "home-mac", "path": "/v1/terminal", "reply": {"websocket": {"steps": steps}}})
    return s


FLOOD = [{"lines": LINES}, {"text": json.dumps({"type": "exit", "code": 0})}, {"close": True}]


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


def open_terminal(app):
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    app.wait_for("const b = [...document.querySelectorAll('button')]"
                 ".find((b) => b.textContent.trim() === 'Terminal' && !b.disabled);"
                 "if (b) b.click(); return !!b;", limit=30)
    app.wait_for("return !!document.querySelector('.terminal-host .xterm-rows')", limit=30)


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


def window_rate(zvd, app):
    """(drawn MiB/s, first-frame MiB/s, bytes lost, {thread name: CPU seconds of the window's own
    process over the flood})."""
    zvd.set_scenario(scenario(FLOOD))
    since = zvd.clear()
    app.driver.execute_script(WATCH_OUTPUT)
    pid = app.program_pid()
    cpu0 = thread_cpu(pid)
    open_terminal(app)
    app.wait_for("return window.__bench.last !== null", limit=900)
    cpu = {name: seconds - cpu0.get(name, 0) for name, seconds in thread_cpu(pid).items()}
    bench = app.driver.execute_script("return window.__bench")
    screen = app.driver.execute_script("return document.querySelector('.terminal-host .xterm-rows').textContent")
    assert f"{LINES:08d} {TAIL}" in screen, screen[-300:]
    output = [e for e in zvd.log("ws", since) if e["dir"] == "out" and e["type"] == "binary"]
    lost = LINES * 64 - sum(e.get("data_size", 0) for e in output) + bench["discarded"]
    # The stand-in's log and the page's time origin both count from the epoch.
    drawn = MIB / (bench["last_epoch"] / 1000.0 - output[0]["time"])
    return drawn, MIB / ((bench["last"] - bench["first"]) / 1000.0), lost, cpu


def window_echo(zvd, app):
    zvd.set_scenario(scenario([]))
    app.driver.execute_script("location.hash = '#/computers'")
    open_terminal(app)
    app.wait_for("return document.querySelector('[data-testid=terminal-status]')?.textContent === 'Connected'",
                 limit=30)
    app.driver.execute_script(WATCH_KEYS)
    field = app.driver.find_element("css selector", ".terminal-host textarea")
    for i in range(KEYS):
        field.send_keys("x")
        app.wait_for("return window.__keys.times.length >= arguments[0]", i + 1)
    return app.driver.execute_script("return window.__keys.times")


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def main():
    with StandinDaemon(scenario=scenario([])) as zvd:
        plain = plain_rate(zvd)
        raw = raw_echo(zvd)
        app = Session(APP, "RI Vidovo")
        try:
            drawn, first_frame, lost, cpu = window_rate(zvd, app)
            keys = window_echo(zvd, app)
        finally:
            app.close()
    print(f"terminal_mib={MIB}")
    print(f"terminal_bytes_lost={lost}")
    print(f"terminal_drawn_mib_s={drawn:.2f}")
    print(f"terminal_first_frame_mib_s={first_frame:.2f}")
    print(f"terminal_plain_mib_s={plain:.2f}")
    print(f"terminal_drawn_ratio={drawn / plain:.3f}")
    print(f"terminal_loop_cpu_ms_per_mib={cpu.get('rt-worker', 0) * 1000 / MIB:.1f}")
    print(f"terminal_main_cpu_ms_per_mib={cpu.get('main', 0) * 1000 / MIB:.1f}")
    print(f"terminal_echo_median_ms={statistics.median(keys):.2f}")
    print(f"terminal_echo_p99_ms={p99(keys):.2f}")
    print(f"terminal_raw_echo_median_ms={statistics.median(raw):.2f}")
    print(f"terminal_raw_echo_p99_ms={p99(raw):.2f}")
    print(f"load_1min={os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
