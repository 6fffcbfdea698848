"""The clipboard and screenshot dialogs of a computer card, in the real window, against the stand-in daemon.

The account holds the sample computers (tests/e2e/scenarios/sample-computers.json), signed in; the
Mac mini answers its clipboard, screenshot and capture routes through the connect service's dial
route. The clipboard dialog fetches the Mac's text and shows it as text; copying it here and sending
it back goes through the web view's own clipboard, so that walk also shows what this web view lets
the page do. The screenshot dialog shows the Mac's picture, and Save downloads a second, larger
capture into Downloads, byte for byte; the toast that says so hides whatever lies behind it, in
either theme.

The tests run in order on one window. The daemon ports need the private network namespace the e2e
run is started in (tests/CMakeLists.txt).
"""

import base64
import json
import os
import struct
import subprocess
import zlib
import time
from urllib.parse import parse_qs, quote, urlsplit

import pytest
from selenium.webdriver.common.by import By

from conftest import APP, HANG_LIMIT, Session, install_default_app, needs_private_net
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

MAC = "acct.home-mac"
MAC_NAME = "Mac mini"
# Markup that must reach the page as text, never as elements.
CLIP_TEXT = "Shopping list <b>not bold</b> <img src=x>\nmilk, bread"
CAPTURE_ID = "shot-1"


