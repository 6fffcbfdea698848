"""The approver key in a desktop keyring that is locked, from the real window: the keyring asks
for its password through its own prompt (GNOME's gcr-prompter, on the test's screen), the person
first cancels it and then unlocks the keyring after "Try again".

The window runs under keyring-run --locked --prompter, so its keyring is a gnome-keyring of its own
whose login keyring is locked; this computer's daemon is the stand-in, on the
daemon port of the private network namespace the e2e run is started in. Both the window and the prompter are read
and answered through the desktop's accessibility bus (AT-SPI), as assistive technology would.
"""

import os
import time

import pytest

from conftest import APP, Session, World, needs_private_net
from native_dialogs import Dialog, accessibility_bus_address, windows_of
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

HERE = os.path.dirname(os.path.abspath(__file__))
KEYRING_RUN = os.path.join(HERE, "..", "standins", "keyring-run")
PROMPTER = "gcr-prompter"  # how GNOME's prompter names itself on the accessibility bus

CANCELLED = ("Could not open the key: The desktop keyring stayed locked: its unlock prompt was cancelled (or could "
             "not be shown). Unlock it when it asks, or in your keyring's app, then try again.")


@pytest.fixture(scope="module")
def world():
    def prepare(env):
        # keyring-run gives the window and the prompter a session bus of their own; both are still
        # read on this session's accessibility bus.
        env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address()

    with StandinDaemon():
        session = Session(APP, "RI Vidovo", prepare=prepare,
                          driver=lambda port: [KEYRING_RUN, "--locked", "--prompter", "WebKitWebDriver",
                                               f"--port={port}"])
        try:
            yield World(session, session.root)
        finally:
            for window in windows_of(PROMPTER):
                Dialog(window).press("Cancel")
            session.close()


def keyring_prompt(limit=30.0):
    """The keyring's unlock prompt, once it is on the screen."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        window = next(iter(windows_of(PROMPTER)), None)
        if window is not None:
            return Dialog(window)
        time.sleep(0.1)
    raise AssertionError("the keyring did not ask to be unlocked")


def test_a_cancelled_unlock_reads_as_cancelled_and_can_be_tried_again(world):
    app = world.app
    app.driver.execute_script("location.hash = '#/settings'")
    world.wait_test_id("settings-approver-toggle")
    world.by_test_id("settings-approver-toggle").click()

    # The first key is made and kept in the keyring, which asks to be unlocked for it.
    prompt = keyring_prompt()
    app.screenshot("keyring-prompt")
    # While the person has the prompt in front of them, the keyring counts as usable: it answered.
    assert app.invoke("keychain_status") == ["ok", True]
    prompt.press("Cancel")

    world.wait_test_id("settings-key-error")
    shown = world.by_test_id("settings-key-error").text
    assert CANCELLED in shown
    assert "/org/freedesktop" not in shown

    world.by_test_id("settings-key-retry").click()
    prompt = keyring_prompt()
    prompt.type_password("vidovo")  # the keyring's password, as keyring-run made it
    prompt.press("Unlock")
    world.wait_test_id("settings-command")
    status, identity = app.invoke("approver_info")
    assert status == "ok", identity
    assert identity["pubkey"] in world.by_test_id("settings-command").text
    world.wait_test_id("settings-key-error", present=False)
