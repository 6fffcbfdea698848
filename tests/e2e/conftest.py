"""Drives the real RI Vidovo window through WebKitWebDriver.

Each test module gets a fresh home, configuration, data and runtime folder, so that window state,
web storage and the single-instance socket of one run never leak into another. The executable is
built with the automation hook; WebKitWebDriver starts it with --automation and the session is
matched by the name the executable gives itself.
"""

import base64
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import gi
import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver import WebKitGTKOptions
from selenium.webdriver.common.by import By

# The test modules take their extra screens from here.
from displays import virtual_display as virtual_screen  # noqa: F401

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# How long a wait for a window, a dialog, a program or what it does may take: each wait ends as soon
# as what it waits for has come, so this limit only catches a hang, well within a module's own
# limit of 600 s (tests/CMakeLists.txt). Beside a load of 45 a dialog took longer than 10 s to show.
HANG_LIMIT = 120.0

# Every call on the accessibility bus waits this long for its answer (libatspi's own limit is
# 800 ms, and 15 s while an application starts, which a window or web process of a loaded machine
# overran), once for every module: long enough for a loaded machine, far below HANG_LIMIT, so that
# a wait that asks the bus again and again still ends on its own limit.
ATSPI_REPLY_LIMIT_MS = 30_000
Atspi.set_timeout(ATSPI_REPLY_LIMIT_MS, ATSPI_REPLY_LIMIT_MS)

BUILD = os.environ.get("VIDOVO_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build-test"))
APP = os.path.join(BUILD, "src", "ri-vidovo")
START = "zvapp://localhost/"
ARTIFACTS = os.environ.get("VIDOVO_ARTIFACTS", os.path.join(BUILD, "e2e-artifacts"))
# The stand-in daemon's driver and the scenario composer, importable by every test module.
for _folder in (os.path.join("..", "standins", "daemon"), "scenarios"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), _folder))

# For modules whose stand-ins own the daemon ports: only inside the run's private namespace.
needs_private_net = pytest.mark.skipif(
    os.environ.get("VIDOVO_E2E_PRIVATE_NET") != "1",
    reason="needs the daemon ports of a private network namespace: run it through `ctest -L e2e`")


def app_with_standin_viewer(folder):
    """A copy of the application in `folder` with the stand-in viewer where an installed viewer
    lies beside the executable (zv-stream/zv-stream-view); answers the copy's path. The
    application finds its viewer from its own location, so the copy is what a test starts."""
    os.makedirs(os.path.join(folder, "zv-stream"), exist_ok=True)
    binary = os.path.join(folder, "ri-vidovo")
    shutil.copy2(APP, binary)
    os.symlink(os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "standins", "zv-stream-view")),
               os.path.join(folder, "zv-stream", "zv-stream-view"))
    return binary


def install_default_app(env, name, script, mime):
    """Makes a stand-in program the desktop's default for `mime` in the session's XDG folders: a
    shell script of body `script` under $HOME, its desktop entry, and mimeapps.list naming it."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    program = os.path.join(env["HOME"], f"standin-{name}")
    with open(program, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(program, 0o755)
    with open(os.path.join(apps, f"standin-{name}.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program} %u\nMimeType={mime};\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write(f"[Default Applications]\n{mime}=standin-{name}.desktop\n")


def until(probe, limit=HANG_LIMIT):
    """The first truthy answer of `probe`, asked until `limit` seconds have passed."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out")


