"""A first start of the real window, then its Settings page.

The account is the sample one (tests/e2e/scenarios/sample-computers.json) and this computer is
signed in, so the window opens on the application, where a first start shows the welcome dialog.
RI Vidovo runs from a copy under the user's ~/.local/bin, an installed location, so "Open at login"
may write its autostart entry. The daemon ports need the private network namespace the e2e run is
started in (tests/CMakeLists.txt).
"""

import os
import shutil
import tempfile
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import APP, HANG_LIMIT, Session, needs_private_net
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net


@pytest.fixture(scope="module")
def app():
    home = tempfile.mkdtemp(prefix="vidovo-e2e-home-")
    installed = os.path.join(home, ".local", "bin")
    os.makedirs(installed)
    binary = os.path.join(installed, "ri-vidovo")
    shutil.copy2(APP, binary)
    with StandinDaemon(scenario=compose("sample-computers.json")):
        session = Session(binary, "RI Vidovo", env={"HOME": home}, first_run=True)
        try:
            yield session
        finally:
            session.close()
            shutil.rmtree(home, ignore_errors=True)


def click(app, test_id):
    app.wait_for("const b = document.querySelector(`[data-testid='${arguments[0]}']`);"
                 "return !!b && !b.disabled", test_id)
    app.driver.execute_script("document.querySelector(`[data-testid='${arguments[0]}']`).click()", test_id)


