"""Prints what the terminal leaves behind in the web process over floods, as key=value lines: for the
window's page and for the terminal widget alone (bench/terminal_alone.html in the bare window, made
with the options the window's built page makes its widget with, at its terminal's size), both open at
once and taking their floods in turns, so that both see the same load. BENCH_FLOODS (5) floods of
BENCH_FLOOD_MIB (100) MiB each, each in a new terminal, left to each page's own collector, then
BENCH_HEAP_REST_S (60) seconds at rest; then as many again, each followed by a garbage collection
forced through WebKit's remote inspector and a heap snapshot. A resident size looked at as a flood
ends holds whatever garbage the flood left uncollected at that moment; at rest it holds what the
page's collector left of it by itself; after a forced collection it holds what stays.

terminal_heap_rest_web_rss_mib the window's web process's resident size at rest after the first
                               floods, nothing forced; terminal_heap_rest_alone_web_rss_mib the
                               same for the widget alone
terminal_heap_rest_over_alone_mib  the difference (aim: at most 50)
terminal_heap_rest_load_1min   the machine's load average as the rest began and as it ended
terminal_heap_web_rss_mib      the window's web process's resident size 3 s after each forced
                               collection, comma-separated
terminal_heap_web_growth_mib   the last of them less the first: what the floods after the first left
terminal_heap_js_mib           the page's script heap (the snapshot's objects) after each flood
terminal_heap_js_growth_mib    the last less the first
terminal_heap_alone_*          the same for the widget alone
terminal_heap_growth_over_alone_mib  terminal_heap_web_growth_mib less the widget alone's
terminal_heap_<page>_stalled   a flood of <page> (window or alone) that did not end in its time: the
                               other page's figures still come
load_1min                      the machine's load average before and after

On stderr: the classes of objects whose size grew most between the first snapshot and the last.

The widget alone keeps WebKit's default painting (composited), as in bench/terminal.py, where the
window paints without compositing on a computer without a GPU (as under Xvfb here): composited, the
widget alone's process holds the frames' buffers too. BENCH_ALONE_ENV="NAME=VALUE ..." adds to the
widget alone's environment, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1 for the widget alone painted the
way the window is.

Both pages are started without WebKitWebDriver (which does not start a window while the remote
inspector is on) and driven through the inspector, each on a port of its own. Runs inside a private
network namespace (the stand-in owns the daemon ports), under Xvfb.
"""

import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

# Each page's remote inspector listens on a port of its own: both run at once.
WINDOW_PORT, ALONE_PORT = 9233, 9234
REST_S = float(os.environ.get("BENCH_HEAP_REST_S", "60"))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal import (ALONE_FILES, APP, AWAY, BARE, FLOOD_MIB, FLOODS, MAC, OPEN_TERMINAL,  # noqa: E402
                      TERMINAL_OPTIONS, AloneFeed, PlainClient, flood, rollup_mib, scenario)
from standin_daemon import StandinDaemon  # noqa: E402

LINES = FLOOD_MIB * (1 << 20) // 64
EXITED = ("(() => { const r = document.querySelector('.terminal-host .xterm-rows');"
          " return !!r && r.textContent.includes('[process exited with code 0]'); })()")


