"""The real window: the page from our scheme, commands through the capability check, second
launches of the application handed to it."""

import json
import os
import socket
import subprocess
import threading

import pytest

from conftest import HANG_LIMIT, PNG_PIXELS


def test_page_loads_from_own_scheme(app):
    assert app.driver.current_url.startswith("zvapp://localhost/")
    # The root mounted: the application frame, not the outside-the-app notice.
    app.wait_for("return document.getElementById('root') && document.getElementById('root').children.length > 0")
    assert "Open RI Vidovo from the desktop app" not in app.driver.page_source
    app.screenshot("window")


def test_version_and_round_trip(app):
    assert app.invoke("plugin:app|version") == ["ok", "0.1.0"]
    status, home = app.invoke("local_home")
    assert status == "ok" and home == app.env["HOME"]


@pytest.mark.parametrize("cmd", [
    "plugin:event|emit",
    "plugin:window|close",
    "plugin:dialog|open",
    "plugin:window-state|save_window_state",
    "plugin:path|resolve_directory",
    "plugin:opener|reveal_item_in_dir",
    "no_such_command",
    "Daemon_call",
])
def test_commands_outside_the_grant_are_refused(app, cmd):
    assert app.invoke(cmd) == ["error", f"Command {cmd} not allowed by ACL"]


def test_argument_errors_reach_the_page(app):
    assert app.invoke("ws_send", {"id": -1, "kind": "text", "data": ""})[0] == "error"
    status, text = app.invoke("ws_send", {"id": "1", "kind": "text", "data": ""})
    assert status == "error" and text.startswith("invalid args `id` for command `ws_send`: ")


def test_opener_scope(app):
    assert app.invoke("plugin:opener|open_url", {"url": "http://example.org/"}) == \
        ["error", "Not allowed to open url http://example.org/"]
    assert app.invoke("plugin:opener|open_url", {"url": "mailto:a@b.c"}) == \
        ["error", "Not allowed to open url mailto:a@b.c"]


def test_navigation_outside_is_refused(app):
    app.driver.execute_script("window.location.href = 'https://example.org/'")
    # The guard refuses the navigation: the page stays on our scheme and keeps answering.
    assert app.invoke("plugin:app|version") == ["ok", "0.1.0"]
    assert app.driver.current_url.startswith("zvapp://localhost/")


def test_popups_are_refused(app):
    opened = app.driver.execute_script("return window.open('zvapp://localhost/') === null")
    assert opened
    assert len(app.driver.window_handles) == 1


@pytest.mark.parametrize("cmd, keys", [
    ("stream_env", ["installed", "path", "bundled", "configured", "searched", "can_configure"]),
    ("platform_info", ["os", "arch", "session", "desktop", "appimage", "uinput", "keychain", "elevated", "cursor_blink"]),
    ("zv_status", ["found", "path", "bundled", "version"]),
])
def test_fixed_records_keep_their_member_order(app, cmd, keys):
    got = app.driver.execute_async_script(
        """
        const [cmd, done] = arguments;
        window.__ZV_IPC__.invoke(cmd, {}).then((v) => done(Object.keys(v)), (e) => done(String(e)));
        """, cmd)
    assert got == keys


# The ambient background as a blur filter draws it: three circles, each blurred with a deviation of
# 120 px at 55 % opacity, in the corners and right of the middle. The window draws the same look as
# a picture; with everything else hidden, the two must not be told apart.
BLURRED_CIRCLES = """
const style = document.createElement('style');
style.textContent = `
  .ambient { background-image: none !important; }
  .blurred { position: fixed; inset: 0; z-index: -1; overflow: hidden; pointer-events: none; }
  .blurred span { position: absolute; width: 46vmax; height: 46vmax; border-radius: 50%;
                  filter: blur(120px); opacity: 0.55; }
  .blurred span:nth-child(1) { top: -18vmax; left: -12vmax; background: var(--accent-glow); }
  .blurred span:nth-child(2) { bottom: -22vmax; right: -14vmax; background: var(--accent-soft-2); }
  .blurred span:nth-child(3) { top: 30%; left: 40%; width: 30vmax; height: 30vmax; background: var(--accent-soft); }`;
const circles = document.createElement('div');
circles.className = 'blurred';
circles.append(...[0, 1, 2].map(() => document.createElement('span')));
document.head.append(style);
document.body.append(circles);
window.__blurred = () => { style.remove(); circles.remove(); };
"""

