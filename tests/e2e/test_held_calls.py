"""Many of the page's calls held by one computer that never answers, all ending together.

A computer reached through the connect service takes 60 requests of the page and answers none:
48 run at once (its share of turns), 12 wait for a turn, and all of them end on their time limit
within moments of each other. Between the calls and their answers the page may stay quiet for
longer than WebKit keeps the script context of the page's messages in use; the window's process
must come through every round alive and answer every call, with the page quiet and with it
polling as usual.

The account is the sample one (tests/e2e/scenarios/sample-computers.json) with a fourth computer,
"Attic", whose dial route takes every request and never answers. The daemon ports need the
private network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import os

import pytest

from conftest import APP, Session, needs_private_net, standin_tailscale
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

CALLS = 60
# Long enough that a quiet page leaves WebKit's shared script context idle past its release (ten
# idle seconds, looked at every ten) before the answers come.
TIME_LIMIT_S = 25


def scenario():
    s = compose("sample-computers.json")
    s["devices"].append({"id": "attic", "name": "Attic", "os": "linux", "lan_address": "192.168.77.50"})
    s["rules"] = [{"peer": "attic", "via": "dial", "reply": {"silent": True}}] + s["rules"]
    return s


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=scenario()) as zvd:
        session = Session(APP, "RI Vidovo", prepare=standin_tailscale)
        try:
            yield zvd, session
        finally:
            session.close()


# Starts CALLS daemon_call requests to the silent computer at once and answers, once all have
# settled, how many ended with the time limit's error and any other outcomes. With `quiet`, every
# timer of the page is stopped first, so nothing else of the page calls the native side meanwhile.
HOLD = """
const [calls, limit, quiet, done] = arguments;
if (quiet) {
  const last = setTimeout(() => {}, 0);
  for (let id = 0; id <= last + 1000; id++) { clearTimeout(id); clearInterval(id); }
}
const ipc = window.__ZV_IPC__;
const one = () => ipc.invoke('daemon_call', { req: { ip: 'connect:attic', method: 'GET', path: '/v1/info',
                                                    timeout_s: limit } })
  .then((v) => 'answered: ' + JSON.stringify(v).slice(0, 80), (e) => String(e));
Promise.all(Array.from({ length: calls }, one)).then((outcomes) => {
  const timedOut = outcomes.filter((o) => o.startsWith('timeout:')).length;
  done({ timedOut, other: outcomes.filter((o) => !o.startsWith('timeout:')).slice(0, 3) });
});
"""


def hold_round(app, quiet):
    pid = app.program_pid()
    # The second wave (the 12 that waited for a turn) ends one time limit after the first.
    app.driver.set_script_timeout(3 * TIME_LIMIT_S + 30)
    outcome = app.driver.execute_async_script(HOLD, CALLS, TIME_LIMIT_S, quiet)
    assert outcome == {"timedOut": CALLS, "other": []}, outcome
    # The same process still runs the window, and its page still reaches the native side.
    assert os.path.exists(f"/proc/{pid}") and app.program_pid() == pid
    assert app.invoke("platform_info")[0] == "ok"


def test_calls_that_end_together_leave_the_window_running_with_the_page_quiet(world):
    zvd, app = world
    app.wait_for("return !!document.getElementById('computer-acct.attic')")
    for _ in range(2):
        hold_round(app, quiet=True)
        # A fresh page each round: its timers come back, and so does a quiet stretch after them.
        app.reload()


def test_calls_that_end_together_leave_the_window_running_while_the_page_polls(world):
    zvd, app = world
    hold_round(app, quiet=False)
