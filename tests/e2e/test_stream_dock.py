"""The floating stream dock beside the page, and the page's own tips, in the real window.

The account is the sample one, signed in, with "Mac mini" streamed through the stand-in viewer as in
test_streaming.py. What is checked is what a person at the window meets: the cards keep their
columns and places when the dock comes (at 1280×800 and 960×620, and on an 800×600 screen, where
the window's minimum gives way and the page must stay usable); a switch in the dock stays under the
pointer while its status line comes, so a second click lands on it; and a control's tip goes the
moment the control is pressed, never taking the next click. The Mac holds a request waiting for
approval, as in the demo, so the Computers page opens with its banner and the cards stand lower,
where the dock covers part of the streamed card until the page is scrolled: every control of the
cards must come clear of the dock by scrolling and as the keyboard reaches it, the card's menu must
open above the dock, and on a short window the dock's head must stay while its body scrolls. A
card's menu opens and closes without moving a card, and a dialog's scrim dims the dock as it dims
the rest of the page. The daemon ports need the private network namespace the e2e run is started in
(tests/CMakeLists.txt).
"""

import os
import shutil
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys

from compose import load
from conftest import HANG_LIMIT, Session, app_with_standin_viewer, needs_private_net, virtual_screen
from standin_daemon import StandinDaemon
from test_streaming import MAC, MAC_IP, scenario, stand_in_streaming, wait_stream_button

pytestmark = needs_private_net

THIS = "acct.workstation"  # this computer, whose own files and terminal open without a pairing


@pytest.fixture(scope="module")
def zvd():
    # The Mac's waiting request (the demo's) puts the approvals banner above the cards.
    waiting = load("mac-approval.json")
    s = scenario()
    s["approvals"] = waiting["approvals"]
    s["rules"] = waiting["rules"] + s["rules"]
    with StandinDaemon(scenario=s, extra_args=("--stream-port", f"{MAC_IP}:47989")) as daemon:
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


# Each card's id and box (left, top, width, height), in the grid's order.
CARD_BOXES = """
return [...document.querySelectorAll(".card-grid > .card")].map((c) => {
  const r = c.getBoundingClientRect();
  return [c.id, ...[r.left, r.top, r.width, r.height].map(Math.round)];
});
"""


def grid(app):
    return app.driver.execute_script(GRID, f"computer-{MAC}")


def start_stream(app):
    wait_stream_button(app)
    app.driver.execute_script("document.getElementById(arguments[0]).querySelector(\"[data-testid='card-stream']\")"
                              ".click()", f"computer-{MAC}")
    app.wait_for("return !!document.querySelector(\"[data-testid='stream-live-bar']\")")
    app.wait_for("return !!document.querySelector('.stream-dock')")


def stop_stream(app):
    app.driver.execute_script("document.querySelector(\"[data-testid='live-bar-stop']\").click()")
    app.wait_for("return !document.querySelector('.stream-dock')"
                 " && !document.querySelector(\"[data-testid='stream-live-bar']\")")


def settled_grid(app, before, limit=HANG_LIMIT):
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


def colours_at(app, spots):
    """The [r, g, b] of the window's picture at each [x, y] of `spots`, all from one picture."""
    shot = app.screenshot_base64()
    return [app.pixels((x, y, 1, 1), shot)[0][0] for x, y in spots]


def centre(app, selector):
    return app.driver.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [r.left + r.width / 2, r.top + r.height / 2];", selector)


# The controls of the cards that no scrolling of the page brings clear of the dock: each is scrolled
# (from the top) until its lower edge lies in the page's box, and above the dock when the dock is
# beside it, and must then be hit by a click at its centre.
NOT_CLEARED_BY_SCROLLING = """
const main = document.querySelector("main");
const box = main.getBoundingClientRect();
const dock = document.querySelector(".stream-dock").getBoundingClientRect();
const out = [];
for (const c of document.querySelectorAll(".card button, .card a[href]")) {
  main.scrollTop = 0;
  let r = c.getBoundingClientRect();
  const beside = r.right > dock.left && r.left < dock.right;
  const lowest = (beside ? dock.top : box.bottom) - 8;
  if (r.bottom > lowest) main.scrollTop += r.bottom - lowest;
  r = c.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (r.top < box.top || !hit || !c.contains(hit))
    out.push(`${c.closest(".card").getAttribute("aria-label")}: ${c.getAttribute("aria-label") || c.textContent.trim()}`);
}
main.scrollTop = 0;
return out;
"""

