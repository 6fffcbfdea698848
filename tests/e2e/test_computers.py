"""The real window against stand-ins of the daemon, the connect service, `zv` and `tailscale`.

The account has three computers (tests/e2e/scenarios/sample-computers.json): this one
("Workstation", at work), an online "Mac mini" on the home network, and "Den PC", asleep at
home, whose network address an earlier run learned while it was awake. The daemon first says this computer is
in no account, so the window opens on the sign-in screen; the stand-in `zv` plays the e-mail code.

The tests run in order on one window, as a person would go: sign in, look at the computers, open
one, wake the sleeping one. The daemon ports need the private network namespace the e2e run is
started in (tests/CMakeLists.txt).
"""

import base64
import json
import os
import shutil

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import APP, HANG_LIMIT, Session, needs_private_net, standin_tailscale

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

EMAIL = "sam@example.org"
GOOD_CODE = "123456"
DEN_MAC = "d8:bb:c1:77:00:30"
CARDS = {"acct.workstation": "this", "acct.home-mac": "online", "acct.den-pc": "offline"}


class World:
    """The stand-ins around the window and what they logged."""

    def __init__(self, zvd, session):
        self.zvd = zvd
        self.app = session
        self.zv_log = os.path.join(session.root, "zv.log")

    def zv_lines(self):
        try:
            with open(self.zv_log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def element(self, element_id):
        # Card ids hold dots, which a CSS selector would read as classes.
        return self.app.driver.execute_script("return document.getElementById(arguments[0])", element_id)

    def card(self, device_id):
        return self.element(f"computer-{device_id}")

    def wait_text(self, text, limit=HANG_LIMIT):
        try:
            self.app.wait_for("return document.body.innerText.includes(arguments[0])", text, limit=limit)
        except AssertionError:
            shown = self.app.driver.execute_script("return document.body.innerText")
            raise AssertionError(f"{text!r} never appeared; the window shows:\n{shown}") from None


def _prepare(env):
    """The stand-in `zv` where the application looks for it in a user's home, and the stand-in
    `tailscale` on PATH with a running tailnet that holds this computer only."""
    home_bin = os.path.join(env["HOME"], ".local", "bin")
    os.makedirs(home_bin)
    shutil.copy(os.path.join(STANDINS, "zv"), os.path.join(home_bin, "zv"))
    standin_tailscale(env)
    env["ZV_STANDIN_LOG"] = os.path.join(os.path.dirname(env["HOME"]), "zv.log")
    env["ZV_STANDIN_SIGNIN"] = "code"
    env["ZV_JOIN_CODE"] = "must-not-reach-zv"


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=compose("sample-computers.json", "signed-out.json")) as zvd:
        session = Session(APP, "RI Vidovo", prepare=_prepare)
        try:
            # What an earlier run learned while Den PC was awake: the MAC cache of the page's storage.
            session.driver.execute_script(
                "localStorage.setItem('zvstream.macs', arguments[0])",
                json.dumps({"acct.den-pc": [{"ip": "192.168.77.30", "mac": DEN_MAC}]}))
            yield World(zvd, session)
        finally:
            session.close()


def keys(app, *typed):
    """Key presses sent to whatever has the keyboard, as a person types: no element is picked."""
    ActionChains(app.driver).send_keys(*typed).perform()


def focused_id(app):
    return app.driver.execute_script("return document.activeElement && document.activeElement.id")


