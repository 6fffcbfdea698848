"""The window's process at a low limit on open descriptors, asked more than it may open at once.

The window is started with a soft limit of 256 descriptors. Three computers of the account take
48 of the page's calls each and answer none, until the calls' time limit ends them together; at
once the page asks this computer's daemon 300 times and a computer that answers 300 times. Every
call is answered, and answered as asked: the process keeps to its limit, so nothing is refused for
want of a descriptor, and no answer is lost on its way to the page. Round after round, as such
losses showed only now and then.

The account is the sample one (tests/e2e/scenarios/sample-computers.json) with three more
computers whose dial route takes every request and never answers. The daemon ports need the
private network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import pytest

from conftest import APP, Session, needs_private_net, standin_tailscale
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

DESCRIPTORS = 256
SILENT = ["attic-1", "attic-2", "attic-3"]
HELD = 48  # each silent computer's own share of turns
# Past the connect gate's memory of its last check (15 s), so that the burst's calls to the
# computer that answers check it again, each for itself.
HELD_LIMIT_S = 16
BURST = 300


def scenario():
    s = compose("sample-computers.json")
    for name in SILENT:
        s["devices"].append({"id": name, "name": name, "os": "linux"})
    s["rules"] = [{"peer": name, "via": "dial", "reply": {"silent": True}} for name in SILENT] + s["rules"]
    return s


@pytest.fixture(scope="module")
def world():
    with StandinDaemon(scenario=scenario()) as zvd:
        # The driver starts the window, which takes the driver's limit.
        session = Session(APP, "RI Vidovo", prepare=standin_tailscale,
                          driver=lambda port: ["prlimit", f"--nofile={DESCRIPTORS}:", "--",
                                               "WebKitWebDriver", f"--port={port}"])
        try:
            yield zvd, session
        finally:
            session.close()


# Holds HELD calls on each silent computer until their time limit, then at once makes BURST calls to
# this computer's daemon and BURST to the Mac mini; answers, once every call has settled, how the
# held calls ended and how the burst's did (each outcome with how many calls had it).
ROUND = """
const [silent, held, heldLimit, burst, done] = arguments;
const ipc = window.__ZV_IPC__;
const call = (ip, limit) => ipc.invoke('daemon_call', { req: { ip, method: 'GET', path: '/v1/info', timeout_s: limit } })
  .then((v) => 'answered ' + v.status, (e) => String(e));
const tally = (outcomes) => {
  const counts = {};
  for (const o of outcomes) counts[o] = (counts[o] || 0) + 1;
  return counts;
};
(async () => {
  const holding = silent.flatMap((name) => Array.from({ length: held }, () => call('connect:' + name, heldLimit)));
  const heldOutcomes = await Promise.all(holding);
  const asked = [];
  for (let i = 0; i < burst; i++) asked.push(call('local', 30), call('connect:home-mac', 30));
  done({ held: tally(heldOutcomes), burst: tally(await Promise.all(asked)) });
})().catch((e) => done(String(e)));
"""


def test_every_call_is_answered_as_asked_near_the_descriptor_limit(world):
    zvd, app = world
    app.wait_for("return !!document.getElementById('computer-acct.attic-1')", limit=30)
    with open(f"/proc/{app.program_pid()}/limits") as f:
        assert any(line.startswith("Max open files") and line.split()[3] == str(DESCRIPTORS) for line in f)
    # A round is the held calls' limit and then the burst; a lost answer keeps its round waiting.
    app.driver.set_script_timeout(HELD_LIMIT_S + 90)
    for _ in range(3):
        got = app.driver.execute_async_script(ROUND, SILENT, HELD, HELD_LIMIT_S, BURST)
        assert got == {"held": {"timeout: zvd did not answer in time": len(SILENT) * HELD},
                       "burst": {"answered 200": 2 * BURST}}, got
