"""An approval decided from the Approvals page of the real window, signed with this computer's
approver key and checked by the daemon that holds the request.

The account is seen through Tailscale: this computer ("workstation", 100.101.102.103) and "den"
(100.101.102.104), whose daemon (the stand-in) holds one request waiting for its owner. The
connect service does not answer, so the window reaches den's daemon on its tailnet address and
signs the decision itself (version 2). The window runs under keyring-run, so its approver key lives
in a gnome-keyring of its own; the key's public half is registered with den's daemon, which
verifies the signature against its approvers. The person confirms through the native dialog
(answered over the accessibility bus) and then through polkit (the `pkcheck` stand-in). Then den is
flooded with 10,000 requests, and the genuine one at the end of its list is found and denied. A
request asked again when its time runs out shows its new time left at once, its bar filled as much.

The daemon ports need the private network namespace the e2e run is started in
(tests/CMakeLists.txt).
"""

import base64
import json
import os
import shutil
import time

import pytest

from conftest import APP, Session, World, accessibility_bus_address, needs_private_net
from native_dialogs import cancel_all, wait_for_dialogs
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
KEYRING_RUN = os.path.join(STANDINS, "keyring-run")

SELF_IP = "100.101.102.103"
DEN_IP = "100.101.102.104"
REQUEST = {"id": "req-7", "caller": "ci-bot", "scope": "run", "endpoint": "/v1/run",
           "summary": "run the test suite", "requester_kind": "connect", "requester_device": "laptop-7"}


def _tailnet():
    return {"status": {"json": {
        "BackendState": "Running",
        "Self": {"HostName": "workstation", "DNSName": "workstation.tail.ts.net.", "OS": "linux",
                 "Online": True, "TailscaleIPs": [SELF_IP]},
        "Peer": {"nodekey:den": {"HostName": "den", "DNSName": "den.tail.ts.net.", "OS": "linux", "Online": True,
                                 "CurAddr": "192.168.77.20:41641", "TailscaleIPs": [DEN_IP]}}}}}


def _scenario(approvers):
    return {"approvals": {"lists": {"den": [REQUEST]}, "approvers": approvers}}


@pytest.fixture(scope="module")
def world():
    listen = [("local", "127.0.0.1:7313"), ("local", f"{SELF_IP}:7313"), ("den", f"{DEN_IP}:7313")]
    with StandinDaemon(listen=listen, scenario=_scenario([])) as zvd:
        tools = None

        def prepare(env):
            nonlocal tools
            tools = os.path.join(os.path.dirname(env["HOME"]), "tools")
            os.makedirs(tools)
            for program in ("tailscale", "pkcheck"):
                shutil.copy(os.path.join(STANDINS, program), os.path.join(tools, program))
            with open(os.path.join(tools, "tailscale.json"), "w", encoding="utf-8") as f:
                json.dump(_tailnet(), f)
            env["PATH"] = tools + os.pathsep + env.get("PATH", "")
            env["ZV_STANDIN_TAILSCALE_SCENARIO"] = os.path.join(tools, "tailscale.json")
            env["PKCHECK_STANDIN_LOG"] = os.path.join(tools, "pkcheck.log")
            env["PKCHECK_STANDIN_SCENARIO"] = "allow"
            # keyring-run gives the window a session bus of its own; the dialogs are still read
            # on this session's accessibility bus.
            env["AT_SPI_BUS_ADDRESS"] = accessibility_bus_address()

        session = Session(APP, "RI Vidovo", prepare=prepare,
                          driver=lambda port: [KEYRING_RUN, "WebKitWebDriver", f"--port={port}"])
        try:
            w = World(session, tools)
            w.zvd = zvd
            yield w
        finally:
            cancel_all()
            session.close()


def test_approval_is_confirmed_signed_and_accepted(world):
    app, zvd = world.app, world.zvd
    # The window's approver key, made in its keyring on first use, registered with den's daemon.
    status, identity = app.invoke("approver_info")
    assert status == "ok", identity
    assert len(base64.b64decode(identity["pubkey"])) == 32
    zvd.set_scenario(_scenario([identity["pubkey"]]))
    since = zvd.clear()

    app.driver.execute_script("location.hash = '#/approvals'")
    world.wait_test_id("approval-card")
    card = world.by_test_id("approval-card")
    assert "ci-bot asks den to" in card.text and "Run a command" in card.text
    assert world.by_test_id("approval-command").text == "$ run the test suite"
    world.by_test_id("approval-approve").click()

    [dialog] = wait_for_dialogs(1)
    app.screenshot("approval-confirm")
    assert dialog.labels[0] == "Allow ci-bot to run commands on den?", dialog.labels
    assert dialog.labels[1] == "Run the test suite\n\nRequest: /v1/run\n\nOnly this request is allowed."
    # Until the person answers, nothing reaches the daemon and polkit is not asked.
    assert zvd.log("approval", since) == []
    assert world.lines("pkcheck.log") == []
    dialog.press("Allow")

    [entry] = zvd.wait(kind="approval", since=since)
    assert {k: entry.get(k) for k in ("peer", "id", "decision", "remember", "version", "verdict", "approver")} == {
        "peer": "den", "id": "req-7", "decision": "approve", "remember": False, "version": 2,
        "verdict": "accepted", "approver": 0}
    # The owner was asked through polkit, for the approve action, with a prompt allowed.
    args = world.wait_line("pkcheck.log", lambda line: line.startswith("args\t")).split("\t")
    assert args[1:3] == ["--action-id", "dir.ud.idovez.approve"] and args[5] == "--allow-user-interaction"

    # The page says so: the request leaves the waiting list for the decisions taken today.
    app.wait_for("return document.body.innerText.includes('Approved on den.')")
    world.wait_test_id("approvals-empty")
    assert "Approved" in world.by_test_id("approval-decided").text


