"""The window's process at a low limit on open descriptors, asked more than it may open at once.

The window is started with a soft limit of 128 descriptors and a hard limit of 256, and raises the
first to the second. Three computers of the account take 48 of the page's calls each and answer
none, until the calls' time limit ends them together; at once the page asks this computer's daemon
300 times and a computer that answers 300 times. Every call is answered, and answered as asked: the
process keeps to its limit, so nothing is refused for want of a descriptor, and no answer is lost on
its way to the page. Round after round, as such losses showed only now and then. Then with 90
terminals open, each with a large output on its way to the page as the calls are made, silent calls
that outlast the others' limit, and large answers among those: every call settles within its limit,
and every terminal gets its output.

And a download that a daemon refuses while the window's process has no descriptor to spare, with
calls behind its refusal whose large answers cannot reach the page either until their limit: the
download's channel still ends, with a word the page understands, within that limit.

The account is the sample one (tests/e2e/scenarios/sample-computers.json) with three more
computers whose dial route takes every request and never answers. The daemon ports need the
private network namespace the e2e run is started in (tests/CMakeLists.txt).
"""

import os
import subprocess
import tempfile
import time

import pytest

from conftest import APP, HANG_LIMIT, Session, needs_private_net, standin_tailscale
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

DESCRIPTORS = 256  # the hard limit; the window is started with half of it as its soft limit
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
                          driver=lambda port: ["prlimit", f"--nofile={DESCRIPTORS // 2}:{DESCRIPTORS}", "--",
                                               "WebKitWebDriver", f"--port={port}"])
        try:
            yield zvd, session
        finally:
            session.close()


# A download refused by this computer's daemon after 4 s, while calls of an 8 s limit wait for answers
# of 64 KiB that come just after the refusal; from 1 s after the download starts the window's process
# has only three descriptors to spare, for 25 s. The page notes the download's messages and how each
# call settled, with when (seconds since the start).
REFUSED_DOWNLOAD = """
const [localDir, calls, callLimit] = arguments;
const ipc = window.__ZV_IPC__;
const start = performance.now();
const since = () => (performance.now() - start) / 1000;
const seen = window.__refused = { messages: [], answered: null, calls: [] };
const channel = new ipc.Channel((m) => seen.messages.push([since(), m]));
ipc.invoke('files_download', { id: 'refused-' + start, ip: 'local', zaduzuPath: '/refused/file', localDir,
                               name: 'file', onEvent: channel })
  .then((v) => { seen.answered = [since(), v]; }, (e) => { seen.answered = [since(), String(e)]; });
for (let i = 0; i < calls; i++)
  ipc.invoke('daemon_call', { req: { ip: 'local', method: 'GET', path: '/v1/late', timeout_s: callLimit } })
    .then((v) => 'answered ' + v.status, (e) => String(e))
    .then((outcome) => seen.calls.push([since(), outcome]));
"""
REFUSED_CALLS = 4
REFUSED_CALL_LIMIT_S = 8
SHORTAGE_S = 25
NO_ROOM = "this computer has too many open files to pass its messages to the window in time"


def settled_descriptors(pid, still_s=2, limit_s=HANG_LIMIT):
    """Waits until process `pid` has held the same number of descriptors for `still_s` seconds (the
    sockets of an earlier round close within their close limit) and answers that number."""
    end = time.monotonic() + limit_s
    count, since = None, time.monotonic()
    while time.monotonic() < end:
        now = len(os.listdir(f"/proc/{pid}/fd"))
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= still_s:
            return count
        time.sleep(0.1)
    raise AssertionError(f"the window's descriptors did not settle: {count}")


SPARE = 3  # descriptors the window may open during the shortage


def tcp_socket_inodes(pid):
    """The inodes of the TCP sockets of process `pid`'s network namespace."""
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)  # the heading
            inodes.update(line.split()[9] for line in f)
    return inodes


def limit_with_spare(pid, spare=SPARE):
    """The soft limit on open descriptors under which process `pid` can open `spare` more and no
    more, whichever of its connections close meanwhile. The kernel gives a new descriptor the lowest
    free number and refuses one from the soft limit up, so what counts is how many numbers below the
    limit are free, not how many descriptors are open: a descriptor closed earlier leaves a gap
    below the highest one open. A connection may close at any moment, and the number it frees is
    taken at once (one that carried its second exchange closes as its answer ends, and that answer
    reaching the outbox tries it again): its number counts as free already."""
    taken = set()
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            taken.add((int(name), os.readlink(f"/proc/{pid}/fd/{name}")))
        except FileNotFoundError:
            continue  # closed meanwhile: free
    connections = {f"socket:[{inode}]" for inode in tcp_socket_inodes(pid)}
    held = {number for number, target in taken if target not in connections}
    number, free = 0, 0
    while number in held or free < spare:
        if number not in held:
            free += 1
        number += 1
    return number


