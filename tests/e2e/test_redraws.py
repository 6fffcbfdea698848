"""What the real window draws again as something on it moves, against the stand-in daemon.

Without a GPU, as under Xvfb, the window is painted without compositing: what moves is painted by
the web process and copied onto the window by ours, so what the window draws again is what a frame
costs. The X server's damage reports show it. The account is the sample one
(tests/e2e/scenarios/sample-computers.json), signed in.

A loader turns while a terminal opens (here the Mac mini's terminal socket is never answered) and
while a computer is woken (here through the Mac mini, which never answers the request to wake Den
PC): over many turns, nothing beyond the loader's own box is drawn. A key typed into a terminal (one
that echoes) draws its echo within the terminal.

The daemon ports need the private network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import json

import pytest

from conftest import APP, Session, needs_private_net
from damage import Damage, window_id

from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

MAC = "acct.home-mac"
# The turns watched, after the first few (anything that changed as the loader came up is drawn by then).
TURNS, SETTLING = 40, 10
SILENT_TERMINAL = {"peer": "home-mac", "path": "/v1/terminal", "reply": {"silent": True}}
ECHOING_TERMINAL = {"peer": "home-mac", "path": "/v1/terminal", "reply": {"websocket": {"steps": []}}}


def scenario(terminal):
    s = compose("sample-computers.json")
    s["rules"][:0] = [terminal, {"peer": "home-mac", "method": "POST", "path": "/v1/wake", "reply": {"silent": True}}]
    return s


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=scenario(SILENT_TERMINAL)) as zvd:
        session = Session(APP, "RI Vidovo")
        try:
            # What an earlier run learned while Den PC was awake: the MAC cache of the page's storage.
            den = [{"ip": "192.168.77.30", "mac": "d8:bb:c1:77:00:30"}]
            session.driver.execute_script("localStorage.setItem('zvstream.macs', arguments[0])",
                                          json.dumps({"acct.den-pc": den}))
            session.reload()
            session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
            yield zvd, session
        finally:
            session.close()


def open_terminal(app):
    """Leaves whatever is shown and opens a new terminal on the Mac mini."""
    app.driver.execute_script("location.hash = '#/'")
    app.wait_for("return !document.querySelector('.terminal-host')")
    app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    app.wait_for("const b = [...document.querySelectorAll('button')]"
                 ".find((b) => b.textContent.trim() === 'Terminal' && !b.disabled"
                 " && b.getAttribute('aria-disabled') !== 'true');"
                 "if (b) b.click(); return !!b;")


def opening_terminal(app):
    open_terminal(app)
    return ".terminal-overlay .spin"


def waking(app):
    app.driver.execute_script("location.hash = '#/'")
    # Pressed from the page, not with the pointer, whose hover would show the button's tip meanwhile.
    app.wait_for("const b = document.getElementById('computer-acct.den-pc')?.querySelector('button.wake');"
                 "if (b && b.getAttribute('aria-disabled') !== 'true') b.click(); return !!b?.querySelector('.spin');")
    return "#computer-acct\\.den-pc button.wake .spin"


def box_of(app, selector):
    """[left, top, right, bottom] of the element `selector` finds, in the window's pixels."""
    return app.wait_for("const r = document.querySelector(arguments[0])?.getBoundingClientRect();"
                        "return r && r.width > 0 && devicePixelRatio === 1"
                        " && [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];",
                        selector)


def grown(box, by):
    return [box[0] - by, box[1] - by, box[2] + by, box[3] + by]


def inside(rect, box):
    x, y, w, h = rect
    left, top, right, bottom = box
    return x >= left and y >= top and x + w <= right and y + h <= bottom


@pytest.mark.parametrize("place", [opening_terminal, waking], ids=["opening a terminal", "waking a computer"])
def test_a_turning_loader_draws_nothing_beyond_its_own_box(world, place):
    _, app = world
    box = box_of(app, place(app))
    # The loader turns about its centre: its corners sweep a box half as large again, and a pixel of
    # smoothing lies around that.
    box = grown(box, max(box[2] - box[0], box[3] - box[1]) // 4 + 1)

    damage = Damage(window_id("RI Vidovo"))
    try:
        frames = damage.frames(SETTLING + TURNS)[SETTLING:]
    finally:
        damage.close()
    beyond = [rect for frame in frames for rect in frame if not inside(rect, box)]
    assert not beyond, f"while the loader in {box} turned, the window also drew {beyond[:5]}"


def test_a_keys_echo_is_drawn_within_the_terminal(world):
    zvd, app = world
    zvd.set_scenario(scenario(ECHOING_TERMINAL))
    open_terminal(app)
    app.wait_for("return document.querySelector('[data-testid=terminal-status]')?.textContent === 'Connected'")
    field = app.driver.find_element("css selector", ".terminal-host textarea")
    field.send_keys("a")
    app.wait_for("return document.querySelector('.terminal-host .xterm-rows').textContent.includes('a')")
    # The view with the ring that shows it has the keyboard; and the cell the next echo moves the cursor to.
    view = grown(box_of(app, ".terminal-view"), 4)
    cell = box_of(app, ".terminal-host .xterm-rows .xterm-cursor")
    width = cell[2] - cell[0]
    beyond_cursor = (cell[0] + width + width // 2, (cell[1] + cell[3]) // 2)

    damage = Damage(window_id("RI Vidovo"))
    try:
        field.send_keys("b")
        # The cursor's blinking draws its own cell; the echo draws the row up to the cell after it.
        drawn = []
        while not any(inside((*beyond_cursor, 1, 1), (x, y, x + w, y + h)) for x, y, w, h in drawn):
            drawn += damage.frames(1)[0]
    finally:
        damage.close()
    beyond = [rect for rect in drawn if not inside(rect, view)]
    assert not beyond, f"the echo in the terminal at {view} also drew {beyond[:5]}"