# Where the keyboard is: "outside" the page, else whether a click at its centre hits it ("clear").
FOCUSED = """
const c = document.activeElement;
if (!c || !document.querySelector("main").contains(c)) return ["outside", ""];
const r = c.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
const name = `${c.closest(".card")?.getAttribute("aria-label") ?? "page"}: ${c.getAttribute("aria-label") || c.textContent.trim()}`;
return [hit && c.contains(hit) ? "clear" : "covered", name];
"""

# Where the keyboard is, as FOCUSED has it, once the page has settled: at once when its control is
# clear (or it left the page), else once the page has drawn three frames in a row with its scroll
# where it was, which on a loaded machine may take longer than any fixed wait.
FOCUSED_SETTLED = """
const done = arguments[0];
const focused = () => {""" + FOCUSED + """};
const main = document.querySelector("main");
let still = 0, last = null;
const look = () => {
  const [where, name] = focused();
  const at = main.scrollTop;
  still = at === last ? still + 1 : 0;
  last = at;
  if (where !== "covered" || still >= 3) done([where, name]);
  else requestAnimationFrame(look);
};
look();
"""


def covered_on_the_way_through(app):
    """Tabs through the page from its top with the keyboard, as a person does, and answers the
    controls that stayed under the dock once the keyboard reached them and the page's scrolling
    settled."""
    app.driver.execute_script("document.querySelector('main').scrollTop = 0;"
                              " document.querySelector(\"a[href='#/settings']\").focus()")
    covered = []
    for _ in range(60):
        app.driver.switch_to.active_element.send_keys(Keys.TAB)
        where, name = app.driver.execute_async_script(FOCUSED_SETTLED)
        if where == "outside":
            return covered
        if where == "covered":
            covered.append(name)
    raise AssertionError("the keyboard never left the page")


# The streamed card's open menu: each item, and whether a click at its centre hits it.
MENU_ITEMS = """
const menu = document.getElementById(arguments[0]).querySelector("[role=menu]");
if (!menu) return null;
return [...menu.querySelectorAll("[role=menuitem]")].map((i) => {
  const r = i.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return [i.textContent.trim(), !!hit && i.contains(hit)];
});
"""


# Scrolls the More button of the card arguments[0] clear of the dock, if there is one beside it, and
# answers the button's centre.
MORE_CLEAR_OF_THE_DOCK = """
const main = document.querySelector("main");
const more = document.getElementById(arguments[0]).querySelector("[aria-label=More]");
const dock = document.querySelector(".stream-dock")?.getBoundingClientRect();
const at = more.getBoundingClientRect();
if (dock && at.right > dock.left && at.bottom > dock.top - 8) main.scrollTop += at.bottom - (dock.top - 8);
const r = more.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
"""


def open_the_streamed_cards_menu(app, shot):
    """Scrolls the streamed card's More button clear of the dock, clicks it with the pointer and
    answers its menu's items as MENU_ITEMS gives them (the window with the menu open is kept as
    the screenshot `shot`)."""
    x, y = app.driver.execute_script(MORE_CLEAR_OF_THE_DOCK, f"computer-{MAC}")
    click_at(app, x, y)
    items = app.wait_for(MENU_ITEMS, f"computer-{MAC}")
    app.screenshot(shot)
    app.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    app.wait_for("return !document.querySelector('[role=menu]')")
    return items


# Whether the keyboard is on the streamed card's control of test id arguments[1], drawing its ring.
KEYBOARD_ON = """
const [card, id] = arguments;
const c = document.activeElement;
return document.getElementById(card).contains(c) && c.getAttribute("data-testid") === id
  && c.matches(":focus-visible") && getComputedStyle(c).outlineStyle !== "none";
"""

# The streamed card's controls that the dock covers while the page is at its top.
COVERED_AT_REST = """
const main = document.querySelector("main");
main.scrollTop = 0;
return [...document.getElementById(arguments[0]).querySelectorAll("button, a[href]")].filter((c) => {
  const r = c.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !hit || !c.contains(hit);
}).map((c) => c.getAttribute("aria-label") || c.textContent.trim());
"""


def every_control_comes_clear(app, size):
    """With the dock shown over part of the streamed card: every control of the cards can be
    scrolled clear of the dock, the keyboard brings each one clear as it reaches it, and the
    streamed card's menu, clicked, opens with every item above the dock."""
    # The stream's toast floats over the page's lower left for a few seconds: let it go first.
    app.wait_for("return !document.querySelector('.toast')")
    assert app.driver.execute_script(COVERED_AT_REST, f"computer-{MAC}") != [], "the dock covers none of the card"
    assert app.driver.execute_script(NOT_CLEARED_BY_SCROLLING) == []
    assert covered_on_the_way_through(app) == []
    items = open_the_streamed_cards_menu(app, f"stream-dock-menu-{size[0]}x{size[1]}")
    assert [label for label, _ in items] == ["Take a screenshot", "Terminal", "Details"]
    assert [label for label, hit in items if not hit] == []


