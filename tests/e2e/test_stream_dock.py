"""The floating stream dock beside the page, and the page's own tips, in the real window.

The account is the sample one, signed in, with "Mac mini" streamed through the stand-in viewer as in
test_streaming.py. What is checked is what a person at the window meets: the cards keep their
columns and places when the dock comes (at 1280×800 and 960×620, and on an 800×600 screen, where
the window's minimum gives way and the page must stay usable); a switch in the dock stays under the
pointer while its status line comes, so a second click lands on it; and a control's tip goes the
moment the control is pressed, never taking the next click. The daemon ports need the private
network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import os
import shutil
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder

from conftest import Session, app_with_standin_viewer, needs_private_net, virtual_screen
from standin_daemon import StandinDaemon
from test_streaming import MAC, MAC_IP, scenario, stand_in_streaming, wait_stream_button

pytestmark = needs_private_net

THIS = "acct.workstation"  # this computer, whose own files and terminal open without a pairing


@pytest.fixture(scope="module")
def zvd():
    with StandinDaemon(scenario=scenario(), extra_args=("--stream-port", f"{MAC_IP}:47989")) as daemon:
        yield daemon


@pytest.fixture(scope="module")
def root():
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vidovo-e2e-dock-{os.getpid()}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def open_window(root, name, display=None):
    """The application with the stand-in viewer and `zv`, already paired with the Mac, on `display`
    (the run's own screen when None); its stand-ins log into `root`/`name`."""
    logs = os.path.join(root, name)
    os.makedirs(logs)
    binary = app_with_standin_viewer(os.path.join(logs, "app"))
    return Session(binary, "RI Vidovo", prepare=lambda env: stand_in_streaming(env, logs, [{"outcome": "success"}]),
                   env={"DISPLAY": display} if display else None)


@pytest.fixture(scope="module")
def small_screen():
    with virtual_screen(800, 600) as display:
        yield display


# The card grid as the person sees it: its column count, and the streamed card's column, row and box.
GRID = """
const [mac] = arguments;
const grid = document.querySelector(".card-grid");
const card = document.getElementById(mac);
if (!grid || !card) return null;
const columns = getComputedStyle(grid).gridTemplateColumns.split(" ").filter(Boolean).length;
const lefts = [...new Set([...grid.children].map((c) => Math.round(c.getBoundingClientRect().left)))].sort((a, b) => a - b);
const tops = [...new Set([...grid.children].map((c) => Math.round(c.getBoundingClientRect().top)))].sort((a, b) => a - b);
const r = card.getBoundingClientRect();
return { columns, column: lefts.indexOf(Math.round(r.left)), row: tops.indexOf(Math.round(r.top)),
         left: Math.round(r.left), width: Math.round(r.width) };
"""


def grid(app):
    return app.driver.execute_script(GRID, f"computer-{MAC}")


def start_stream(app):
    wait_stream_button(app)
    app.driver.execute_script("document.getElementById(arguments[0]).querySelector(\"[data-testid='card-stream']\")"
                              ".click()", f"computer-{MAC}")
    app.wait_for("return !!document.querySelector(\"[data-testid='stream-live-bar']\")", limit=30)
    app.wait_for("return !!document.querySelector('.stream-dock')", limit=20)


def stop_stream(app):
    app.driver.execute_script("document.querySelector(\"[data-testid='live-bar-stop']\").click()")
    app.wait_for("return !document.querySelector('.stream-dock')"
                 " && !document.querySelector(\"[data-testid='stream-live-bar']\")", limit=30)


def settled_grid(app, before, limit=5.0):
    """The grid once it shows `before` again (the dock's size reaches the layout a frame after the
    dock), else the last one seen."""
    end = time.monotonic() + limit
    while True:
        now = grid(app)
        if now == before or time.monotonic() > end:
            return now
        time.sleep(0.05)


def click_at(app, x, y):
    """A press and release of the pointer at (x, y) of the window's page, wherever things are now."""
    actions = ActionBuilder(app.driver)
    actions.pointer_action.move_to_location(int(x), int(y)).click()
    actions.perform()


def centre(app, selector):
    return app.driver.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [r.left + r.width / 2, r.top + r.height / 2];", selector)


class TestWideWindow:
    @pytest.fixture(scope="class")
    def app(self, zvd, root):
        session = open_window(root, "wide")
        session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}", limit=20)
        try:
            yield session
        finally:
            session.close()

    @pytest.mark.parametrize("size", [(1280, 800), (960, 620)])
    def test_the_cards_keep_their_columns_and_places_when_the_dock_comes(self, app, size):
        app.driver.set_window_size(*size)
        app.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", *size)
        wait_stream_button(app)
        before = grid(app)
        start_stream(app)
        try:
            with_dock = settled_grid(app, before)
            app.screenshot(f"stream-dock-grid-{size[0]}x{size[1]}")
            assert with_dock == before, (size, before, with_dock)
        finally:
            stop_stream(app)
        assert settled_grid(app, before) == before

    def test_a_switch_stays_under_the_pointer_while_its_status_line_comes(self, app):
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        start_stream(app)
        switch = ".stream-dock [data-testid='microphone-switch']"
        app.wait_for(f"const s = document.querySelector(\"{switch}\"); return s && !s.disabled", limit=30)
        x, y = centre(app, switch)
        click_at(app, x, y)
        # The microphone's status line comes under its row ("Starting…", then "On").
        app.wait_for(f"return document.querySelector(\"{switch}\").getAttribute('aria-checked') === 'true'"
                     " && !!document.querySelector('.stream-dock .control-more .helper-line')", limit=20)
        assert centre(app, switch) == [x, y]
        time.sleep(0.4)  # a person's second click, as it came when the switch moved away
        click_at(app, x, y)
        app.wait_for(f"return document.querySelector(\"{switch}\").getAttribute('aria-checked') === 'false'")
        # Once the pointer leaves, the dock takes its size again at the window's bottom.
        click_at(app, 40, 40)
        app.wait_for("const d = document.querySelector('.stream-dock').getBoundingClientRect();"
                     " return !document.querySelector('.stream-dock').style.height && innerHeight - d.bottom === 18")
        stop_stream(app)

    @pytest.mark.parametrize("size", [(1280, 800), (960, 620)])
    def test_a_page_that_a_tool_fills_stands_beside_the_dock(self, app, size):
        app.driver.set_window_size(*size)
        app.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", *size)
        start_stream(app)
        try:
            for tab, tool in (("files", ".files-view"), ("terminal", ".terminal-panel")):
                app.driver.execute_script("location.hash = arguments[0]", f"#/computers/{THIS}/{tab}")
                app.wait_for("return !!document.querySelector(arguments[0]) && !!document.querySelector('.stream-dock')",
                             tool, limit=20)
                app.wait_for(TOOL_CLEAR, tool)
            app.screenshot(f"stream-dock-terminal-{size[0]}x{size[1]}")
        finally:
            app.driver.execute_script("location.hash = '#/'")
            app.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}", limit=20)
            stop_stream(app)

    def test_a_tip_goes_when_its_control_is_pressed_and_never_takes_a_click(self, app):
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        # No control of the page hands its hint to the desktop's tooltip, which outlives a click.
        assert app.driver.execute_script("return [...document.querySelectorAll('[title]')].map((e) => e.outerHTML)") == []
        wait_stream_button(app)
        stream = app.driver.execute_script(
            "return document.getElementById(arguments[0]).querySelector(\"[data-testid='card-stream']\")", f"computer-{MAC}")
        ActionChains(app.driver).move_to_element(stream).perform()
        tip = app.wait_for("return [...document.querySelectorAll('.tip')].find((t) => !t.hidden)")
        assert tip.text == "Stream Mac mini"
        assert app.driver.execute_script("return getComputedStyle(arguments[0]).pointerEvents", tip) == "none"
        x, y = app.driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                         " return [r.left + r.width / 2, r.top + r.height / 2];", stream)
        click_at(app, x, y)
        # Gone at once, while the pointer still rests where the button was.
        assert app.driver.execute_script("return [...document.querySelectorAll('.tip')].every((t) => t.hidden)")
        app.wait_for("return !!document.querySelector('.stream-dock')", limit=30)
        app.wait_for("const t = document.querySelector(\"[data-testid='stream-live-bar']\"); return !!t")
        # The next click goes where it is aimed: a quality in the dock.
        choice = app.driver.execute_script(
            "return [...document.querySelectorAll(\".stream-dock [data-testid='stream-quality'] [role=radio]\")]"
            ".find((r) => r.textContent.trim() === '1440p')")
        assert choice.get_attribute("aria-checked") == "false"
        qx, qy = app.driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                           " return [r.left + r.width / 2, r.top + r.height / 2];", choice)
        click_at(app, qx, qy)
        app.wait_for("return arguments[0].getAttribute('aria-checked') === 'true'", choice)
        assert app.driver.execute_script("return [...document.querySelectorAll('.tip')].every((t) => t.hidden)")
        stop_stream(app)