def set_soft_limit(pid, soft):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:{DESCRIPTORS}"], check=True)


def test_a_transfer_whose_last_message_cannot_reach_the_page_still_ends(world):
    zvd, app = world
    cases = [
        # A daemon's long code is bounded as its message is: the refusal is small, and passes.
        ("a long code", {"error": "e" * 3000, "message": "refused"},
         {"type": "error", "code": "e" * 200, "message": "refused"}),
        # Bounded, but written out (control characters escaped) larger than what passes without a
        # descriptor: the channel ends in its place with this computer's shortage.
        ("a refusal that needs a descriptor", {"error": "\x01" * 3000, "message": "\x01" * 3000},
         {"type": "error", "code": "io", "message": NO_ROOM}),
    ]
    pid = app.program_pid()
    for name, refusal, last in cases:
        s = scenario()
        s["rules"] = [
            {"role": "local", "path": "/v1/files/stat", "reply": {"status": 403, "json": refusal, "delay_head_ms": 4000}},
            {"role": "local", "path": "/v1/late", "reply": {"json": {"pad": "x" * 65536}, "delay_head_ms": 4300}},
        ] + s["rules"]
        zvd.set_scenario(s)
        # What the window holds besides its connections stays as it is now: no other descriptor of
        # an earlier round is given back during the shortage.
        settled_descriptors(pid)
        with tempfile.TemporaryDirectory() as folder:
            app.driver.execute_script(REFUSED_DOWNLOAD, folder, REFUSED_CALLS, REFUSED_CALL_LIMIT_S)
            time.sleep(1)
            soft = limit_with_spare(pid)
            set_soft_limit(pid, soft)
            short_until = time.monotonic() + SHORTAGE_S - 1
            try:
                # Until the download has answered and every call has settled, or the shortage ends;
                # what else the window closes meanwhile is taken back from what it has to spare.
                while time.monotonic() < short_until:
                    got = app.driver.execute_script("return window.__refused;")
                    if got["answered"] and len(got["calls"]) == REFUSED_CALLS:
                        break
                    soft = min(soft, limit_with_spare(pid))
                    set_soft_limit(pid, soft)
                    time.sleep(0.1)
            finally:
                set_soft_limit(pid, DESCRIPTORS)
        assert got["answered"] and got["answered"][1] is None, (name, got)
        assert got["messages"] and got["messages"][-1][1] == last, (name, got["messages"])
        # All of it while the window had no descriptor to spare, within the calls' limit.
        assert got["messages"][-1][0] < REFUSED_CALL_LIMIT_S + LATE_S, (name, got["messages"][-1])
        for when, outcome in got["calls"]:
            assert when < REFUSED_CALL_LIMIT_S + LATE_S, (name, got["calls"])
        assert len(got["calls"]) == REFUSED_CALLS, (name, got["calls"])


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


NOT_SENT = "timeout: the request was not sent: this computer waited for one of its "


def held_ended(counts):
    """How many of the calls tallied in `counts` (outcome: how many) ended as a held call does, and
    nothing else was tallied. A held call ends with its limit: with the daemon's silence, or, when it
    never got a turn among the process's open requests (the silent computers take more than they may
    hold at once), with that."""
    ended = {o: n for o, n in counts.items() if o == "timeout: zvd did not answer in time" or o.startswith(NOT_SENT)}
    assert ended == counts, counts
    return sum(ended.values())


def test_every_call_is_answered_as_asked_near_the_descriptor_limit(world):
    zvd, app = world
    app.wait_for("return !!document.getElementById('computer-acct.attic-1')")
    with open(f"/proc/{app.program_pid()}/limits") as f:
        limits = next(line.split()[3:5] for line in f if line.startswith("Max open files"))
    assert limits == [str(DESCRIPTORS), str(DESCRIPTORS)], "the soft limit is raised to the hard one"
    # A round is the held calls' limit and then the burst; a lost answer keeps its round waiting.
    app.driver.set_script_timeout(HELD_LIMIT_S + 90)
    for _ in range(3):
        got = app.driver.execute_async_script(ROUND, SILENT, HELD, HELD_LIMIT_S, BURST)
        assert isinstance(got, dict), got
        assert (held_ended(got["held"]), got["burst"]) == (len(SILENT) * HELD, {"answered 200": 2 * BURST}), got


