"""Prints what the page's calls cost it, as key=value lines: the largest answers a command gives, and
a small call's round trip.

answers_listing_stall_ms   the page's longest stand-still while a folder listing of 600,000 values
                           (the most a listing may hold, some 20 MiB) comes from this computer's
                           daemon: the longest gap between the page's timer turns, from the call until
                           a moment after its answer (median over BENCH_ANSWER_ROUNDS rounds, 5)
answers_listing_ms         that call's time, from the call to its answer in the page
answers_two_listings_stall_ms, answers_two_listings_ms   the same for two such listings at once
answers_string_stall_ms, answers_string_ms   the same for one string of nearly 32 MiB (a screenshot's
                           Base64: the longest answer in few values)
roundtrip_mean_ms          one call of a synchronous command (local_home) from the page through the
roundtrip_p99_ms           capability check and the dispatcher and back, over BENCH_CALLS calls (1000)
roundtrip_slowest_ms       one after another: their mean, 99th percentile, and the mean of the slowest
                           1% (the page's clock counts whole milliseconds, which the means average out)
roundtrip_async_*          the same for a request to this computer's daemon (daemon_call of /v1/info),
                           which a worker of the runtime answers
load_1min                  the machine's load average before and after the figures were taken

A/B: BENCH_B=<another build folder> (such as an older commit's build-test, with its src/ri-vidovo
built) runs that build's window beside this one's, both open at once, against the same stand-in
daemon, and takes each round of each figure (of the round trips, each slice of 50 calls) from both
in turn, so that both see the same load however it changes over the run. Each
figure then comes as <name> (this build), <name>_b (the other) and <name>_vs_b (this / the other).

Runs inside a private network namespace (the stand-in owns the daemon ports), under Xvfb.
"""

import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "scenarios"))
from conftest import APP, Session  # noqa: E402
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ANSWER_ROUNDS", "5"))
CALLS = int(os.environ.get("BENCH_CALLS", "1000"))
OTHER = os.environ.get("BENCH_B")
SLICE = 50

# After the answer, the page's timer keeps turning this long, so that work the answer leaves behind
# (its objects' collection) counts as well.
AFTER_MS = 250

# Calls `cmd` with `args` `count` times at once and answers the longest gap between the page's timer
# turns from the call until AFTER_MS after the last answer, and the time to the last answer.
STALL = """
const [cmd, args, count, after, done] = arguments;
let last = performance.now(), worst = 0, until = Infinity;
const beat = () => {
  const now = performance.now();
  worst = Math.max(worst, now - last);
  last = now;
  if (now < until) setTimeout(beat, 0);
  else done({ worst, total, failed });
};
let total = 0, failed = null;
setTimeout(beat, 0);
const start = performance.now();
Promise.all(Array.from({ length: count }, () => window.__ZV_IPC__.invoke(cmd, args).then(
  (v) => { if (!v || v.status !== 200 || v.json === null) failed = JSON.stringify(v).slice(0, 200); },
  (e) => { failed = String(e); })))
  .then(() => { total = performance.now() - start; until = performance.now() + after; });
"""

ROUNDTRIPS = """
const [n, cmd, args, done] = arguments;
(async () => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await window.__ZV_IPC__.invoke(cmd, args);
    out.push(performance.now() - t);
  }
  done(out);
})();
"""

# The round trips: a synchronous command, answered on the window's main thread while the call is
# read, and a request to this computer's daemon, answered later from the runtime's workers.
ROUNDTRIP_CASES = (
    ("roundtrip", "local_home", {}),
    ("roundtrip_async", "daemon_call", {"req": {"ip": "local", "method": "GET", "path": "/v1/info"}}),
)


