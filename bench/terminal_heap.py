"""Prints what the terminal leaves behind in the web process over floods, as key=value lines: for the
window's page and for the terminal widget alone (bench/terminal_alone.html in the bare window, made
with the options the window's built page makes its widget with), BENCH_FLOODS (5) floods of
BENCH_FLOOD_MIB (100) MiB, each in a new terminal, each followed by a garbage collection forced
through WebKit's remote inspector and a heap snapshot. A resident size looked at as a flood ends
holds whatever garbage the flood left uncollected at that moment; after a forced collection it holds
what stays.

terminal_heap_web_rss_mib      the window's web process's resident size 3 s after each flood's
                               collection, comma-separated
terminal_heap_web_growth_mib   the last of them less the first: what the floods after the first left
terminal_heap_js_mib           the page's script heap (the snapshot's objects) after each flood
terminal_heap_js_growth_mib    the last less the first
terminal_heap_alone_*          the same for the widget alone
terminal_heap_growth_over_alone_mib  terminal_heap_web_growth_mib less the widget alone's
load_1min                      the machine's load average before and after

On stderr: the classes of objects whose size grew most between the first snapshot and the last.

Both pages are started without WebKitWebDriver (which does not start a window while the remote
inspector is on) and driven through the inspector. Runs inside a private network namespace (the
stand-in owns the daemon ports), under Xvfb.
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

PORT = 9233
os.environ["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{PORT}"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal import (ALONE_FILES, APP, AWAY, BARE, FLOOD_MIB, FLOODS, MAC, OPEN_TERMINAL,  # noqa: E402
                      TERMINAL_OPTIONS, AloneFeed, PlainClient, flood, rollup_mib, scenario)
from standin_daemon import StandinDaemon  # noqa: E402

LINES = FLOOD_MIB * (1 << 20) // 64
EXITED = ("(() => { const r = document.querySelector('.terminal-host .xterm-rows');"
          " return !!r && r.textContent.includes('[process exited with code 0]'); })()")


class Inspector:
    """The remote inspector's connection to the page at `url`: calls into the page's target."""

    def __init__(self, url, limit=60):
        end = time.monotonic() + limit
        while True:
            try:
                html = urllib.request.urlopen(f"http://127.0.0.1:{PORT}/", timeout=5).read().decode()
                found = [m for m in re.finditer(r'targeturl">([^<]*)<.*?/socket/(\d+)/(\d+)/(\w+)', html)
                         if url in m.group(1)]
                if found:
                    break
            except OSError:
                pass
            assert time.monotonic() < end, f"no inspectable page at {url}"
            time.sleep(0.3)
        self.ws = PlainClient("127.0.0.1", PORT, "/socket/{}/{}/{}".format(*found[-1].groups()[1:]))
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

    def __init__(self, command, url):
        self.root = tempfile.mkdtemp(prefix="vidovo-heap-")
        env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            env[var] = os.path.join(self.root, sub)
            os.makedirs(env[var], mode=0o700)
        self.proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.page = Inspector(url)
        self.web = web_process(self.proc.pid)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def collected(program, run_flood):
    """(resident MiB after each flood's forced collection, script heap MiB after each, the heap's
    {class: bytes} after the first and the last flood)."""
    rss, js, first = [], [], None
    for _ in range(FLOODS):
        run_flood()
        program.page.call("Heap.gc")
        time.sleep(3)  # for the allocator to give back what the collection freed
        rss.append(rollup_mib(program.web, "Rss"))
        classes = heap_by_class(program.page.call("Heap.snapshot")["snapshotData"])
        js.append(sum(classes.values()) / (1 << 20))
        first = first or classes
    return rss, js, first, classes


def window_floods(zvd):
    window = Program([APP], "zvapp://localhost/")
    page = window.page
    page.wait_for("document.readyState === 'complete' && !!window.__ZV_IPC__")
    page.value("localStorage.setItem('zvstream.onboarded', '1');"
               "const w = document.querySelector('[data-testid=welcome]');"
               "if (w && w.open) w.dispatchEvent(new Event('cancel', {cancelable: true})); true")

    def run_flood():
        zvd.set_scenario(scenario(flood(LINES)))
        page.value("location.hash = '#/'; true")
        page.wait_for(AWAY)
        page.value(f"location.hash = '#/computers/{MAC}'; true")
        page.wait_for(f"(() => {{ {OPEN_TERMINAL} }})()")
        page.wait_for(EXITED, limit=900)

    try:
        figures = collected(window, run_flood)
        # The widget alone's options and size, from the page's own terminal module and view.
        page.value(f"window.__options = null; (function () {{ {TERMINAL_OPTIONS} }})"
                   "((options) => { window.__options = options; }); true")
        page.wait_for("window.__options !== null")
        options = page.value("window.__options")
        assert isinstance(options, dict), options
        size = page.value("(() => { const r = document.querySelector('.terminal-view').getBoundingClientRect();"
                          " return [Math.round(r.width), Math.round(r.height)]; })()")
    finally:
        window.close()
    return figures, options, size


def alone_floods(options, size):
    folder = tempfile.mkdtemp(prefix="vidovo-heap-alone-")
    for name, path in ALONE_FILES.items():
        os.symlink(path, os.path.join(folder, name))
    feed = AloneFeed()
    alone = Program([BARE, f"--files={folder}", "zvapp://localhost/files/index.html"], "/files/index.html")
    page = alone.page
    page.wait_for("!!window.__alone && document.fonts.status === 'loaded'")

    def run_flood():
        url = f"ws://127.0.0.1:{feed.port}/flood/{LINES}"
        page.value(f"window.__alone.open({json.dumps(url)}, {size[0]}, {size[1]}, {json.dumps(options)}); true")
        page.wait_for(EXITED, limit=900)

    try:
        return collected(alone, run_flood)
    finally:
        alone.close()
        feed.close()


def joined(values):
    return ",".join(f"{v:.1f}" for v in values)


def main():
    loads = [os.getloadavg()[0]]
    with StandinDaemon(scenario=scenario([])) as zvd:
        (rss, js, first, last), options, size = window_floods(zvd)
    # The window's figures as soon as they are known: the widget alone's floods take as long again.
    print(f"terminal_heap_flood_mib={FLOODS}x{FLOOD_MIB}")
    print(f"terminal_heap_web_rss_mib={joined(rss)}")
    print(f"terminal_heap_web_growth_mib={rss[-1] - rss[0]:.1f}")
    print(f"terminal_heap_js_mib={joined(js)}")
    print(f"terminal_heap_js_growth_mib={js[-1] - js[0]:.1f}", flush=True)
    a_rss, a_js, _, _ = alone_floods(options, size)
    loads.append(os.getloadavg()[0])
    print(f"terminal_heap_alone_web_rss_mib={joined(a_rss)}")
    print(f"terminal_heap_alone_web_growth_mib={a_rss[-1] - a_rss[0]:.1f}")
    print(f"terminal_heap_alone_js_mib={joined(a_js)}")
    print(f"terminal_heap_alone_js_growth_mib={a_js[-1] - a_js[0]:.1f}")
    print(f"terminal_heap_growth_over_alone_mib={(rss[-1] - rss[0]) - (a_rss[-1] - a_rss[0]):.1f}")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")
    grew = sorted(last, key=lambda k: first.get(k, 0) - last[k])[:10]
    print("the window's script heap, first flood to last (KiB): " +
          ", ".join(f"{k} {first.get(k, 0) / 1024:.0f}->{last[k] / 1024:.0f}" for k in grew), file=sys.stderr)


if __name__ == "__main__":
    main()