# Whether the tool (file panes, terminal) lies wholly beside the dock, none of it under it.
TOOL_CLEAR = """
const t = document.querySelector(arguments[0]).getBoundingClientRect();
const d = document.querySelector(".stream-dock").getBoundingClientRect();
return t.width > 0 && t.right <= d.left;
"""


# What of the page's controls a person can reach while the dock is shown: each one, brought into view
# as the keyboard brings it (focus), must be hit by a click at its centre.
UNREACHABLE = """
const main = document.querySelector("main");
const out = [];
for (const c of main.querySelectorAll("button, a[href], input, select, [role=switch]")) {
  const r0 = c.getBoundingClientRect();
  if (r0.width === 0 || r0.height === 0) continue;
  c.focus();
  const r = c.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !c.contains(hit)) out.push(c.getAttribute("data-testid") || c.getAttribute("aria-label") || c.textContent.trim());
}
document.activeElement.blur();
main.scrollTop = 0;
return out;
"""


class TestSmallScreen:
    @pytest.fixture(scope="class")
    def app(self, zvd, root, small_screen):
        session = open_window(root, "small", display=small_screen)
        session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}", limit=20)
        try:
            yield session
        finally:
            session.close()

    def test_the_page_stays_whole_and_usable_beside_the_dock(self, app):
        app.wait_for("return innerWidth > 0 && innerWidth <= 800 && innerHeight <= 600")
        wait_stream_button(app)
        before = grid(app)
        start_stream(app)
        assert settled_grid(app, before) == before
        # The page keeps the window's height (the dock floats over its lower right part) ...
        sizes = app.driver.execute_script(
            "const m = document.querySelector('main').getBoundingClientRect();"
            " const d = document.querySelector('.stream-dock').getBoundingClientRect();"
            " return { main: m.height, dock: d.height, window: innerHeight };")
        assert sizes["main"] >= sizes["window"] - 40, sizes
        assert sizes["dock"] <= sizes["window"] / 2 + 1, sizes
        # ... and every control on it can be brought clear of the dock and clicked.
        assert app.driver.execute_script(UNREACHABLE) == []
        app.screenshot("stream-dock-800x600")
        stop_stream(app)