def listing(values):
    """A folder listing as the daemon gives it, of about `values` JSON values (six an entry)."""
    entries = [{"name": f"file-{i:07d}.txt", "dir": False, "size": i, "mtime": 1700000000 + i, "mode": 420}
               for i in range((values - 3) // 6)]
    return json.dumps({"path": "/home/bench", "entries": entries}, separators=(",", ":"))


def scenario(folder):
    files = os.path.join(folder, "listing.json")
    with open(files, "w", encoding="utf-8") as f:
        f.write(listing(600_000))
    picture = os.path.join(folder, "screenshot.json")
    with open(picture, "w", encoding="utf-8") as f:
        f.write('{"png":"' + "iVBORw0K" * ((32 * 1024 * 1024 - 64) // 8) + '"}')
    s = compose("sample-computers.json")
    s["rules"] = [
        {"role": "local", "method": "GET", "path": "/v1/files/list", "reply": {"file": files}},
        {"role": "local", "method": "GET", "path": "/v1/screenshot", "reply": {"file": picture}},
    ] + s["rules"]
    return s


CASES = (
    ("listing", {"req": {"ip": "local", "method": "GET", "path": "/v1/files/list?path=%2Fhome%2Fbench"}}, 1),
    ("two_listings", {"req": {"ip": "local", "method": "GET", "path": "/v1/files/list?path=%2Fhome%2Fbench"}}, 2),
    ("string", {"req": {"ip": "local", "method": "GET", "path": "/v1/screenshot"}}, 1),
)


def stall(app, args, count):
    app.driver.set_script_timeout(120)
    out = app.driver.execute_async_script(STALL, "daemon_call", args, count, AFTER_MS)
    if out["failed"]:
        raise AssertionError(f"the call failed: {out['failed']}")
    return out["worst"], out["total"]


def roundtrips(app, calls, cmd, args):
    app.driver.set_script_timeout(300)
    return app.driver.execute_async_script(ROUNDTRIPS, calls, cmd, args)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def load():
    return f"{os.getloadavg()[0]:.1f}"


def main():
    builds = {"": APP}
    if OTHER:
        builds["_b"] = os.path.join(OTHER, "src", "ri-vidovo")
    figures = {suffix: {} for suffix in builds}
    load_before = load()
    with tempfile.TemporaryDirectory(prefix="bench-answers-") as folder, \
            StandinDaemon(scenario=scenario(folder)):
        apps = {suffix: Session(binary, "RI Vidovo") for suffix, binary in builds.items()}
        try:
            for app in apps.values():
                app.wait_for("return document.readyState === 'complete' && !!window.__ZV_IPC__", limit=30)
            for name, args, count in CASES:
                for _ in range(ROUNDS):
                    for suffix, app in apps.items():
                        worst, total = stall(app, args, count)
                        figures[suffix].setdefault(f"answers_{name}_stall_ms", []).append(worst)
                        figures[suffix].setdefault(f"answers_{name}_ms", []).append(total)
            # The round trips in slices of SLICE calls, each build in turn (first one, then the other
            # first), so that both see the same load however it changes.
            for name, cmd, args in ROUNDTRIP_CASES:
                times = {suffix: [] for suffix in apps}
                order = list(apps.items())
                for _ in range(max(1, CALLS // SLICE)):
                    for suffix, app in order:
                        times[suffix] += roundtrips(app, SLICE, cmd, args)
                    order.reverse()
                for suffix in apps:
                    ordered = sorted(times[suffix])
                    figures[suffix][f"{name}_mean_ms"] = [statistics.fmean(ordered)]
                    figures[suffix][f"{name}_p99_ms"] = [percentile(ordered, 0.99)]
                    figures[suffix][f"{name}_slowest_ms"] = [statistics.fmean(ordered[-max(1, len(ordered) // 100):])]
        finally:
            for app in apps.values():
                app.close()
    for key in figures[""]:
        value = statistics.median(figures[""][key])
        print(f"{key}={value:.2f}")
        if OTHER:
            other = statistics.median(figures["_b"][key])
            print(f"{key}_b={other:.2f}")
            print(f"{key}_vs_b={value / other:.3f}" if other else f"{key}_vs_b=nan")
    print(f"load_1min={load_before},{load()}")


if __name__ == "__main__":
    main()