class Inspector:
    """The remote inspector's connection to the page at `url`: calls into the page's target."""

    def __init__(self, url, port, limit=60):
        end = time.monotonic() + limit
        while True:
            try:
                html = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5).read().decode()
                found = [m for m in re.finditer(r'targeturl">([^<]*)<.*?/socket/(\d+)/(\d+)/(\w+)', html)
                         if url in m.group(1)]
                if found:
                    break
            except OSError:
                pass
            assert time.monotonic() < end, f"no inspectable page at {url}"
            time.sleep(0.3)
        self.ws = PlainClient("127.0.0.1", port, "/socket/{}/{}/{}".format(*found[-1].groups()[1:]))
        self.calls = 0
        self.target = None
        while self.target is None:
            message = self._message()
            if message.get("method") == "Target.targetCreated":
                self.target = message["params"]["targetInfo"]["targetId"]

    def _message(self):
        data = b""
        while True:
            self.ws._need(2)
            last = self.ws.buf[0] & 0x80
            data += self.ws.frame()[1]
            if last:
                return json.loads(data)

    def call(self, method, **params):
        self.calls += 1
        inner = json.dumps({"id": self.calls, "method": method, "params": params})
        self.ws.send(json.dumps({"id": self.calls, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": inner}}).encode(), op=1)
        while True:
            message = self._message()
            if message.get("method") == "Target.dispatchMessageFromTarget":
                answer = json.loads(message["params"]["message"])
                if answer.get("id") == self.calls:
                    assert "error" not in answer, answer
                    return answer["result"]

    def value(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")

    def wait_for(self, expression, limit=60):
        end = time.monotonic() + limit
        while self.value(expression) is not True:
            assert time.monotonic() < end, f"still false after {limit} s: {expression}"
            time.sleep(0.2)


def web_process(pid):
    """The web process among the descendants of `pid`."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children[int(f.read().rsplit(")", 1)[1].split()[1])].append(int(entry))
            except OSError:
                pass
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProc"):
                    return p
        except OSError:
            pass
        todo += children[p]
    raise AssertionError("no web process")


def heap_by_class(snapshot):
    """{class name: bytes} of a heap snapshot's objects."""
    s = json.loads(snapshot)
    names, nodes = s["nodeClassNames"], s["nodes"]
    width = 4 if s.get("version", 1) >= 2 else 3  # id, size, class, then flags from version 2
    sizes = collections.Counter()
    for i in range(0, len(nodes), width):
        sizes[names[nodes[i + 2]]] += nodes[i + 1]
    return sizes


class Program:
    """A program started in fresh home and XDG folders, with the remote inspector on."""

    def __init__(self, command, url, port, extra_env=()):
        self.root = tempfile.mkdtemp(prefix="vidovo-heap-")
        env = dict(os.environ, **dict(extra_env))
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            env[var] = os.path.join(self.root, sub)
            os.makedirs(env[var], mode=0o700)
        env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.page = Inspector(url, port)
        self.web = web_process(self.proc.pid)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class WindowPage:
    """The window's page: each flood in a new terminal on the stand-in daemon's route."""

    label = "window"

    def __init__(self, zvd):
        self.zvd = zvd
        self.program = Program([APP], "zvapp://localhost/", WINDOW_PORT)
        page = self.program.page
        page.wait_for("document.readyState === 'complete' && !!window.__ZV_IPC__")
        page.value("localStorage.setItem('zvstream.onboarded', '1');"
                   "const w = document.querySelector('[data-testid=welcome]');"
                   "if (w && w.open) w.dispatchEvent(new Event('cancel', {cancelable: true})); true")

    def flood(self):
        page = self.program.page
        self.zvd.set_scenario(scenario(flood(LINES)))
        page.value("location.hash = '#/'; true")
        page.wait_for(AWAY)
        page.value(f"location.hash = '#/computers/{MAC}'; true")
        page.wait_for(f"(() => {{ {OPEN_TERMINAL} }})()")
        page.wait_for(EXITED, limit=900)

    def widget(self):
        """(the options the page's terminal module makes its widget with, the terminal view's size in
        px), once a terminal was shown."""
        page = self.program.page
        page.value(f"window.__options = null; (function () {{ {TERMINAL_OPTIONS} }})"
                   "((options) => { window.__options = options; }); true")
        page.wait_for("window.__options !== null")
        options = page.value("window.__options")
        assert isinstance(options, dict), options
        size = page.value("(() => { const r = document.querySelector('.terminal-view').getBoundingClientRect();"
                          " return [Math.round(r.width), Math.round(r.height)]; })()")
        return options, size


class AlonePage:
    """The widget alone in the bare window, made with the window's widget `options` at its `size`, on
    the page's own websocket: each flood in a new widget."""

    label = "alone"

    def __init__(self, options, size):
        folder = tempfile.mkdtemp(prefix="vidovo-heap-alone-")
        for name, path in ALONE_FILES.items():
            os.symlink(path, os.path.join(folder, name))
        self.options, self.size = options, size
        self.feed = AloneFeed()
        extra = [item.split("=", 1) for item in os.environ.get("BENCH_ALONE_ENV", "").split()]
        self.program = Program([BARE, f"--files={folder}", "zvapp://localhost/files/index.html"],
                               "/files/index.html", ALONE_PORT, extra)
        self.program.page.wait_for("!!window.__alone && document.fonts.status === 'loaded'")

    def flood(self):
        page = self.program.page
        url = f"ws://127.0.0.1:{self.feed.port}/flood/{LINES}"
        page.value(f"window.__alone.open({json.dumps(url)}, {self.size[0]}, {self.size[1]}, "
                   f"{json.dumps(self.options)}); true")
        page.wait_for(EXITED, limit=900)

    def close(self):
        self.program.close()
        self.feed.close()


class Figures:
    """What one page left: its resident size at rest after the floods left to its own collector, then
    after each forced collection with its script heap."""

    def __init__(self):
        self.rest = None
        self.rss, self.js = [], []
        self.first = self.last = None

    def collected(self, program):
        program.page.call("Heap.gc")
        time.sleep(3)  # for the allocator to give back what the collection freed
        self.rss.append(rollup_mib(program.web, "Rss"))
        classes = heap_by_class(program.page.call("Heap.snapshot")["snapshotData"])
        self.js.append(sum(classes.values()) / (1 << 20))
        self.first = self.first or classes
        self.last = classes


def in_turns(pages, step, stalled):
    """Runs `step(page)` for each page not yet stalled; a page whose flood stalls is noted in
    `stalled` and left out from then on, so that the other's figures still come."""
    for page in pages:
        if page.label in stalled:
            continue
        try:
            step(page)
        except AssertionError as e:
            stalled[page.label] = str(e)


def joined(values):
    return ",".join(f"{v:.1f}" for v in values)


def main():
    loads = [os.getloadavg()[0]]
    figures = {"window": Figures(), "alone": Figures()}
    stalled = {}
    rest_loads = []
    with StandinDaemon(scenario=scenario([])) as zvd:
        window = WindowPage(zvd)
        alone = None
        try:
            # The widget alone is made as the window's page makes its widget, which the page's first
            # terminal loads; from then on the two take their floods in turns.
            window.flood()
            alone = AlonePage(*window.widget())
            pages = [window, alone]
            in_turns([alone], lambda page: page.flood(), stalled)
            for _ in range(FLOODS - 1):
                in_turns(pages, lambda page: page.flood(), stalled)
            # Both at rest together, with nothing forced: what each page's own collector gave back.
            rest_loads.append(os.getloadavg()[0])
            time.sleep(REST_S)
            rest_loads.append(os.getloadavg()[0])
            for page in pages:
                if page.label not in stalled:
                    figures[page.label].rest = rollup_mib(page.program.web, "Rss")
            for _ in range(FLOODS):
                in_turns(pages, lambda page: (page.flood(), figures[page.label].collected(page.program)), stalled)
        finally:
            window.program.close()
            if alone:
                alone.close()
    loads.append(os.getloadavg()[0])

    w, a = figures["window"], figures["alone"]
    print(f"terminal_heap_flood_mib={FLOODS}x{FLOOD_MIB}")
    for label, why in stalled.items():
        print(f"terminal_heap_{label}_stalled={why}")
    if w.rest is not None:
        print(f"terminal_heap_rest_web_rss_mib={w.rest:.1f}")
    if a.rest is not None:
        print(f"terminal_heap_rest_alone_web_rss_mib={a.rest:.1f}")
    if w.rest is not None and a.rest is not None:
        print(f"terminal_heap_rest_over_alone_mib={w.rest - a.rest:.1f}")
    print(f"terminal_heap_rest_load_1min={joined(rest_loads)}")
    for prefix, f in (("terminal_heap", w), ("terminal_heap_alone", a)):
        if len(f.rss) < 2:
            continue
        print(f"{prefix}_web_rss_mib={joined(f.rss)}")
        print(f"{prefix}_web_growth_mib={f.rss[-1] - f.rss[0]:.1f}")
        print(f"{prefix}_js_mib={joined(f.js)}")
        print(f"{prefix}_js_growth_mib={f.js[-1] - f.js[0]:.1f}")
    if len(w.rss) >= 2 and len(a.rss) >= 2:
        print(f"terminal_heap_growth_over_alone_mib={(w.rss[-1] - w.rss[0]) - (a.rss[-1] - a.rss[0]):.1f}")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")
    if w.first and w.last:
        grew = sorted(w.last, key=lambda k: w.first.get(k, 0) - w.last[k])[:10]
        print("the window's script heap, first flood to last (KiB): " +
              ", ".join(f"{k} {w.first.get(k, 0) / 1024:.0f}->{w.last[k] / 1024:.0f}" for k in grew),
              file=sys.stderr)


if __name__ == "__main__":
    main()
