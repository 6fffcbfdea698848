"""The demo (scripts/demo.sh) as a newcomer meets it, with the stand-ins set up and started by the
demo script itself: only the window is started through WebKitWebDriver, from the demo's own copy of
the application (the one with the stand-in viewer beside it).

A stream to the Mac mini opens from its card, pairing on the way as the viewer has never met it; the
stand-in viewer shows its window, takes a change of quality, and goes when the stream is stopped.
The home dialog makes a join code.
"""

import os
import shutil
import subprocess
import tempfile
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import BUILD, Session, World, needs_private_net
from standin_daemon import find_binary

pytestmark = needs_private_net

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh")
MAC = "acct.home-mac"


@pytest.fixture(scope="module")
def demo():
    root = tempfile.mkdtemp(prefix="vidovo-e2e-demo-")
    folder = os.path.join(root, "demo")
    subprocess.run(["bash", DEMO, "--set-up", folder, os.path.join(BUILD, "src", "ri-vidovo"), find_binary()],
                   check=True)
    session = Session(os.path.join(folder, "app", "ri-vidovo"), "RI Vidovo",
                      driver=lambda port: ["bash", DEMO, "--inside-namespace", folder, "--",
                                           "WebKitWebDriver", f"--port={port}"])
    try:
        yield World(session, folder)
    finally:
        session.close()
        shutil.rmtree(root, ignore_errors=True)


def test_streams_the_mac_in_the_stand_in_viewer_window_and_stops(demo):
    app = demo.app
    app.wait_for("const c = document.getElementById(arguments[0]);"
                 " const b = c && c.querySelector(\"[data-testid='card-stream']\"); return b && !b.disabled"
                 " && b.getAttribute('aria-disabled') !== 'true'",
                 f"computer-{MAC}", limit=20)
    demo.by_test_id("card-stream", app.driver.find_element(By.ID, f"computer-{MAC}")).click()

    demo.wait_test_id("stream-live-bar", limit=30)
    assert demo.wait_line("viewer.log", lambda l: l.startswith("window ")) == \
        "window shown Mac mini — stand-in stream viewer"
    pid = int(next(l for l in demo.lines("viewer.log") if l.startswith("pid "))[4:])
    app.screenshot("demo-streaming")

    # A new quality reaches the viewer, and the viewer's answer reaches the controls.
    demo.wait_test_id("stream-quality")
    demo.by_test_id("stream-quality").find_element(By.XPATH, ".//button[normalize-space()='1440p']").click()
    demo.wait_line("viewer.log", lambda l: l.startswith("recv ") and '"set_quality"' in l and "2560" in l)
    app.wait_for("const c = document.querySelector(\"[data-testid='stream-chip']\");"
                 " return c && c.textContent.includes('1440p')")

    demo.by_test_id("live-bar-stop").click()
    demo.wait_line("viewer.log", lambda l: l == 'recv {"cmd":"disconnect"}')
    demo.wait_test_id("stream-live-bar", present=False)
    demo.wait_test_id("card-stream")
    # The window went with the viewer: its process has ended and been reaped.
    end = time.monotonic() + 10
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}"), "the stand-in viewer still runs after the stream stopped"


def test_the_home_dialog_makes_a_join_code(demo):
    app = demo.app
    app.driver.find_element(By.XPATH, "//button[normalize-space()='Add computer']").click()
    demo.wait_test_id("join-code-make")
    demo.by_test_id("join-code-make").click()
    app.wait_for("const c = document.querySelector(\"[data-testid='join-code']\"); return c && c.textContent")
    assert demo.by_test_id("join-code").text == "zvj3.sample-home-Qx7Lr9TfYw3HsK2m"
    assert not app.driver.find_elements(By.CSS_SELECTOR, "[role='dialog'] [role='alert']")
