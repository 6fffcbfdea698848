"""Prints what an idle window with 300 computers asks of this computer's daemon and of its connect
service, route by route, as key=value lines; above all the connect gate's two routes, which each
call to another computer may cost when the gate's memo of its last good check has run out.

The window is open on the Computers page and nothing happens; the account has 300 computers, all
awake (the stand-in connect service lists them and answers every computer's daemon through its dial
route), one of which (PC 001) never answers its approvals. Over BENCH_GATE_S seconds (240) per span:

gate_<build>_connect_per_s     requests to this computer's daemon's /v1/connect per second
gate_<build>_status_per_s      requests to the connect service's /v1/connect/status per second
gate_<build>_checks_per_burst  gate requests (/v1/connect) per burst: those less than a second
                               apart count as one burst, the checks of the calls that found the
                               memo stale together
gate_<build>_cpu_s_per_min     the window's CPU seconds per minute (its three processes)
gate_<build>_wakeups_per_s     the window's voluntary context switches per second
gate_<build>_req_per_s.<listener>:<path>  every route's requests per second, a computer's id in
                               a dial route written as *
gate_<build>_hung_held_s       how long the window waited for the one computer that never answers
                               its approvals (PC 001: its call ends at its own limit), the mean
                               over the span's polls
gate_<build>_approvals_spread_s  how long after a poll's first request for approvals the last of the
                               other computers' came, the mean over the span's polls (what the
                               checks and the hung computer added to the others' calls)

where <build> is `a`, the build of VIDOVO_BINARY_DIR (build-test beside this folder when unset).
BENCH_B=<another build folder> measures that build's window too, as `b` (more folders, separated by
colons, as `c`, `d`...): the builds take turns over BENCH_GATE_ROUNDS rounds (2) of one span each,
under the same stand-in, so that all see the same machine; each figure is the mean of its build's
spans, gate_<build>_connect_per_s_spans lists the spans' own, and gate_<build>_over_a_connect and
gate_<build>_over_a_status give <build> / a. BENCH_GATE_BURSTS=1 also prints each span's bursts on
stderr (seconds from the first, checks, seconds long, and the checks that had reached this
computer's daemon when the first of them asked the connect service, its second request).

Runs inside a private network namespace (the stand-in owns the daemon ports), under Xvfb:
  tests/standins/netns-run tests/e2e/on-display 1600x1000 \
      python3 bench/gate.py
"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
os.environ.setdefault("VIDOVO_ARTIFACTS", tempfile.mkdtemp(prefix="vidovo-bench-gate-"))
import idle  # noqa: E402
from idle import APP, GATE, Session, StandinDaemon, fleet, on_computers, settle, span  # noqa: E402

# The gate's cycle at 300 computers is about 16 s (its 15 s memo, then the next poll that finds it
# run out), so a span of a minute holds three or four of its bursts as it happens to start: a span
# of fifteen cycles varies by one burst in fifteen.
idle.SPAN = float(os.environ.get("BENCH_GATE_S", "240"))

ROUNDS = int(os.environ.get("BENCH_GATE_ROUNDS", "2"))
COMPUTERS = 300
DIAL = re.compile(r"^/v1/connect/dial/[^/]+")
HUNG = "pc-001"  # takes its approvals request and never answers it
BURST_GAP_S = 1.0
BURSTS = os.environ.get("BENCH_GATE_BURSTS") == "1"  # each burst's time and size, on stderr


def route(entry):
    """A request's listener and path as it came on the wire (a dial route's own, not the relayed one)."""
    path = DIAL.sub("/v1/connect/dial/*", (entry.get("wire_target") or entry["target"]).split("?", 1)[0])
    return f"{entry['listener']}:{path}"


def figures(session, zvd):
    """One span of the window, with its requests by route."""
    entries = []
    out = span(session, zvd, entries)
    elapsed = out["span_s"]
    counts = {}
    for entry in entries:
        counts[route(entry)] = counts.get(route(entry), 0) + 1
    for name in GATE:
        out[f"{name}_per_s"] = out.pop(f"gate_{name}_per_s")
    times = sorted(e["time"] for e in entries if route(e) == "local:/v1/connect")
    bursts = []  # [first, last, count]
    for t in times:
        if bursts and t - bursts[-1][1] < BURST_GAP_S:
            bursts[-1][1:] = [t, bursts[-1][2] + 1]
        else:
            bursts.append([t, t, 1])
    out["checks_per_burst"] = len(times) / len(bursts) if bursts else 0.0
    if BURSTS and bursts:
        # How many checks had reached this computer's daemon when the burst's first check asked the
        # connect service: a call that reaches the gate before that check ends finds the memo stale
        # all the same, and its check then waits for a connection turn to the daemon.
        status = sorted(e["time"] for e in entries if route(e) == "connect:/v1/connect/status")
        for b in bursts:
            first = next((t for t in status if t >= b[0]), None)
            b.append(sum(1 for t in times if b[0] <= t <= first) if first is not None else b[2])
        print("  gate bursts: " + ", ".join(f"{b[0] - bursts[0][0]:.1f} {b[2]} {b[1] - b[0]:.2f} {b[3]}"
                                            for b in bursts), file=sys.stderr)
    for name, count in counts.items():
        out[f"req_per_s.{name}"] = count / elapsed
    out.update(approvals_timing(entries, zvd.log("closed", entries[0]["seq"] - 1) if entries else []))
    return out


def approvals_timing(entries, closed):
    """The hung computer's held requests and the spread of the others' in each poll (see the header)."""
    ended = {e["conn"]: e["time"] for e in closed}
    asked = [e for e in entries if e["via"] == "dial" and e["target"].split("?", 1)[0] == "/v1/approvals"]
    held = [ended[e["conn"]] - e["time"] for e in asked if e["peer"] == HUNG and e["conn"] in ended]
    polls = []  # [first, last of the others]
    for e in sorted(asked, key=lambda e: e["time"]):
        if not polls or e["time"] - polls[-1][1] >= BURST_GAP_S:
            polls.append([e["time"], e["time"]])
        elif e["peer"] != HUNG:
            polls[-1][1] = e["time"]
    out = {}
    if held:
        out["hung_held_s"] = sum(held) / len(held)
    if polls:
        out["approvals_spread_s"] = sum(last - first for first, last in polls) / len(polls)
    return out


def measure(binary, zvd):
    session = Session(binary, "RI Vidovo")
    try:
        on_computers(session, COMPUTERS)
        settle(session)
        return figures(session, zvd)
    finally:
        session.close()


def main():
    builds = {"a": APP}
    for name, folder in zip("bcdefgh", filter(None, os.environ.get("BENCH_B", "").split(":"))):
        builds[name] = os.path.join(folder, "src", "ri-vidovo")
    spans = {name: [] for name in builds}
    scenario = fleet(COMPUTERS)
    scenario["rules"].append({"peer": HUNG, "via": "dial", "path": "/v1/approvals", "reply": {"silent": True}})
    with StandinDaemon(scenario=scenario) as zvd:
        for _ in range(ROUNDS):
            for name, binary in builds.items():
                spans[name].append(measure(binary, zvd))
    mean = {}
    for name, runs in spans.items():
        mean[name] = {k: sum(run.get(k, 0.0) for run in runs) / len(runs) for k in sorted({k for run in runs for k in run})}
        for key, value in mean[name].items():
            if key != "span_s":
                print(f"gate_{name}_{key}={value:.2f}")
        print(f"gate_{name}_connect_per_s_spans=" + ",".join(f"{run['connect_per_s']:.2f}" for run in runs))
    for name in list(builds)[1:]:
        for key in ("connect", "status"):
            if mean["a"][f"{key}_per_s"] > 0:
                print(f"gate_{name}_over_a_{key}={mean[name][f'{key}_per_s'] / mean['a'][f'{key}_per_s']:.2f}")
    print(f"gate_span_s={idle.SPAN:.0f}")
    print(f"gate_rounds={ROUNDS}")
    print(f"load_1min={os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
