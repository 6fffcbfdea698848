"""The real window on a screen smaller than its usual minimum, and on the laptop screens where the
page's column is narrow.

The window runs on an 800×600 screen of its own (an Xvfb started by the module), signed in to the
sample account, as on a first start. It must open within the screen's work area, its minimum giving
way, and the welcome's buttons, then Add computer and Settings, must all be reachable. Where the
keyboard is, its ring shows whole, in a group of choices (Theme, "Add or join") as everywhere else.
On screens of 1280×800, 1240×800 and 960×620 (a window each), the menu of this computer's card,
whose button lies near the left edge of the page's column, opens whole within that column.
The daemon ports need the private network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import APP, Session, needs_private_net, virtual_screen, window_geometry
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

SCREEN = (800, 600)


@pytest.fixture(scope="module")
def small_screen():
    """The display name of an Xvfb of SCREEN's size."""
    with virtual_screen(*SCREEN) as display:
        yield display


@pytest.fixture(scope="module")
def zvd():
    with StandinDaemon(scenario=compose("sample-computers.json")) as daemon:
        yield daemon


@pytest.fixture(scope="module")
def app(small_screen, zvd):
    session = Session(APP, "RI Vidovo", env={"DISPLAY": small_screen}, first_run=True)
    try:
        yield session
    finally:
        session.close()


# Whether the element of `test_id` (or the first one `selector` finds) can be clicked once it is
# scrolled into view: the point at its centre lies in the window and hits it.
REACHABLE = """
const [selector] = arguments;
const el = document.querySelector(selector);
if (!el) return "missing";
el.scrollIntoView({ block: "nearest", inline: "nearest" });
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return `outside at ${x},${y}`;
const hit = document.elementFromPoint(x, y);
return hit && el.contains(hit) ? "ok" : "covered";
"""


def reachable(app, selector):
    return app.driver.execute_script(REACHABLE, selector)


def test_the_window_opens_within_the_work_area(app, small_screen):
    app.wait_for("return innerWidth > 0")
    x, y, w, h = window_geometry("RI Vidovo", small_screen)
    assert x >= 0 and y >= 0 and x + w <= SCREEN[0] and y + h <= SCREEN[1], (x, y, w, h)
    assert app.driver.execute_script("return [innerWidth <= arguments[0], innerHeight <= arguments[1]]",
                                     *SCREEN) == [True, True]


def test_every_welcome_button_and_the_main_actions_are_reachable(app):
    app.wait_for("const w = document.querySelector('[data-testid=welcome]');"
                 "return !!w && w.open && w.innerText.includes('Your computers')")
    for test_id in ("welcome-skip", "welcome-add", "welcome-continue"):
        assert reachable(app, f"[data-testid='{test_id}']") == "ok", test_id
    app.driver.execute_script("document.querySelector(\"[data-testid='welcome-continue']\").focus()")
    app.driver.switch_to.active_element.send_keys(Keys.ENTER)
    app.wait_for("return !!document.querySelector(\"[data-testid='welcome-finish']\")")
    # Continue took its own button away; the keyboard stays in the dialog's next step.
    app.wait_for("return document.querySelector('[data-testid=welcome]').contains(document.activeElement)")
    assert reachable(app, "[data-testid='welcome-finish']") == "ok"
    app.screenshot("small-screen-welcome")
    app.driver.execute_script("document.querySelector(\"[data-testid='welcome-finish']\").click()")
    app.wait_for("const w = document.querySelector('[data-testid=welcome]'); return !w || !w.open")

    app.wait_for("return [...document.querySelectorAll('main button')]"
                 ".some((b) => b.textContent.includes('Add computer'))")
    add = app.driver.execute_script(
        "const b = [...document.querySelectorAll('main button')].find((b) => b.textContent.includes('Add computer'));"
        " b.setAttribute('data-probe', 'add'); return true;")
    assert add and reachable(app, "[data-probe='add']") == "ok"
    assert reachable(app, "a[href='#/settings']") == "ok"
    app.screenshot("small-screen-computers")


# The element that has the keyboard: its box in whole pixels of the window (the rows and columns it
# only partly covers left out of what lies outside it) and the colour of its focus ring.
FOCUSED_RING = """
const c = document.activeElement;
const r = c.getBoundingClientRect();
const s = getComputedStyle(c);
return [[Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)],
        s.outlineStyle, s.outlineColor.match(/[0-9.]+/g).slice(0, 3).map(Number)];
"""