def accessibility_bus_address(limit=HANG_LIMIT):
    """The address of this session's accessibility bus, once the bus and its registry answer. Its
    launcher starts the first time something asks for it, which on a loaded machine may take longer
    than a window gives it: the window's toolkit and its web process each ask once as they start,
    within their libraries' own limits (25 s, 30 s), and stay off the bus for good without an
    answer by then, as does a window whose registration the registry did not answer in time. So the
    harness asks first, for as long as that takes, and hands the address to the window; a window on
    a session bus of its own (under keyring-run) finds this one the same way."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    answer = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                           GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, int(limit * 1000), None)
    end = time.monotonic() + limit
    while True:
        try:
            Atspi.get_desktop(0).get_child_count()
            return answer.unpack()[0]
        except GLib.Error:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


def window_geometry(title, display=None):
    """(x, y, width, height) of the top-level window of `title` on `display` (the session's own
    when not given), as the X server has it."""
    env = dict(os.environ, **({"DISPLAY": display} if display else {}))
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        if f'"{title}"' in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", line)
            if m:
                w, h, x, y = map(int, m.groups())
                return x, y, w, h
    raise AssertionError(f"no window named {title}:\n" + tree)


# A running tailnet that holds this computer only.
TAILNET_OF_THIS_COMPUTER = {"BackendState": "Running", "Self": {
    "HostName": "workstation", "OS": "linux", "Online": True, "TailscaleIPs": ["100.101.102.103"]}, "Peer": {}}


def standin_tailscale(env, status=TAILNET_OF_THIS_COMPUTER):
    """Puts the stand-in `tailscale` on the session's PATH, answering `tailscale status` with
    `status`, and logging its runs to tailscale.log beside it; answers the folder it lies in."""
    tools = os.path.join(os.path.dirname(env["HOME"]), "tools")
    os.makedirs(tools, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "tailscale"),
                os.path.join(tools, "tailscale"))
    tailnet = os.path.join(tools, "tailscale.json")
    with open(tailnet, "w", encoding="utf-8") as f:
        json.dump({"status": {"json": status}}, f)
    env["PATH"] = tools + os.pathsep + env.get("PATH", "")
    env["ZV_STANDIN_TAILSCALE_SCENARIO"] = tailnet
    env["ZV_STANDIN_TAILSCALE_LOG"] = os.path.join(tools, "tailscale.log")
    return tools


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(root):
    """Pids of every process below `root` (not `root` itself), as /proc lists them now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold spaces and parentheses: the fields after the last ")" are fixed.
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue  # a process that ended while it was read
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


REPAINT_START = """
const pixel = document.createElement('div');
pixel.id = '__repaint';
pixel.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none; z-index: 2147483647';
document.documentElement.append(pixel);
let n = 0;
window.__repaint = setInterval(() => { pixel.style.background = n++ % 2 ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)'; }, 30);
"""
REPAINT_STOP = "clearInterval(window.__repaint); document.getElementById('__repaint')?.remove();"


# Loads a screenshot (PNG, Base64) in the page: `pixels(png)` answers its ImageData.
PNG_PIXELS = """
const pixels = (png) => new Promise((resolve, reject) => {
  const image = new Image();
  image.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    resolve(context.getImageData(0, 0, image.width, image.height));
  };
  image.onerror = reject;
  image.src = 'data:image/png;base64,' + png;
});
"""

# The [r, g, b] of each pixel of a screenshot in the box (left, top, width, height), row by row.
BOX_PIXELS = PNG_PIXELS + """
const [png, left, top, width, height, done] = arguments;
pixels(png).then(({ data, width: stride }) => {
  const rows = [];
  for (let y = top; y < top + height; y++) {
    const row = [];
    for (let x = left; x < left + width; x++) row.push([...data.slice(4 * (y * stride + x), 4 * (y * stride + x) + 3)]);
    rows.push(row);
  }
  done(rows);
}, (e) => done(String(e)));
"""