TERMINALS = 90
OUTPUT = 300_000  # bytes of each terminal's output, sent as it opens
ANSWERING = 15  # calls to this computer's daemon, with a large answer, and as many to the Mac mini
LARGE_ANSWER = 200_000
# Long enough for the answering calls to be answered beside other work (with 10 s, some ran out of
# their limit at a load of 60-85): the test is that each settles within its limit, answered.
CALL_LIMIT_S = 30
# The silent computers' calls outlast the others: what they hold is held past those calls' limit.
TERMINALS_HELD_LIMIT_S = 60
# How late past its limit a call may settle on a loaded machine: the time its answer takes to reach
# the page from the window's main thread. Far less than the shortage of descriptors it must not
# wait out.
LATE_S = 5

# Opens the terminals, each of whose output comes as it opens; then at once holds HELD calls on each
# silent computer and makes the answering calls, each with its limit; answers each call's outcome
# with the seconds it took, and each terminal's output bytes and close reason, once all have settled.
TERMINALS_ROUND = """
const [silent, held, heldLimit, terminals, answering, callLimit, done] = arguments;
const ipc = window.__ZV_IPC__;
const call = (ip, path, limit) => {
  const start = performance.now();
  return ipc.invoke('daemon_call', { req: { ip, method: 'GET', path, timeout_s: limit } })
    .then((v) => 'answered ' + v.status + (v.json && v.json.pad ? ' with ' + v.json.pad.length : ''), (e) => String(e))
    .then((outcome) => [outcome, (performance.now() - start) / 1000, limit]);
};
const open = () => {
  const seen = { bytes: 0, close: null };
  const channel = new ipc.Channel((m) => {
    if (m.kind === 'binary') seen.bytes += m.data.length;
    if (m.kind === 'close') seen.close = m.reason;
  });
  return ipc.invoke('ws_open', { ip: 'local', path: '/v1/terminal?cols=80&rows=24', onEvent: channel })
    .then((id) => ({ id, seen }));
};
(async () => {
  const sockets = await Promise.all(Array.from({ length: terminals }, open));
  const calls = silent.flatMap((name) => Array.from({ length: held }, () => call('connect:' + name, '/v1/info', heldLimit)));
  for (let i = 0; i < answering; i++) calls.push(call('local', '/v1/big', callLimit), call('connect:home-mac', '/v1/info', callLimit));
  const outcomes = await Promise.all(calls);
  const terminalsSeen = sockets.map(({ seen }) => [seen.bytes, seen.close]);
  for (const { id } of sockets) await ipc.invoke('ws_close', { id });
  done({ calls: outcomes, terminals: terminalsSeen });
})().catch((e) => done(String(e)));
"""


def test_calls_settle_within_their_limit_while_terminals_and_large_answers_take_descriptors(world):
    zvd, app = world
    scenario_now = scenario()
    scenario_now["rules"] = [
        {"path": "/v1/terminal", "reply": {"websocket": {"steps": [{"binary_size": OUTPUT, "fill": ord("x")}]}}},
        {"path": "/v1/big", "reply": {"json": {"pad": "x" * LARGE_ANSWER}}},
    ] + scenario_now["rules"]
    zvd.set_scenario(scenario_now)
    app.driver.set_script_timeout(TERMINALS_HELD_LIMIT_S + 120)
    got = app.driver.execute_async_script(TERMINALS_ROUND, SILENT, HELD, TERMINALS_HELD_LIMIT_S, TERMINALS,
                                          ANSWERING, CALL_LIMIT_S)
    assert isinstance(got, dict), got
    late = [c for c in got["calls"] if c[1] > c[2] + LATE_S]
    assert not late, f"{len(late)} calls settled past their limit, the first: {late[0]}"
    counts = {}
    for outcome, _, _ in got["calls"][:len(SILENT) * HELD]:
        counts[outcome] = counts.get(outcome, 0) + 1
    assert held_ended(counts) == len(SILENT) * HELD
    answers = [outcome for outcome, _, _ in got["calls"][len(SILENT) * HELD:]]
    assert answers == [f"answered 200 with {LARGE_ANSWER}", "answered 200"] * ANSWERING, answers
    assert got["terminals"] == [[OUTPUT, None]] * TERMINALS