def test_signs_in_with_the_emailed_code(world):
    # With the keyboard alone: the address, Tab to "Send code" and Enter; then each code is typed
    # straight away, into the field that has the keyboard.
    app = world.app
    app.wait_for("return document.activeElement === document.getElementById('signin-email')")
    keys(app, EMAIL, Keys.TAB)
    assert focused_id(app) == "signin-send"
    keys(app, Keys.ENTER)
    app.wait_for("return !!document.getElementById('signin-code')")
    assert f"If {EMAIL} has an ZV account, we sent it a 6-digit code." in app.driver.page_source
    app.wait_for("return document.activeElement === document.getElementById('signin-code')")

    lines = world.zv_lines()
    assert f"args\taccount\tsignin\t--email={EMAIL}\t--json" in lines
    assert "join_code unset" in lines and "join_code set" not in lines

    # A wrong code is refused by the tool and the screen says how many tries remain.
    keys(app, "111111")
    world.wait_text("That code is not right. Check it and try again. 2 tries left.")
    assert "stdin 111111" in world.zv_lines()
    app.wait_for("return document.activeElement === document.getElementById('signin-code')")

    # From here on the daemon knows this computer as signed in; the screen no longer polls it, so
    # only the tool's "signed_in" can take the window on.
    world.zvd.set_scenario(compose("sample-computers.json"))
    keys(app, GOOD_CODE)
    app.wait_for("return !!document.getElementById('computer-acct.home-mac')")
    assert "stdin 123456" in world.zv_lines()
    assert not app.driver.execute_script("return !!document.getElementById('signin-code')")


def test_cards_show_each_computer_in_its_state(world):
    app = world.app
    app.wait_for(
        "return arguments[0].every(([id, state]) => { const c = document.getElementById('computer-' + id);"
        " return c && c.dataset.state === state; })", list(CARDS.items()))
    # The probes have answered: the Mac's system comes from its daemon, through the dial route.
    world.wait_text("macOS 14.5")
    shown = app.driver.execute_script(
        "return [...document.querySelectorAll('article.card')].map((c) => [c.id, c.dataset.state])")
    assert dict(shown) == {f"computer-{k}": v for k, v in CARDS.items()}

    mac = world.card("acct.home-mac")
    assert "Online" in mac.text and "macOS 14.5" in mac.text
    den = world.card("acct.den-pc")
    assert "Offline" in den.text and "Not seen recently" in den.text
    wake = den.find_element(By.CSS_SELECTOR, "button.wake")
    hint = app.driver.execute_script(
        "return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent", wake)
    assert wake.is_enabled() and hint == "Wake Den PC"
    assert "You're using this computer" in world.card("acct.workstation").text
    assert "2 of 3 online" in app.driver.find_element(By.CSS_SELECTOR, ".page").text

    probes = world.zvd.requests(path="/v1/info")
    assert {(r["role"], r["peer"], r["via"]) for r in probes} >= {
        ("local", None, "direct"), ("peer", "home-mac", "dial"), ("peer", "den-pc", "dial")}
    app.screenshot("computers")


# Where each visible part of the sidebar lies, and how wide the texts that only the wide layout shows are.
SIDEBAR_GEOMETRY = """
const aside = document.querySelector('aside.sidebar');
const box = aside.getBoundingClientRect();
const spill = [...aside.querySelectorAll('*')].map((e) => [e, e.getBoundingClientRect()])
  .filter(([, r]) => r.width > 1 && r.height > 1 && (r.left < box.left - 0.5 || r.right > box.right + 0.5))
  .map(([e]) => e.className.baseVal ?? e.className);
const labels = [...aside.querySelectorAll('.label, .brand-word')]
  .map((e) => [e.textContent, e.getBoundingClientRect().width]);
return {width: innerWidth, sidebar: box.width, spill, labels,
        status: aside.querySelector('.reach').textContent};
"""


def test_the_narrow_window_shows_the_sidebar_as_icons_with_nothing_spilling_out(world):
    app = world.app
    size = app.driver.get_window_size()
    try:
        app.driver.set_window_size(960, 800)
        app.wait_for("return innerWidth < 1080 && document.querySelector('aside.sidebar').offsetWidth < 100")
        narrow = app.driver.execute_script(SIDEBAR_GEOMETRY)
        app.screenshot("sidebar-960")
        assert narrow["spill"] == [], narrow
        assert all(width <= 1 for _, width in narrow["labels"]), narrow["labels"]
        # Hidden from the eye only: the status line still reads out in full.
        assert narrow["status"] == "2 of 3 computers online"
    finally:
        app.driver.set_window_size(max(size["width"], 1200), size["height"])
    app.wait_for("return innerWidth >= 1080")
    wide = app.driver.execute_script(SIDEBAR_GEOMETRY)
    assert wide["spill"] == [] and all(width > 1 for _, width in wide["labels"]), wide