class Session:
    """One running application under WebDriver, with helpers to call its commands from the page."""

    def __init__(self, binary, name, args=(), env=None, prepare=None, first_run=False, driver=None):
        """`prepare(env)`, when given, runs once the folders exist and before the application starts:
        the place to put programs into the session's home or onto its PATH. `first_run` leaves the
        welcome dialog to open as it does on a user's first start. `driver(port)`, when given, is the
        command that starts WebKitWebDriver on that port (through a wrapper that sets up its world);
        it and everything it starts are ended with the session."""
        self.root = tempfile.mkdtemp(prefix="vidovo-e2e-")
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env.update(env or {})
        if prepare:
            prepare(self.env)
        self.env.setdefault("AT_SPI_BUS_ADDRESS", accessibility_bus_address())
        port = free_port()
        self.driver_log = open(os.path.join(self.root, "webdriver.log"), "w")
        command = driver(port) if driver else ["WebKitWebDriver", f"--port={port}"]
        self.driver_proc = subprocess.Popen(command, env=self.env, stdout=self.driver_log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        self._wait_port(port)
        self.binary = binary
        options = WebKitGTKOptions()
        options.binary_location = binary
        options.set_capability("browserName", name)
        for a in ["--automation", *args]:
            options.add_argument(a)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        # A script that waits for the page (a command's answer) ends with it: this only catches a hang.
        self.driver.set_script_timeout(HANG_LIMIT)
        self.driver.get(START)
        # The window loads its page as it opens; `get` can return while that first load is still the
        # current document, so wait for the start address itself to be loaded and its bridge ready.
        self.wait_for("return location.href === arguments[0] && document.readyState === 'complete' "
                      "&& !!window.__ZV_IPC__", START)
        # A fresh data folder means a first run, whose welcome dialog is modal and would stand
        # between the tests and the page: mark it seen, and finish it if it opened already.
        # Asked until it answers, as the first scripts of a fresh window can be refused while it settles.
        if not first_run:
            self.wait_for("try { localStorage.setItem('zvstream.onboarded', '1'); } catch (e) {}"
                          "const w = document.querySelector('[data-testid=welcome]');"
                          "if (w && w.open) w.dispatchEvent(new Event('cancel', { cancelable: true }));"
                          "return true;")

    def reload(self, before="", *args, limit=HANG_LIMIT):
        """Loads the page anew (after running `before`, if given) and waits for the new document to
        be loaded with its bridge ready: until then the old one may still answer, and what a test
        sets up in it is lost with it."""
        self.driver.execute_script("window.__replaced = true;" + before + ";location.reload()", *args)
        self.wait_for("return !window.__replaced && document.readyState === 'complete' && !!window.__ZV_IPC__",
                      limit=limit)

    def _wait_port(self, port, limit=HANG_LIMIT):
        """Waits until WebKitWebDriver listens on `port`, however long a loaded machine takes to
        start it; says so at once when it ended instead."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return
            except OSError:
                if self.driver_proc.poll() is not None:
                    raise RuntimeError(f"WebKitWebDriver ended ({self.driver_proc.returncode}) before it listened")
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def invoke(self, cmd, args=None):
        """Calls a command through the page's own script interface; answers ("ok", value) or ("error", text)."""
        return self.driver.execute_async_script(
            """
            const [cmd, args, done] = arguments;
            window.__ZV_IPC__.invoke(cmd, args).then(
              (v) => done(["ok", v === undefined ? null : v]),
              (e) => done(["error", typeof e === "string" ? e : "not a string: " + String(e)]));
            """, cmd, args or {})

    def program_pid(self):
        """The pid of the program the driver started: the window's own process, not its web processes."""
        program = os.path.realpath(self.binary)
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                if parent == self.driver_proc.pid and os.path.realpath(f"/proc/{entry}/exe") == program:
                    return int(entry)
            except (OSError, ValueError, IndexError):
                continue  # not a process, or one that ended while it was read
        raise AssertionError(f"no {program} runs under the driver")

    def wait_for(self, script, *args, limit=HANG_LIMIT):
        """The first truthy answer of `script` (run in the page with `args`), asked until `limit`
        seconds have passed: it ends as soon as the page is there, however long a loaded machine
        takes to get it there, so the limit only catches a hang."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                value = self.driver.execute_script(script, *args)
            except WebDriverException:
                value = None  # the document is being replaced; ask again
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for: {script}")

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(self.screenshot_base64()))

    def screenshot_base64(self):
        """The window's picture as base64 PNG. Painting without compositing (no GPU here), WebKit
        takes it at the page's next drawing, and a page where nothing changes is not drawn again:
        one pixel is made to change, invisibly (between two transparent colours), until it is taken."""
        self.driver.execute_script(REPAINT_START)
        try:
            return self.driver.get_screenshot_as_base64()
        finally:
            self.driver.execute_script(REPAINT_STOP)

    def pixels(self, box, shot=None):
        """The [r, g, b] of each pixel of the window's picture (`shot`, Base64 PNG, or one taken
        now) in `box`, (left, top, width, height) in the page's pixels, row by row."""
        left, top, width, height = (round(v) for v in box)
        rows = self.driver.execute_async_script(BOX_PIXELS, shot or self.screenshot_base64(), left, top, width, height)
        assert isinstance(rows, list), rows
        return rows

    def close(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # a window that does not close on request; the driver's end below stops it
        finally:
            # The whole group: a wrapper would leave the driver it started running.
            try:
                os.killpg(self.driver_proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.driver_proc.wait(timeout=HANG_LIMIT)
            self.driver_log.close()
            shutil.rmtree(self.root, ignore_errors=True)


class World:
    """A running application (`app`, a Session) and the folder (`root`) the stand-ins write their
    plain-text logs into; a test module's world adds what its stand-ins need."""

    def __init__(self, session, root):
        self.app = session
        self.root = root

    def lines(self, name):
        try:
            with open(os.path.join(self.root, name), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_line(self, name, predicate, limit=HANG_LIMIT):
        """The last line of log `name` that passes `predicate`, once there is one (however long a
        loaded machine takes the stand-in that writes it to get there)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            found = [line for line in self.lines(name) if predicate(line)]
            if found:
                return found[-1]
            time.sleep(0.05)
        raise AssertionError(f"no such line in {name}:\n" + "\n".join(self.lines(name)[-30:]))

    def wait_text(self, text, limit=HANG_LIMIT):
        """Waits until the page shows `text`; says what it shows instead when it never does."""
        try:
            self.app.wait_for("return document.body.innerText.includes(arguments[0])", text, limit=limit)
        except AssertionError:
            shown = self.app.driver.execute_script("return document.body.innerText")
            raise AssertionError(f"{text!r} never appeared; the window shows:\n{shown}") from None

    def by_test_id(self, test_id, within=None):
        return (within or self.app.driver).find_element(By.CSS_SELECTOR, f"[data-testid='{test_id}']")

    def wait_test_id(self, test_id, present=True, limit=HANG_LIMIT):
        self.app.wait_for("return !!document.querySelector(arguments[0]) === arguments[1]",
                          f"[data-testid='{test_id}']", present, limit=limit)


SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
DEMO = os.path.join(SCRIPTS, "demo.sh")


@contextlib.contextmanager
def demo_world(*set_up_args):
    """The demo (scripts/demo.sh) as a newcomer meets it, with the stand-ins set up (`set_up_args`:
    "--signed-out" or nothing) and started by the demo's own scripts (scripts/demo/): only the window is started
    through WebKitWebDriver, from the demo's own copy of the application (the one with the stand-in
    viewer beside it). Yields a World whose logs are the demo's."""
    from standin_daemon import find_binary

    root = tempfile.mkdtemp(prefix="vidovo-e2e-demo-")
    folder = os.path.join(root, "demo")
    subprocess.run(["bash", os.path.join(SCRIPTS, "demo", "set-up.sh"), folder, APP, find_binary(), *set_up_args],
                   check=True)
    session = Session(os.path.join(folder, "app", "ri-vidovo"), "RI Vidovo",
                      driver=lambda port: ["bash", os.path.join(SCRIPTS, "demo", "in-namespace.sh"), folder, "--",
                                           "WebKitWebDriver", f"--port={port}"])
    try:
        yield World(session, folder)
    finally:
        session.close()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def app():
    session = Session(APP, "RI Vidovo")
    yield session
    session.close()
