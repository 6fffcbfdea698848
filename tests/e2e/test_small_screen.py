"""The real window on a screen smaller than its usual minimum.

The window runs on an 800×600 screen of its own (an Xvfb started by the module), signed in to the
sample account, as on a first start. It must open within the screen's work area, its minimum giving
way, and the welcome's buttons, then Add computer and Settings, must all be reachable. The daemon
ports need the private network namespace the e2e run is started in (tests/CMakeLists.txt).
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
def app(small_screen):
    with StandinDaemon(scenario=compose("sample-computers.json")):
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
                 "return !!w && w.open && w.innerText.includes('Your computers')", limit=20)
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

    app.wait_for("return [...document.querySelectorAll('main button')].some((b) => b.textContent.includes('Add computer'))",
                 limit=20)
    add = app.driver.execute_script(
        "const b = [...document.querySelectorAll('main button')].find((b) => b.textContent.includes('Add computer'));"
        " b.setAttribute('data-probe', 'add'); return true;")
    assert add and reachable(app, "[data-probe='add']") == "ok"
    assert reachable(app, "a[href='#/settings']") == "ok"
    app.screenshot("small-screen-computers")
