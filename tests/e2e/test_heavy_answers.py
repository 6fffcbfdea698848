"""One computer whose daemon answers the page's poll of waiting requests with 8 MiB of empty
objects, beside one that answers as it should.

Such an answer costs little to send and a great deal to build (each "{}" of it becomes an object,
here and in the page), and the page polls every computer's waiting requests every few seconds. The
window refuses it before it is built and says so on the Approvals page, and the other computer's
card keeps up with its changes while the page stays free to run.

The account is the sample one (tests/e2e/scenarios/sample-computers.json) with a fourth computer,
"Office", online; "Mac mini" answers the heavy list. The daemon ports need the private network
namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import os
import time

import pytest

from conftest import APP, HANG_LIMIT, Session, descendants, needs_private_net, standin_tailscale
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

# "[{},{},...]": 8 MiB, the most any of the page's answers could be, and some 2.8 million values.
HEAVY = "[" + "{}," * ((8 * 1024 * 1024 - 4) // 3) + "{}]"

TICKS = os.sysconf("SC_CLK_TCK")


def web_process_cpu_s(session):
    """CPU seconds (user and system) used so far by the main threads of the window's web processes,
    where the page's scripts run: unlike the time the page stood still, it does not grow with the
    machine's load."""
    ticks = 0
    for pid in descendants(session.driver_proc.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/task/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / TICKS


def scenario(office_name):
    s = compose("sample-computers.json")
    s["devices"].append({"id": "office", "name": office_name, "os": "linux", "lan_address": "192.168.77.40"})
    s["rules"] = [
        {"peer": "home-mac", "method": "GET", "path": "/v1/approvals", "reply": {"text": HEAVY}},
        {"peer": "office", "method": "GET", "path": "/v1/approvals", "reply": {"json": {"approvals": []}}},
    ] + s["rules"]
    return s


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=scenario("Office")) as zvd:
        session = Session(APP, "RI Vidovo", prepare=standin_tailscale)
        try:
            yield zvd, session
        finally:
            session.close()


def wait_for_requests(zvd, since, count, limit=HANG_LIMIT, **match):
    """Waits until `count` requests matching `match` have arrived since `since`; each new request is
    a moment to count again."""
    deadline = time.monotonic() + limit
    while True:
        found = zvd.requests(since, **match)
        if len(found) >= count:
            return found
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"{len(found)} of {count} requests matching {match} arrived")
        entries = zvd.log("request", since)
        try:
            zvd.wait(kind="request", since=entries[-1]["seq"] if entries else since, timeout=min(remaining, 5.0))
        except TimeoutError:
            pass


def test_a_heavy_answer_is_refused_and_the_other_computers_card_keeps_updating(world):
    zvd, app = world
    app.driver.execute_script("location.hash = '#/'")
    app.wait_for("const c = document.getElementById('computer-acct.office');"
                 " return !!c && c.innerText.includes('Office')")
    since = zvd.clear()
    started, cpu_before = time.monotonic(), web_process_cpu_s(app)

    # The other computer changes its name; its card follows within the page's poll of the list.
    zvd.set_scenario(scenario("Office upstairs"))
    app.wait_for("const c = document.getElementById('computer-acct.office');"
                 "return !!c && c.innerText.includes('Office upstairs')")
    # Meanwhile the heavy computer was polled for its waiting requests again and again.
    wait_for_requests(zvd, since, 3, peer="home-mac", path="/v1/approvals")
    # Building the heavy answer took the page seconds of work at every poll, during which it stood
    # still; refused, it costs the page little.
    share = (web_process_cpu_s(app) - cpu_before) / (time.monotonic() - started)
    assert share < 0.4, f"the page was busy {share:.0%} of the time"

    # The Approvals page says which computer's answer was not read, and why.
    app.driver.execute_script("location.hash = '#/approvals'")
    app.wait_for("return document.body.innerText.includes(arguments[0])",
                 "zvd's answer was not read: the answer holds more than 250000 values")
    strip = app.driver.execute_script("return document.querySelector('.note-strip').innerText")
    assert "Mac mini" in strip, strip
    assert "Office" not in strip, strip