# A spot of the dock's own surface (low in its panel's left padding) and one of the page's (the
# sidebar's foot): [x, y] each, and whether an open dialog's box holds either.
SPOTS = """
const dock = document.querySelector(".stream-dock").getBoundingClientRect();
const panel = document.querySelector(".stream-dock .stream-controls").getBoundingClientRect();
const side = document.querySelector(".sidebar").getBoundingClientRect();
const spots = [[panel.left + 8, Math.min(panel.bottom, dock.bottom) - 8], [side.left + side.width / 2, side.bottom - 8]]
  .map((p) => p.map(Math.round));
const d = document.querySelector("dialog[open]")?.getBoundingClientRect();
return [spots, !!d && spots.some(([x, y]) => x >= d.left && x <= d.right && y >= d.top && y <= d.bottom)];
"""


class TestWideWindow:
    @pytest.fixture(scope="class")
    def app(self, zvd, root):
        session = open_window(root, "wide")
        session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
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

    @pytest.mark.parametrize("size", [(1280, 800), (960, 620)])
    def test_the_cards_controls_come_clear_of_the_dock_and_its_menu_opens_above_it(self, app, size):
        app.driver.set_window_size(*size)
        app.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", *size)
        start_stream(app)
        try:
            every_control_comes_clear(app, size)
        finally:
            app.driver.execute_script("document.querySelector('main').scrollTop = 0")
            stop_stream(app)

    @pytest.mark.parametrize("streaming", [False, True], ids=["alone", "beside a stream"])
    def test_a_cards_menu_opens_and_closes_without_moving_a_card(self, app, streaming):
        # At 1280×800 the three columns fit with a few pixels to spare: a scroll bar that came with
        # an open menu would take one of them away and move the cards under the pointer. Beside a
        # stream the page has room at its end for the dock, and what the keyboard reaches is
        # scrolled above that room: the menu's items and its button, which take the keyboard as it
        # opens and closes, must not scroll the page.
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        wait_stream_button(app)
        assert grid(app)["columns"] == 3
        if streaming:
            start_stream(app)
        try:
            for card, *_ in app.driver.execute_script(CARD_BOXES):
                x, y = app.driver.execute_script(MORE_CLEAR_OF_THE_DOCK, card)
                before = app.driver.execute_script(CARD_BOXES)
                click_at(app, x, y)
                app.wait_for("return !!document.getElementById(arguments[0]).querySelector('[role=menu]')", card)
                assert app.driver.execute_script(CARD_BOXES) == before, card
                app.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
                app.wait_for("return !document.querySelector('[role=menu]')")
                assert app.driver.execute_script(CARD_BOXES) == before, card
        finally:
            if streaming:
                app.driver.execute_script("document.querySelector('main').scrollTop = 0")
                stop_stream(app)

    def test_the_keyboard_and_its_ring_go_from_stream_to_stop_and_back(self, app):
        # What has the keyboard is seen in test_keyboard_alone; here, that it shows where it is.
        app.driver.set_window_size(1280, 800)
        wait_stream_button(app)
        app.driver.execute_script("document.querySelector('main h1').focus()")
        for _ in range(20):
            app.driver.switch_to.active_element.send_keys(Keys.TAB)
            if app.driver.execute_script(KEYBOARD_ON, f"computer-{MAC}", "card-stream"):
                break
        try:
            app.driver.switch_to.active_element.send_keys(Keys.ENTER)
            app.wait_for(KEYBOARD_ON, f"computer-{MAC}", "live-bar-stop")
            app.driver.switch_to.active_element.send_keys(Keys.ENTER)
            app.wait_for(KEYBOARD_ON, f"computer-{MAC}", "card-stream")
            app.wait_for("return !document.querySelector('.stream-dock')")
        finally:
            if app.driver.execute_script("return !!document.querySelector(\"[data-testid='live-bar-stop']\")"):
                stop_stream(app)

    def test_a_dialog_dims_the_dock_as_it_dims_the_rest_of_the_page(self, app):
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        start_stream(app)
        try:
            app.wait_for("return !document.querySelector('.toast')")
            spots, _ = app.driver.execute_script(SPOTS)
            lit = colours_at(app, spots)
            click_at(app, *centre(app, "main .page-header .actions button"))
            app.wait_for("const d = document.querySelector('dialog[open]');"
                         " return !!d && d.innerText.includes('Your home')")
            # Seen, not hit-tested: a modal dialog makes the rest of the page inert, so a point of the
            # dock would find the dialog even with the dock drawn above it. Its colour falls as the page's.
            assert app.driver.execute_script(SPOTS) == [spots, False]
            dim = colours_at(app, spots)
            dock, page = (sum(d) / sum(l) for d, l in zip(dim, lit))
            assert page < 0.97 and abs(dock - page) < 0.02, (lit, dim)
            app.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            app.wait_for("return !document.querySelector('dialog[open]')")
        finally:
            stop_stream(app)

    def test_a_switch_stays_under_the_pointer_while_its_status_line_comes(self, app):
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        start_stream(app)
        switch = ".stream-dock [data-testid='microphone-switch']"
        app.wait_for(f"const s = document.querySelector(\"{switch}\"); return s && !s.disabled")
        x, y = centre(app, switch)
        click_at(app, x, y)
        # The microphone's status line comes under its row ("Starting…", then "On").
        app.wait_for(f"return document.querySelector(\"{switch}\").getAttribute('aria-checked') === 'true'"
                     " && !!document.querySelector('.stream-dock .control-more .helper-line')")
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
                             tool)
                app.wait_for(TOOL_CLEAR, tool)
            app.screenshot(f"stream-dock-terminal-{size[0]}x{size[1]}")
        finally:
            app.driver.execute_script("location.hash = '#/'")
            app.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
            stop_stream(app)

    def test_a_tip_goes_when_its_control_is_pressed_and_never_takes_a_click(self, app):
        app.driver.set_window_size(1280, 800)
        app.wait_for("return innerWidth === 1280 && innerHeight === 800")
        # No control of the page hands its hint to the desktop's tooltip, which outlives a click.
        assert app.driver.execute_script("return [...document.querySelectorAll('[title]')].map((e) => e.outerHTML)") == []
        wait_stream_button(app)
        stream = app.driver.execute_script(
            "return document.getElementById(arguments[0]).querySelector(\"[data-testid='card-stream']\")", f"computer-{MAC}")
        # The pointer comes to rest on the button; on a loaded machine the card may still move under it
        # before the tip's delay is over, so it comes again until the tip shows (a minute in all).
        for attempt in range(6):
            ActionChains(app.driver).move_to_element(stream).perform()
            try:
                tip = app.wait_for("return [...document.querySelectorAll('.tip')].find((t) => !t.hidden)")
                break
            except AssertionError:
                if attempt == 5:
                    raise
                heading = app.driver.execute_script("return document.querySelector('main h1')")
                ActionChains(app.driver).move_to_element(heading).perform()
        assert tip.text == "Stream Mac mini"
        assert app.driver.execute_script("return getComputedStyle(arguments[0]).pointerEvents", tip) == "none"
        x, y = app.driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                         " return [r.left + r.width / 2, r.top + r.height / 2];", stream)
        click_at(app, x, y)
        # Gone at once, while the pointer still rests where the button was.
        assert app.driver.execute_script("return [...document.querySelectorAll('.tip')].every((t) => t.hidden)")
        app.wait_for("return !!document.querySelector('.stream-dock')")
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