def wait_file(path, present, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    while os.path.exists(path) != present:
        assert time.monotonic() < end, f"{path} {'never appeared' if present else 'stayed'}"
        time.sleep(0.05)


def keys(app, *typed):
    """Key presses sent to whatever has the keyboard, as a person types."""
    ActionChains(app.driver).send_keys(*typed).perform()


WELCOME_SHOWN = ("const w = document.querySelector('[data-testid=welcome]');"
                 "return !!w && w.open && w.innerText.includes('Your computers')")
WELCOME_GONE = "const w = document.querySelector('[data-testid=welcome]'); return !w || !w.open"
FOCUSED = ("const e = document.activeElement;"
           "return e && e !== document.body ? e.tagName + ':' + e.textContent.trim() : null")


def assert_the_keyboard_is_on_the_page(app):
    """The page's heading has the keyboard, and Tab goes on to the page's first control."""
    app.wait_for("return document.activeElement === document.querySelector('main h1')")
    keys(app, Keys.TAB)
    reached = app.wait_for(FOCUSED)
    assert app.driver.execute_script(
        "const e = document.activeElement; return e.matches('button, a[href], input') && !!e.closest('.app')"), reached


def test_the_first_start_shows_the_welcome_once(app):
    app.wait_for(WELCOME_SHOWN)
    app.screenshot("welcome")
    # With the keyboard alone, as a first start is met: Escape closes it and the keyboard goes on.
    keys(app, Keys.ESCAPE)
    app.wait_for(WELCOME_GONE)
    assert app.driver.execute_script("return localStorage.getItem('zvstream.onboarded')") == "1"
    assert_the_keyboard_is_on_the_page(app)
    # A later load of the page does not open it again.
    app.reload()
    app.wait_for("return !!document.querySelector('.sidebar')")
    assert not app.driver.execute_script(
        "const w = document.querySelector('[data-testid=welcome]'); return !!w && w.open")


def test_the_welcome_asked_for_again_and_skipped_leaves_the_keyboard_on_the_page(app):
    app.reload("location.hash = '#/?welcome=1'")
    app.wait_for(WELCOME_SHOWN)
    # The dialog's body has the keyboard; "Skip for now" stands before it.
    app.wait_for("return document.querySelector('[data-testid=welcome] .modal-body') === document.activeElement")
    ActionChains(app.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    assert app.wait_for(FOCUSED) == "BUTTON:Skip for now"
    keys(app, Keys.ENTER)
    app.wait_for(WELCOME_GONE)
    assert_the_keyboard_is_on_the_page(app)


def test_settings_switch_the_theme(app):
    app.driver.execute_script("location.hash = '#/settings'")
    for theme in ("dark", "light"):
        click(app, f"settings-theme-{theme}")
        app.wait_for("return document.documentElement.getAttribute('data-theme') === arguments[0]", theme)
    app.screenshot("settings")


def test_the_theme_is_one_tab_stop_whose_arrow_keys_move_the_choice(app):
    app.driver.execute_script("location.hash = '#/settings'")
    group = "[role=radiogroup][aria-label=Theme]"
    app.wait_for("return !!document.querySelector(arguments[0])", group)
    app.driver.execute_script("document.querySelector(arguments[0] + ' [aria-checked=true]').focus()", group)
    assert app.wait_for(FOCUSED) == "BUTTON:Light"
    for key, theme in ((Keys.ARROW_RIGHT, "dark"), (Keys.ARROW_LEFT, "light"), (Keys.ARROW_LEFT, "system")):
        keys(app, key)
        app.wait_for("return localStorage.getItem('zvstream.theme') === arguments[0]", theme)
        assert app.wait_for(FOCUSED) == "BUTTON:" + theme.capitalize()
    # One Tab leaves the group, and one Shift+Tab comes back to its chosen option.
    keys(app, Keys.TAB)
    assert not app.driver.execute_script("return document.activeElement.closest(arguments[0]) !== null", group)
    ActionChains(app.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    assert app.wait_for(FOCUSED) == "BUTTON:System"
    keys(app, Keys.ARROW_LEFT)
    app.wait_for("return document.documentElement.getAttribute('data-theme') === 'dark'")


def test_settings_switch_open_at_login(app):
    entry = os.path.join(app.env["XDG_CONFIG_HOME"], "autostart", "dir.ud.idovez.desktop")
    assert not os.path.exists(entry)
    click(app, "settings-login-switch")
    app.wait_for("return document.querySelector('[data-testid=settings-login-switch]')"
                 ".getAttribute('aria-checked') === 'true'")
    wait_file(entry, True)
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    assert "--hidden" in text and os.path.join(app.env["HOME"], ".local", "bin", "ri-vidovo") in text
    click(app, "settings-login-switch")
    app.wait_for("return document.querySelector('[data-testid=settings-login-switch]')"
                 ".getAttribute('aria-checked') === 'false'")
    wait_file(entry, False)


def open_settings_anew(app):
    app.reload()
    app.driver.execute_script("location.hash = '#/settings'")


def login_switch_reads(app, state):
    app.wait_for("const s = document.querySelector('[data-testid=settings-login-switch]');"
                 "return !!s && !s.disabled && s.getAttribute('aria-checked') === arguments[0]", state)


def test_open_at_login_names_the_installed_path_after_an_upgrade(app):
    # An upgrade while RI Vidovo runs renames a new file over the running one; the kernel then
    # names the running file "<path> (deleted)".
    binary = os.path.join(app.env["HOME"], ".local", "bin", "ri-vidovo")
    entry = os.path.join(app.env["XDG_CONFIG_HOME"], "autostart", "dir.ud.idovez.desktop")
    shutil.copy2(APP, binary + ".new")
    os.replace(binary + ".new", binary)
    open_settings_anew(app)
    login_switch_reads(app, "false")
    click(app, "settings-login-switch")
    login_switch_reads(app, "true")
    wait_file(entry, True)
    with open(entry, encoding="utf-8") as f:
        assert f'\nExec="{binary}" --hidden\n' in f.read()
    # Read again from the file, the entry is this program's.
    open_settings_anew(app)
    login_switch_reads(app, "true")
    click(app, "settings-login-switch")
    login_switch_reads(app, "false")
    wait_file(entry, False)


def test_settings_show_the_licences_of_this_build(app):
    app.driver.execute_script("location.hash = '#/settings'")
    # The table and the texts are files the executable serves; an entry's text arrives when it opens.
    app.wait_for("return document.querySelectorAll('[data-testid=licence-toggle]').length > 10")
    for name, words in (("GLib", "GNU Lesser General Public"), ("react ", "MIT License")):
        app.driver.execute_script(
            "[...document.querySelectorAll('[data-testid=licence-toggle]')]"
            ".find(b => b.textContent.startsWith(arguments[0])).click()", name)
        app.wait_for(
            "const e = [...document.querySelectorAll('.licence-entry')]"
            ".find(li => li.querySelector('[data-testid=licence-toggle]').textContent.startsWith(arguments[0]));"
            "const t = e && e.querySelector('[data-testid=licence-text]');"
            "return !!t && t.textContent.includes(arguments[1])", name, words)
    app.driver.execute_script("document.querySelector('[data-testid=open-source]').scrollIntoView()")
    app.screenshot("settings-licences")