# Compares two screenshots (PNG, Base64) pixel by pixel: the largest difference of a colour channel,
# and the share of pixels that differ by more than 2 levels.
COMPARE_SHOTS = PNG_PIXELS + """
const [a, b, done] = arguments;
Promise.all([pixels(a), pixels(b)]).then(([{ data: p }, { data: q }]) => {
  let most = 0, off = 0;
  for (let i = 0; i < p.length; i += 4) {
    const d = Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2]));
    most = Math.max(most, d);
    if (d > 2) off++;
  }
  done([most, off / (p.length / 4), p.length === q.length]);
}, (e) => done(String(e)));
"""


@pytest.mark.parametrize("theme", ["light", "dark"])
def test_ambient_background_looks_like_blurred_circles(app, theme):
    app.reload("localStorage.setItem('zvstream.theme', arguments[0])", theme)
    app.wait_for("return document.documentElement.dataset.theme === arguments[0] && "
                 "!!document.querySelector('.ambient')?.style.backgroundImage", theme)
    app.driver.execute_script("const s = document.createElement('style');"
                              "s.textContent = '#root > :not(.ambient), dialog { visibility: hidden !important; }';"
                              "document.head.append(s);")
    picture = "return document.querySelector('.ambient').style.backgroundImage"
    try:
        # At the window's first size, then at another: the picture is drawn again for it.
        for size in (None, (900, 1000)):
            if size:
                before = app.driver.execute_script(picture)
                app.driver.set_window_size(*size)
                app.wait_for(picture + " !== arguments[0]", before)
            app.driver.execute_script("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
            ours = app.screenshot_base64()
            app.driver.execute_script(BLURRED_CIRCLES)
            app.driver.execute_script("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
            blurred = app.screenshot_base64()
            app.driver.execute_script("window.__blurred()")
            most, share, same_size = app.driver.execute_async_script(COMPARE_SHOTS, ours, blurred)
            assert same_size
            # The filter's own blur is coarser than a true one by a level or two here and there.
            assert most <= 6 and share < 0.006, (size, most, share)
    finally:
        app.driver.set_window_size(1240, 800)
        app.reload("localStorage.removeItem('zvstream.theme')")


with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "app.json")) as _f:
    IDENTIFIER = json.load(_f)["identifier"]

# Keeps the routes of the links handed to the page, in window.__links.
RECORD_LINKS = """
const ipc = window.__ZV_IPC__;
window.__links = [];
window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload) => {
  ipc.deliver(kind, target, index, payload);
  if (kind === 'event' && target === 'zvstream-open') window.__links.push(String(payload));
} };
"""


def second_launch(app, *args):
    """Runs the application again as the person would, beside the running one and in its
    folders; answers the finished run. One that starts a window of its own never ends by itself:
    the limit catches that."""
    try:
        return subprocess.run([app.binary, *args], env=app.env, capture_output=True, text=True, timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        raise AssertionError("the second launch did not end: it runs a window of its own") from None


def test_a_second_launch_hands_its_link_over_while_another_client_trickles(app):
    app.driver.execute_script(RECORD_LINKS)
    stop = threading.Event()
    with socket.socket(socket.AF_UNIX) as slow:
        slow.connect(os.path.join(app.env["XDG_RUNTIME_DIR"], IDENTIFIER, "instance.sock"))

        def trickle():
            for byte in b"ZVLAUNCH1\0/\0":
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return  # answered and cut off
                if stop.wait(2):
                    return

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            run = second_launch(app, "zvremote://computers/beside-the-slow-one")
        finally:
            stop.set()
            trickler.join()
    assert run.returncode == 0, run.stderr
    app.wait_for("return window.__links.some((l) => l.includes('computers/beside-the-slow-one'))")


def test_an_oversized_second_launch_is_refused_and_says_why(app):
    # Eleven arguments of 100,000 bytes: each within what one argument may hold, together above 1 MiB.
    run = second_launch(app, *(["zvremote://computers/" + "x" * 99_979] * 11))
    assert run.returncode == 1, run
    assert "longer than 1 MiB" in run.stderr, run.stderr
    assert app.invoke("plugin:app|version") == ["ok", "0.1.0"]