class TestSmallScreen:
    @pytest.fixture(scope="class")
    def app(self, zvd, root, small_screen):
        session = open_window(root, "small", display=small_screen)
        session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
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
        try:
            every_control_comes_clear(app, (800, 600))
            app.screenshot("stream-dock-800x600")
        finally:
            app.driver.execute_script("document.querySelector('main').scrollTop = 0")
            stop_stream(app)

    def test_the_docks_head_stays_while_it_scrolls(self, app):
        app.wait_for("return innerWidth > 0 && innerWidth <= 800 && innerHeight <= 600")
        start_stream(app)
        try:
            # The dock scrolls on this short window; its head (the computer, the state, the close
            # button) stays at its top while the rest of the panel scrolls under it.
            dock = app.driver.execute_script(DOCK_SCROLLED)
            assert dock["scrolls"] and dock["stop_moved"] > 0, dock
            assert 0 <= dock["head_top"] <= 2 and dock["close_hit"], dock
            app.screenshot("stream-dock-head-800x600")
        finally:
            stop_stream(app)


# The dock scrolled to its end: whether it scrolls at all, how far its Stop moved up, where its
# head lies below the dock's top edge and whether its close button takes a click there.
DOCK_SCROLLED = """
const dock = document.querySelector(".stream-dock");
const head = dock.querySelector(".panel-head");
const close = head.querySelector("[aria-label='Hide stream controls']");
const stop = dock.querySelector("[data-testid='controls-stop']");
const before = stop.getBoundingClientRect().top;
dock.scrollTop = dock.scrollHeight;
const r = close.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return { scrolls: dock.scrollHeight > dock.clientHeight, stop_moved: before - stop.getBoundingClientRect().top,
         head_top: head.getBoundingClientRect().top - dock.getBoundingClientRect().top,
         close_hit: !!hit && close.contains(hit) };
"""
