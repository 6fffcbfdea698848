"""The approver key in a desktop keyring that must ask the person, from the real window: the
keyring asks through its own prompt (GNOME's gcr-prompter, on the test's screen). Locked, the person
first cancels its prompt and then unlocks it when the approver key is opened again; without a
default keyring, the person chooses the password of a new one.

The window runs under keyring-run --prompter, so its keyring is a gnome-keyring of its own (with
--locked its login keyring is locked; with --no-login-keyring it has none); this computer's daemon
is the stand-in, on the daemon port of the private network namespace the e2e run is started in.
Both the window and the prompter are read and answered through the desktop's accessibility bus
(AT-SPI), as assistive technology would.
"""

import contextlib
import os
import time

import pytest

from conftest import APP, HANG_LIMIT, Session, World, accessibility_bus_address, needs_private_net
from native_dialogs import Dialog, windows_of
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

HERE = os.path.dirname(os.path.abspath(__file__))
KEYRING_RUN = os.path.join(HERE, "..", "standins", "keyring-run")
PROMPTER = "gcr-prompter"  # how GNOME's prompter names itself on the accessibility bus

CANCELLED = ("Could not open the key: Couldn't access platform secure storage: the unlock prompt was dismissed. "
             "The desktop keyring did not answer (is it locked?).")


@pytest.fixture(scope="module")
def zvd():
    with StandinDaemon() as daemon:
        yield daemon


@contextlib.contextmanager
def window_with_keyring(*keyring):
    """The window under keyring-run with the options `keyring` and GNOME's prompter."""
    def prepare(env):
        # keyring-run gives the window and the prompter a session bus of their own; both are still
        # read on this session's accessibility bus.
        env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address()

    session = Session(APP, "RI Vidovo", prepare=prepare,
                      driver=lambda port: [KEYRING_RUN, *keyring, "--prompter", "WebKitWebDriver", f"--port={port}"])
    try:
        yield World(session, session.root)
    finally:
        for window in windows_of(PROMPTER):
            Dialog(window).press("Cancel")
        session.close()


@pytest.fixture(scope="module")
def world(zvd):
    with window_with_keyring("--locked") as w:
        yield w


def open_approver_key(world):
    world.app.driver.execute_script("location.hash = '#/settings'")
    world.wait_test_id("settings-approver-toggle")
    world.by_test_id("settings-approver-toggle").click()


def assert_key_shown(world):
    world.wait_test_id("settings-command")
    status, identity = world.app.invoke("approver_info")
    assert status == "ok", identity
    assert identity["pubkey"] in world.by_test_id("settings-command").text
    world.wait_test_id("settings-key-error", present=False)


def keyring_prompt(limit=HANG_LIMIT):
    """The keyring's prompt, once it is on the screen (its prompter is started on demand, which a
    loaded machine may take long to do)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        window = next(iter(windows_of(PROMPTER)), None)
        if window is not None:
            return Dialog(window)
        time.sleep(0.1)
    raise AssertionError("the keyring did not ask the person")


def test_a_cancelled_unlock_reads_as_dismissed_and_the_key_opens_later(world):
    app = world.app
    open_approver_key(world)

    # The first key is made and kept in the keyring, which asks to be unlocked for it.
    prompt = keyring_prompt()
    app.screenshot("keyring-prompt")
    # While the person has the prompt in front of them, the keyring counts as usable: it answered.
    assert app.invoke("keychain_status") == ["ok", True]
    prompt.press("Cancel")

    world.wait_test_id("settings-key-error")
    assert world.by_test_id("settings-key-error").text == CANCELLED
    # The key's block shows that text and nothing of its own beside it.
    assert app.driver.execute_script("return arguments[0].closest('.settings-block').querySelectorAll('button').length",
                                     world.by_test_id("settings-key-error")) == 0

    # Opened again, the key is read again, and the keyring asks again.
    world.by_test_id("settings-approver-toggle").click()
    world.wait_test_id("settings-key-error", present=False)
    world.by_test_id("settings-approver-toggle").click()
    prompt = keyring_prompt()
    prompt.type_password("vidovo")  # the keyring's password, as keyring-run made it
    prompt.press("Unlock")
    assert_key_shown(world)


def test_a_session_without_a_default_keyring_makes_one_for_the_key(zvd):
    # A keyring that holds no login keyring (a session that never made one): the keyring asks the
    # person for the password of a new default keyring, and the key is kept there.
    with window_with_keyring("--no-login-keyring") as world:
        open_approver_key(world)
        prompt = keyring_prompt()
        assert "Choose password for new keyring" in prompt.labels, prompt.labels
        prompt.type_password("new-keyring")
        prompt.type_password("new-keyring", field=1)  # its confirmation
        prompt.press("Continue")
        assert_key_shown(world)
