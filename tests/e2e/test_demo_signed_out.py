"""The demo started with --signed-out (conftest.demo_world), as a newcomer meets it: signing in with
an address of their own, with the keyboard, makes the stand-ins answer for that address and for a
computer that has joined the sample home as a member, and the window keeps that after a reload.
"""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import demo_world, needs_private_net

pytestmark = needs_private_net

EMAIL = "you@example.com"


@pytest.fixture(scope="module")
def demo():
    with demo_world("--signed-out") as world:
        yield world


def test_signing_in_makes_the_demo_answer_for_that_address(demo):
    app = demo.app
    app.wait_for("return document.activeElement && document.activeElement.id === 'signin-email'")
    app.driver.switch_to.active_element.send_keys("  You@Example.com" + Keys.ENTER)
    app.wait_for("return !!document.getElementById('signin-code')")
    app.driver.find_element(By.ID, "signin-code").send_keys("123456")
    app.wait_for("return !!document.getElementById('computer-acct.home-mac')")
    assert f"args\taccount\tsignin\t--email={EMAIL}\t--json" in demo.lines("zv.log")

    # Add computer opens as on a computer that joined the home: the home's owner makes join codes.
    app.driver.find_element(By.XPATH, "//button[normalize-space()='Add computer']").click()
    app.wait_for("const t = document.querySelector(\"[data-testid='home-tab-join']\");"
                 " return t && t.getAttribute('aria-selected') === 'true'")
    demo.wait_text("Workstation is in your home.")
    app.screenshot("demo-signed-in-home")
    demo.by_test_id("home-done").click()

    # The daemon remembers: a new page load opens on the computers, not on the sign-in screen, and
    # this computer's daemon says whom it is signed in as.
    app.reload()
    app.wait_for("return !!document.getElementById('computer-acct.home-mac')")
    assert not app.driver.execute_script("return !!document.getElementById('signin-email')")
    app.driver.execute_script("location.hash = '#/settings'")
    demo.wait_text(EMAIL)
    row = app.driver.execute_script(
        "return [...document.querySelectorAll('.settings-row')].find((r) => r.innerText.startsWith('Signed in as'))"
        ".querySelector('b').textContent")
    assert row == EMAIL