def test_opens_a_computers_page(world):
    app = world.app
    world.card("acct.home-mac").find_element(By.CSS_SELECTOR, "a.card-name").click()
    app.wait_for("return location.hash === '#/computers/acct.home-mac'")
    app.wait_for("return !!document.getElementById('connection-head')")
    page = app.driver.find_element(By.CSS_SELECTOR, ".page").text
    assert "Mac mini" in page and "macOS 14.5" in page
    assert not app.driver.execute_script("return !!document.querySelector('article.card')")
    app.screenshot("computer-page")

    app.driver.find_element(By.CSS_SELECTOR, "a[aria-label='Back to Computers']").click()
    app.wait_for("return !!document.getElementById('computer-acct.den-pc')")


def test_the_keyboard_moves_in_a_cards_menu_and_comes_back_to_its_opener(world):
    app = world.app
    driver = app.driver
    focused = lambda: driver.execute_script(
        "const a = document.activeElement; return a ? (a.getAttribute('aria-label') || a.textContent.trim()) : null")
    scrolled = lambda: driver.execute_script("return document.querySelector('main').scrollTop")
    more = world.card("acct.home-mac").find_element(By.CSS_SELECTOR, "button[aria-label='More']")
    driver.execute_script("arguments[0].focus()", more)
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    app.wait_for("return document.activeElement && document.activeElement.getAttribute('role') === 'menuitem'")
    items = driver.execute_script(
        "return [...document.activeElement.closest('[role=menu]').querySelectorAll('[role=menuitem]')]"
        ".map((i) => i.textContent.trim())")
    assert focused() == items[0] and len(items) >= 2, items
    top = scrolled()
    for key, at in ((Keys.ARROW_DOWN, 1), (Keys.ARROW_UP, 0), (Keys.ARROW_UP, len(items) - 1), (Keys.ARROW_DOWN, 0)):
        driver.switch_to.active_element.send_keys(key)
        assert focused() == items[at], (key, focused())
    assert scrolled() == top, "the arrow keys scrolled the page"
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    app.wait_for("return !document.querySelector('[role=menu]')")
    assert focused() == "More"

    # A dialog closed with Escape gives the keyboard back to the button that opened it.
    clipboard = world.card("acct.home-mac").find_element(By.XPATH, ".//button[normalize-space()='Clipboard']")
    driver.execute_script("arguments[0].focus()", clipboard)
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    app.wait_for("return [...document.querySelectorAll('dialog')].some((d) => d.open)")
    app.wait_for("const d = [...document.querySelectorAll('dialog')].find((d) => d.open);"
                 " return d && d.contains(document.activeElement)")
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    app.wait_for("return ![...document.querySelectorAll('dialog')].some((d) => d.open)")
    app.wait_for("return document.activeElement === arguments[0]", clipboard)


def test_wakes_the_sleeping_computer_through_an_awake_one(world):
    since = world.zvd.clear()
    world.card("acct.den-pc").find_element(By.CSS_SELECTOR, "button.wake").click()
    world.wait_text("Asked Mac mini to wake Den PC.")
    # Only the Mac shares Den PC's home network, so it sends the wake packet; the request names the
    # MAC and goes to the Mac through the dial route.
    wakes = world.zvd.requests(since, path="/v1/wake")
    assert len(wakes) == 1
    wake = wakes[0]
    assert (wake["method"], wake["role"], wake["peer"], wake["via"]) == ("POST", "peer", "home-mac", "dial")
    assert json.loads(base64.b64decode(wake["body_b64"])) == {"mac": DEN_MAC}