FLOOD = 10_000


def _iso(offset_s):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset_s))


def test_a_request_behind_a_flood_of_them_is_found_and_decided(world):
    app, zvd = world.app, world.zvd
    status, identity = app.invoke("approver_info")
    assert status == "ok", identity
    # A requester floods den with requests (some 2 MB of them); the genuine one waits behind them all.
    asked, expires = _iso(-60), _iso(600)
    flood = [{"id": f"flood-{i}", "caller": "flood", "scope": "run", "endpoint": "/v1/run", "summary": f"echo {i}",
              "requester_kind": "connect", "requester_device": "laptop-9", "created_at": asked, "expires_at": expires}
             for i in range(FLOOD - 1)]
    genuine = dict(REQUEST, id="req-genuine", summary="back up the photos", created_at=asked, expires_at=expires)
    zvd.set_scenario({"approvals": {"lists": {"den": flood + [genuine]}, "approvers": [identity["pubkey"]]}})
    since = zvd.clear()

    app.driver.execute_script("location.hash = '#/approvals'")
    app.wait_for("return document.querySelector('.page-header p')?.textContent"
                 " === '10000 waiting. Requests stay here until you decide.'")
    shown = lambda: app.driver.execute_script(  # noqa: E731
        "return document.querySelectorAll('[data-testid=approval-item]').length")
    assert shown() == 50

    # "Show more" doubles what is shown: a handful of presses reach the end of the list.
    presses = 0
    find_genuine = ("return [...document.querySelectorAll('[data-testid=approval-item]')]"
                    ".find((b) => b.textContent.includes('back up the photos')) ?? null")
    while app.driver.execute_script(find_genuine) is None:
        before = shown()
        world.by_test_id("approvals-show-more").click()
        presses += 1
        app.wait_for("return document.querySelectorAll('[data-testid=approval-item]').length > arguments[0]",
                     before)
    assert presses == 8 and shown() == FLOOD
    app.screenshot("approvals-flood")

    app.driver.execute_script(find_genuine).click()
    app.wait_for("return document.querySelector('[data-testid=approval-command]')?.textContent"
                 " === '$ back up the photos'")
    # Beside the end of a list that long, the card is still in view, buttons and all.
    assert app.driver.execute_script(
        "const r = document.querySelector('[data-testid=approval-card]').getBoundingClientRect();"
        " const d = document.querySelector('[data-testid=approval-deny]').getBoundingClientRect();"
        " return r.top >= 0 && d.bottom <= innerHeight && d.height > 0;"), "the card is out of view"
    world.by_test_id("approval-deny").click()
    [entry] = zvd.wait(kind="approval", since=since)
    assert {k: entry.get(k) for k in ("peer", "id", "decision", "verdict")} == {
        "peer": "den", "id": "req-genuine", "decision": "deny", "verdict": "accepted"}
    app.wait_for("return document.body.innerText.includes('Denied on den.')")
    app.wait_for("return document.querySelector('.page-header p')?.textContent"
                 " === '9999 waiting. Requests stay here until you decide.'")


# Once the card's count of seconds left goes up (its computer asked again), notes at that change,
# before anything more is drawn: the part of the bar filled, and the part of the time the count says
# is left.
WATCH_ASKED_AGAIN = """
const card = document.querySelector('[data-testid=approval-card]');
const bar = card.querySelector('.approval-bar');
const left = () => Number(/in ([0-9]+) s/.exec(card.querySelector('[data-testid=approval-countdown]').textContent)[1]);
let before = left();
window.__again = null;
new MutationObserver(() => {
  const now = left();
  if (window.__again === null && now > before)
    window.__again = {left: now, whole: Number(bar.getAttribute('aria-valuemax')),
                      filled: bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width};
  before = now;
}).observe(card, {subtree: true, childList: true, characterData: true, attributes: true});
return true;
"""


def test_a_request_asked_again_fills_its_bar_at_once(world):
    app, zvd = world.app, world.zvd
    # Asked again under the same id each time its 6 s run out, as a program that keeps asking does.
    zvd.set_scenario({"approvals": {"lists": {"den": [dict(REQUEST, id="req-again", lifetime_s=6)]}}})
    app.driver.execute_script("location.hash = '#/approvals'")
    app.wait_for("return document.querySelector('[data-testid=approval-command]')?.textContent"
                 " === '$ run the test suite'")
    app.driver.execute_script(WATCH_ASKED_AGAIN)
    again = app.wait_for("return window.__again")
    assert abs(again["filled"] - again["left"] / again["whole"]) < 0.1, again