def png(width, height, seed):
    """A real PNG of `width`×`height` whose pixels depend on `seed`, so two pictures differ."""
    rows = b"".join(b"\0" + bytes((x * seed + y) % 256 for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


PREVIEW = png(64, 40, 3)
FULL = png(160, 100, 7)


def wait_opened(path, limit=HANG_LIMIT):
    """What the stand-in file manager was asked to open, once it was asked."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text:
                return text
        time.sleep(0.05)
    raise AssertionError("nothing was revealed")


# Another program that owns the clipboard (X selections are served by their owner while it runs).
OTHER_PROGRAM = '''
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(sys.argv[1], -1)
print("owned", flush=True)
Gtk.main()
'''


def b64(data):
    return base64.b64encode(data).decode()


class World:
    def __init__(self, zvd, session):
        self.zvd = zvd
        self.app = session

    def press(self, test_id):
        button = self.app.driver.find_element(By.CSS_SELECTOR, f"[data-testid='{test_id}']")
        assert button.is_enabled(), f"{test_id} is disabled"
        button.click()

    def open_title(self):
        return self.app.driver.execute_script(
            "const d = [...document.querySelectorAll('dialog')].find((d) => d.open);"
            " return d ? d.querySelector('h2').textContent : null;")

    def toast(self):
        """The text and tone of the newest toast, once one is shown. A save is two requests and a
        download, which a loaded machine can stretch well past the usual wait."""
        return self.app.wait_for(
            "const t = [...document.querySelectorAll('.toasts .toast')].pop();"
            " return t ? [t.textContent, t.classList.contains('danger')] : null;")

    def card_control(self, script):
        """Runs `script` (given `card`) until it answers, then answers that."""
        return self.app.wait_for(f"const card = document.getElementById(arguments[0]); if (!card) return null; {script}",
                                 f"computer-{MAC}")


@pytest.fixture(scope="module")
def world():
    scenario = compose("sample-computers.json")
    mac = {"peer": "home-mac"}
    scenario["rules"] = [
        dict(mac, method="GET", path="/v1/clipboard", reply={"json": {"kind": "text", "text": CLIP_TEXT}}),
        dict(mac, method="PUT", path="/v1/clipboard", reply={"json": {"ok": True}}),
        dict(mac, method="GET", path="/v1/screenshot",
             reply={"body_b64": b64(PREVIEW), "content_type": "image/png",
                    "headers": {"x-zv-width": "64", "x-zv-height": "40", "x-zv-scale": "0.6"}}),
        dict(mac, method="POST", path="/v1/captures",
             reply={"json": {"id": CAPTURE_ID, "kind": "screenshot", "mime": "image/png", "bytes": len(FULL),
                             "width": 160, "height": 100}}),
    ] + scenario["rules"]
    scenario["captures"] = {CAPTURE_ID: {"mime": "image/png", "b64": b64(FULL)}}

    def prepare(env):
        # A stand-in file manager: the saved picture's folder is "revealed" by recording its address.
        opened = os.path.join(env["HOME"], "opened.txt")
        install_default_app(env, "files", f"printf '%s\\n' \"$@\" >> '{opened}'\n", "inode/directory")

    with StandinDaemon(scenario=scenario) as zvd:
        session = Session(APP, "RI Vidovo", prepare=prepare)
        try:
            yield World(zvd, session)
        finally:
            session.close()


def test_clipboard_dialog_fetches_the_macs_text_and_sends_one_back(world):
    app = world.app
    # The card's Clipboard button opens once the Mac's daemon has answered; found and pressed in one
    # script, as the page may render it anew between a lookup and a click.
    world.card_control("const b = [...card.querySelectorAll('button')]"
                       ".find((b) => b.textContent.trim() === 'Clipboard' && !b.disabled"
                       " && b.getAttribute('aria-disabled') !== 'true');"
                       " if (b) b.click(); return !!b;")
    app.wait_for("return arguments[0] === [...document.querySelectorAll('dialog')].find((d) => d.open)"
                 "?.querySelector('h2').textContent", f"Clipboard · {MAC_NAME}")

    since = world.zvd.clear()
    world.press("clipboard-get")
    shown = app.wait_for("return document.querySelector('[data-testid=clipboard-content] pre')?.textContent")
    assert shown == CLIP_TEXT
    # The markup stayed text: nothing but the line break of the block itself became an element.
    assert app.driver.execute_script(
        "return document.querySelector('[data-testid=clipboard-content] pre').children.length") == 0
    gets = world.zvd.requests(since, peer="home-mac", method="GET", path="/v1/clipboard")
    assert len(gets) == 1 and gets[0]["via"] == "dial"

    # Copy it here through the web view's clipboard, then send this computer's clipboard back: what
    # arrives on the Mac is what was copied, so both the write and the read went through.
    world.press("clipboard-copy")
    app.wait_for("return document.querySelector('[data-testid=clipboard-copy]').textContent.trim() === 'Copied'")
    since = world.zvd.clear()
    world.press("clipboard-send")
    note = app.wait_for("return document.querySelector('.clip-ok, .clip-bad')?.textContent")
    assert note.strip() == f"Sent {len(CLIP_TEXT)} characters to {MAC_NAME}."
    puts = world.zvd.requests(since, peer="home-mac", method="PUT", path="/v1/clipboard")
    assert [json.loads(base64.b64decode(r["body_b64"])) for r in puts] == [{"text": CLIP_TEXT}]

    # Text copied in another program is read as well: the engine asks the shell, which allows it
    # for our own page.
    other_text = "copied in another program \u2713"
    owner = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_PROGRAM, other_text], stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().strip() == "owned"
        since = world.zvd.clear()
        world.press("clipboard-send")
        note = app.wait_for("const n = document.querySelector('.clip-ok, .clip-bad')?.textContent;"
                            " return n && n !== arguments[0] ? n : null;", note)
        assert note.strip() == f"Sent {len(other_text)} characters to {MAC_NAME}."
        puts = world.zvd.requests(since, peer="home-mac", method="PUT", path="/v1/clipboard")
        assert [json.loads(base64.b64decode(r["body_b64"])) for r in puts] == [{"text": other_text}]
    finally:
        owner.kill()
        owner.wait()

    world.press("clipboard-close")
    app.wait_for("return ![...document.querySelectorAll('dialog')].some((d) => d.open)")


def test_screenshot_dialog_shows_the_picture_and_saves_a_new_capture(world):
    app = world.app
    since = world.zvd.clear()
    world.card_control("const b = card.querySelector('button[aria-haspopup=menu]'); if (b) b.click(); return !!b;")
    world.card_control("const item = [...card.querySelectorAll('[role=menuitem]')]"
                       ".find((i) => i.textContent.trim() === 'Take a screenshot'"
                       " && i.getAttribute('aria-disabled') !== 'true');"
                       " if (item) item.click(); return !!item;")
    app.wait_for("return document.querySelector('.shot-frame img')?.complete")
    assert world.open_title() == f"Screenshot · {MAC_NAME}"
    image = app.driver.find_element(By.CSS_SELECTOR, ".shot-frame img")
    assert image.get_attribute("src") == "data:image/png;base64," + b64(PREVIEW)
    assert app.driver.execute_script("return arguments[0].naturalWidth", image) == 64
    subtitle = app.driver.find_element(By.CSS_SELECTOR, "dialog[open] .modal-head p").text
    assert subtitle == f"64×40 · {len(PREVIEW)} B"
    shots = world.zvd.requests(since, peer="home-mac", method="GET", path="/v1/screenshot")
    assert len(shots) == 1
    assert parse_qs(urlsplit(shots[0]["target"]).query) == {"scale": ["0.6"], "format": ["png"]}

    # Copying the picture: a PNG item written through the web view's clipboard.
    world.press("screenshot-copy")
    app.wait_for("return document.querySelector('[data-testid=screenshot-copy]').textContent.trim() === 'Copied'")

    since = world.zvd.clear()
    world.press("screenshot-save")
    assert world.toast() == [f"Saved to your Downloads folder ({len(FULL)} B).", False]
    saved = os.path.join(app.env["HOME"], "Downloads", "RI Vidovo", f"acct_home-mac-{CAPTURE_ID}.png")
    with open(saved, "rb") as f:
        assert f.read() == FULL
    # A new capture was asked for at the Mac's own scale, and that one was downloaded.
    creates = world.zvd.requests(since, peer="home-mac", method="POST", path="/v1/captures")
    assert [json.loads(base64.b64decode(r["body_b64"])) for r in creates] == [{"format": "png", "note": "RI Vidovo"}]
    assert world.zvd.requests(since, peer="home-mac", method="GET", path=f"/v1/captures/{CAPTURE_ID}")
    # Then its folder was shown, through the desktop's handler for folders (the stand-in above).
    folder = os.path.dirname(saved)
    opened = wait_opened(os.path.join(app.env["HOME"], "opened.txt"))
    assert folder in opened or "file://" + quote(folder) in opened
    app.screenshot("screenshot-dialog")


def test_a_save_with_nothing_to_show_it_says_so_plainly_and_the_dialog_closes(world):
    app = world.app
    # The desktop loses its folder viewer: GLib notices the change of its folders by itself, so the
    # window may still use the old one for a save or two.
    os.remove(os.path.join(app.env["XDG_CONFIG_HOME"], "mimeapps.list"))
    os.remove(os.path.join(app.env["XDG_DATA_HOME"], "applications", "standin-files.desktop"))
    expected = "Saved to your Downloads folder. It could not be shown: no application on this computer is set to open it."
    shown = []
    for _ in range(10):
        # The toasts shown so far are marked, so that the save's own toast is the one without a mark.
        app.driver.execute_script("document.querySelectorAll('.toasts .toast').forEach((t) => t.dataset.seen = '1')")
        world.press("screenshot-save")
        shown.append(app.wait_for(
            "const t = document.querySelector('.toasts .toast:not([data-seen])');"
            " return t ? [t.textContent, t.classList.contains('danger')] : null;"))
        if shown[-1] == [expected, False]:
            break
    assert shown[-1] == [expected, False], shown

    world.press("screenshot-close")
    app.wait_for("return ![...document.querySelectorAll('dialog')].some((d) => d.open)")


# A colour that no part of a toast has, over the page's foot where the toasts come, under them.
UNDERLAY = ("const under = document.createElement('div'); under.id = 'underlay';"
            " under.style.cssText = 'position: fixed; left: 0; right: 0; bottom: 0; height: 180px; z-index: 49; background: #f0f';"
            " document.body.append(under);")

# The newest toast once it comes (marked as the one looked at), and its box, [left, top, width,
# height]; null while none but those already seen is shown.
NEW_TOAST = """
const t = document.querySelector('.toasts .toast:not([data-seen])');
if (!t) return null;
t.dataset.seen = 'looked-at';
const r = t.getBoundingClientRect();
return [r.left, r.top, r.width, r.height];
"""


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


@pytest.mark.parametrize("theme", ["dark", "light"])
def test_a_toast_hides_whatever_lies_behind_it_in_either_theme(world, theme):
    app = world.app
    app.reload("localStorage.setItem('zvstream.theme', arguments[0])", theme)
    app.wait_for("return document.documentElement.dataset.theme === arguments[0]", theme)
    try:
        # The reloaded page learns again what the Mac offers: its menu is opened until the item is there.
        world.card_control("const item = [...card.querySelectorAll('[role=menuitem]')]"
                           ".find((i) => i.textContent.trim() === 'Take a screenshot'"
                           " && i.getAttribute('aria-disabled') !== 'true');"
                           " if (item) { item.click(); return true; }"
                           " const more = card.querySelector('button[aria-haspopup=menu]');"
                           " if (more?.getAttribute('aria-expanded') !== 'true') more?.click(); return false;")
        app.wait_for("return document.querySelector('.shot-frame img')?.complete")
        app.driver.execute_script(UNDERLAY)
        # The save's toast lives a few seconds: its picture must be taken while it is still shown.
        for _ in range(3):
            app.driver.execute_script("document.querySelectorAll('.toasts .toast').forEach((t) => t.dataset.seen = '1')")
            world.press("screenshot-save")
            box = app.wait_for(NEW_TOAST)
            shot = app.screenshot_base64()
            if app.driver.execute_script("return !!document.querySelector('.toast[data-seen=looked-at]')"):
                break
        else:
            raise AssertionError("no toast stayed long enough for a picture")
        dialog = app.driver.execute_script(
            "const r = document.querySelector('dialog[open]').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
        under = app.driver.execute_script(
            "const r = document.getElementById('underlay').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
        assert not overlap(box, dialog) and under[1] <= box[1], (box, dialog, under)
        # Inside its rounded corners and its border, no pixel of the toast has the colour behind it.
        left, top, width, height = box
        rows = app.pixels((left + 14, top + 2, width - 28, height - 4), shot)
        through = [p for row in rows for p in row if p[0] - p[1] > 30 and p[2] - p[1] > 30]
        assert through == [], f"{len(through)} pixels show the page through the toast, such as {through[:3]}"
    finally:
        app.reload("document.getElementById('underlay')?.remove();"
                   " document.querySelector('[data-testid=screenshot-close]')?.click();"
                   " localStorage.removeItem('zvstream.theme')")
        app.wait_for("return document.readyState === 'complete' && !document.querySelector('dialog[open]')")