def ring_missing(app):
    """The sides of the element that has the keyboard (above, below, left, right) beside which no pixel
    of its focus ring's colour lies within 6 px of its box."""
    (left, top, right, bottom), style, ring = app.driver.execute_script(FOCUSED_RING)
    assert style != "none"
    x, y = (left + right) // 2, (top + bottom) // 2
    shot = app.screenshot_base64()
    strips = {"above": (x, top - 6, 1, 6), "below": (x, bottom, 1, 6),
              "left": (left - 6, y, 6, 1), "right": (right, y, 6, 1)}
    missing = []
    for side, box in strips.items():
        seen = [pixel for row in app.pixels(box, shot) for pixel in row]
        if not any(max(abs(c - r) for c, r in zip(pixel, ring)) <= 24 for pixel in seen):
            missing.append(side)
    return missing


def keyboard_on(app, selector):
    """Gives the keyboard to the element `selector` finds as a person does: it goes on with Tab and
    comes back with Shift+Tab, and then shows where it is (:focus-visible)."""
    app.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });"
                              " document.querySelector(arguments[0]).focus()", selector)
    app.driver.switch_to.active_element.send_keys(Keys.TAB)
    app.wait_for("return document.activeElement !== document.querySelector(arguments[0])", selector)
    app.driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.TAB)
    app.wait_for("const c = document.querySelector(arguments[0]);"
                 " return document.activeElement === c && c.matches(':focus-visible')", selector)


@pytest.mark.parametrize("group", ["Theme", "Add or join"])
def test_the_keyboards_ring_shows_whole_in_a_group_of_choices(app, group):
    # Where an earlier test of the module did not run, the welcome still stands over the page.
    app.wait_for("const w = document.querySelector('[data-testid=welcome]');"
                 " if (w && w.open) w.dispatchEvent(new Event('cancel', { cancelable: true }));"
                 " return !w || !w.open")
    if group == "Theme":
        app.driver.execute_script("location.hash = '#/settings'")
        chosen = "[role=radiogroup][aria-label=Theme] [aria-checked=true]"
    else:
        app.driver.execute_script("location.hash = '#/'")
        app.wait_for("const b = [...document.querySelectorAll('main button')]"
                     ".find((b) => b.textContent.includes('Add computer')); b?.click(); return !!b")
        chosen = "[role=tablist][aria-label='Add or join'] [aria-selected=true]"
    app.wait_for("return !!document.querySelector(arguments[0])", chosen)
    keyboard_on(app, chosen)
    try:
        assert ring_missing(app) == []
    finally:
        app.screenshot(f"small-screen-ring-{group.replace(' ', '-').lower()}")
        if group != "Theme":
            app.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            app.wait_for("return !document.querySelector('dialog[open]')")


# The screens where the menu of this computer's card was seen cut off at the column's left edge.
MENU_SCREENS = [(1280, 800), (1240, 800), (960, 620)]

# Opens the menu of this computer's card once it can be opened; answers the box of the page's
# column inside its edges (its scroll bar left out), the menu's box, and for each item whether the
# point at its centre hits it.
OPEN_MENU = """
const card = document.querySelector("article[data-state='this']");
const more = card && card.querySelector("button[aria-label='More']");
if (!more) return null;
if (!card.querySelector("[role='menu']")) more.click();
const menu = card.querySelector("[role='menu']");
if (!menu) return null;
const main = document.querySelector('.main');
const edge = main.getBoundingClientRect().left + main.clientLeft;
const box = (r) => [r.left, r.right];
const hit = [...menu.querySelectorAll("[role='menuitem']")].map((item) => {
  const r = item.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return [item.textContent, !!at && item.contains(at)];
});
return {column: [edge, edge + main.clientWidth], menu: box(menu.getBoundingClientRect()), hit, width: innerWidth};
"""


@pytest.mark.parametrize("size", MENU_SCREENS, ids=[f"{w}x{h}" for w, h in MENU_SCREENS])
def test_the_card_menu_opens_within_the_pages_column(zvd, size):
    with virtual_screen(*size) as display:
        session = Session(APP, "RI Vidovo", env={"DISPLAY": display})
        try:
            seen = session.wait_for(OPEN_MENU)
            session.screenshot(f"card-menu-{size[0]}x{size[1]}")
            (left, right), (menu_left, menu_right) = seen["column"], seen["menu"]
            assert left <= menu_left and menu_right <= right, seen
            assert seen["hit"] and all(hit for _, hit in seen["hit"]), seen
        finally:
            session.close()
