"""Prints what an idle window costs, as key=value lines, each beside its anchor from the same run.

The window is open on the Computers page and nothing happens; the account has 3 computers, then 300
(the stand-in connect service lists them and answers every computer's daemon through its dial
route). Beside the Computers page of 3 computers, the same window idles on two other pages that stay
open for long: a live terminal of one of them, with the keyboard in it and nothing typed or printed,
and the Approvals page with one request waiting there (asked again each time its 120 s run out, as a
program that keeps asking does). Over BENCH_IDLE_S seconds (60) of each case, summed over the
window's processes (ours and WebKit's web and network processes) and all their threads:

idle_<case>_cpu_s_per_min      CPU seconds (user and system) per minute
idle_<case>_native_cpu_s_per_min  the same for the native side alone (ri-vidovo's own process; not for bare)
idle_<case>_wakeups_per_s      voluntary context switches per second (a thread slept and was woken)
idle_<case>_wakeups_<p>_per_s  the same for one process: <p> is window (ri-vidovo, or the bare
                               window's own process), web or network (WebKit's)
idle_<case>_switches_per_s     all context switches per second (preemptions too: grows with load)
idle_<case>_pss_mib            proportional set size at the end of the span (smaps_rollup)
idle_<case>_settle_s           how long the window took to become quiet before the span (see QUIET)
idle_<case>_daemon_req_per_s   requests the stand-in daemons received per second (not for bare)
idle_<case>_gate_connect_per_s the connect gate's requests per second (not for bare): to this
idle_<case>_gate_status_per_s  computer's daemon's /v1/connect, and to the connect service's
                               /v1/connect/status (bench/gate.py has every route's)
idle_<case>_span_s             the span's length in seconds
idle_<case>_polls_per_s        the window's polls per second (not for bare): loads of the approvals
                               (this computer's daemon's /v1/approvals), of the hosting state (its
                               /v1/stream/status) and of the device list (the connect service's list)
idle_<case>_wakeups_per_poll   wakeups beyond the bare window's, per poll (not for bare); and
idle_<case>_wakeups_<p>_per_poll  the same for each process

where <case> is `bare` (the anchor: the bare WebKitGTK window showing the same embedded page,
which has no native side there, so the page shows that it needs the application around it, and
polls nothing), `3`, `terminal`, `approvals` and `300`. Then:

idle_3_cpu_ratio               3 computers / bare (aim: at most 3)
idle_3_wakeups_ratio           3 computers / bare (aim: at most 8)
idle_300_cpu_ratio             300 computers / 3 computers (aim: at most 2)
idle_terminal_wakeups_web_vs_3 the web process's wakeups on the idle terminal / on the Computers
                               page of 3 computers (aim: at most 1: an idle terminal draws nothing)
idle_approvals_wakeups_web_vs_3  the same for the Approvals page (no aim: its countdown is drawn anew
                               every second, each time a rendering update of the page; nothing of it
                               may be drawn at every frame)
cards_300_first_ms             navigation start to the first card of 300 drawn (the frame after it
cards_300_last_ms              entered the page), and to the last one
load_1min                      the machine's load average, before and after the spans

BENCH_IDLE_THREADS=N also prints, on stderr, the wakeups of the N busiest threads of each span (and,
for the window, per poll).

Runs inside a private network namespace (the stand-in owns the daemon ports), under Xvfb.
"""

import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "scenarios"))
from conftest import APP, BUILD, Session, descendants  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402

BARE = os.path.join(BUILD, "bench", "vidovo-bare-window")
SPAN = float(os.environ.get("BENCH_IDLE_S", "60"))
SETTLE = 5.0  # after the cards are drawn, at the least, before a span starts
# Then until the window's processes use less than QUIET of one CPU over QUIET_S seconds (at most
# QUIET_LIMIT seconds): without a GPU, WebKit compiles its drawing shaders for seconds after the
# first frames (longer on a loaded machine), and a span that caught the end of that measured
# start-up, not idle.
QUIET, QUIET_S, QUIET_LIMIT = 0.02, 3.0, 120.0
TICKS = os.sysconf("SC_CLK_TCK")
THREADS = int(os.environ.get("BENCH_IDLE_THREADS", "0"))  # that many busiest threads' wakeups, on stderr


def fleet(count, waiting=False):
    """A signed-in account of `count` computers: this one and count-1 others, all awake; with
    `waiting`, a request waits on the first other one, asked again each time its 120 s run out."""
    devices = [{"id": "workstation", "name": "Workstation", "os": "linux"}]
    devices += [{"id": f"pc-{i:03d}", "name": f"PC {i:03d}", "os": "linux"} for i in range(1, count)]
    scenario = {"self": {"id": "workstation", "name": "Workstation", "account_id": "acct-bench"},
                "devices": devices, "rules": []}
    if waiting:
        scenario["approvals"] = {"lists": {"pc-001": [
            {"id": "req-bench", "caller": "photo-backup", "scope": "files", "endpoint": "/v1/files/list",
             "summary": "list ~/Pictures", "requester_kind": "connect", "requester_device": "pc-002",
             "lifetime_s": 120}]}}
    return scenario


def window_pids(session):
    """The window's processes: everything the driver started, less the driver itself."""
    pids = []
    for pid in descendants(session.driver_proc.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "WebKitWebDriver":
                    pids.append(pid)
        except OSError:
            pass
    return pids


def proc_text(path):
    """The text of a /proc file, or "" when its process or thread has ended."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def native_process(pid):
    """Whether `pid` runs the application's own executable (its main thread is named "main")."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "ri-vidovo"
    except OSError:
        return False


def cpu_seconds(pids):
    """User and system time of `pids`, threads that ended included."""
    ticks = 0
    for pid in pids:
        fields = proc_text(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split()
        if len(fields) > 12:
            ticks += int(fields[11]) + int(fields[12])
    return ticks / TICKS


PROCESSES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}  # anything else: the window's own


def switches(pids):
    """{(thread, "process/thread name", process): (voluntary, all)} context switches of every thread
    of `pids`, where process is window, web or network."""
    out = {}
    for pid in pids:
        for task in glob.glob(f"/proc/{pid}/task/*/status"):
            try:
                with open(task) as f:
                    fields = dict(line.split(":", 1) for line in f if "ctxt_switches" in line or "Name" in line)
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
                name = comm + "/" + fields["Name"].strip()
                vol = int(fields["voluntary_ctxt_switches"])
                out[(task, name, PROCESSES.get(comm, "window"))] = (vol, vol + int(fields["nonvoluntary_ctxt_switches"]))
            except (OSError, KeyError, ValueError):
                pass  # a thread that ended during the read
    return out


def polls(requests):
    """The window's polls among the stand-in's log entries `requests`: one per load of the approvals
    and of the hosting state (each asks this computer's daemon once), and one per device-list build
    (which asks the connect service for its list once, and once more a moment later when it probed)."""
    count, last_list = 0, None
    for entry in requests:
        path = entry["target"].split("?", 1)[0]
        if entry["listener"] == "local" and path in ("/v1/approvals", "/v1/stream/status"):
            count += 1
        elif entry["listener"] == "connect" and path == "/v1/connect/devices":
            if last_list is None or entry["time"] - last_list > 2.0:
                count += 1
            last_list = entry["time"]
    return count


# The connect gate's two requests: what a check of this computer's daemon and its connect service
# costs, once per call to another computer that finds the memo of the last good check run out.
GATE = {"connect": ("local", "/v1/connect"), "status": ("connect", "/v1/connect/status")}


def pss_mib(pids):
    kib = 0
    for pid in pids:
        kib += sum(int(line.split()[1]) for line in proc_text(f"/proc/{pid}/smaps_rollup").splitlines()
                   if line.startswith("Pss:"))
    return kib / 1024


def settle(session):
    """Waits SETTLE, then until the window is quiet (see QUIET); answers the seconds it took."""
    start = time.monotonic()
    time.sleep(SETTLE)
    pids = window_pids(session)
    while time.monotonic() - start < QUIET_LIMIT:
        cpu0 = cpu_seconds(pids)
        time.sleep(QUIET_S)
        if cpu_seconds(pids) - cpu0 < QUIET * QUIET_S:
            break
    return time.monotonic() - start


def span(session, zvd=None, requests=None):
    """Figures of one idle span. Threads come and go (WebKit's pools), and a thread's switches go
    with it, so they are read every second and each thread's growth is added up; a thread born
    during the span counts from 0. The stand-in's log entries of the span's requests are added to
    `requests` when it is given."""
    pids = window_pids(session)
    native = [pid for pid in pids if native_process(pid)]
    since = zvd.clear() if zvd else 0
    cpu0, native0 = cpu_seconds(pids), cpu_seconds(native)
    seen = switches(pids)
    vol = total = 0
    by_thread = {}
    by_process = dict.fromkeys(("window", "web", "network"), 0)
    start = time.monotonic()
    while time.monotonic() - start < SPAN:
        time.sleep(min(1.0, max(0.0, SPAN - (time.monotonic() - start))))
        now = switches(pids)
        for tid, (v, t) in now.items():
            v0, t0 = seen.get(tid, (0, 0))
            vol += v - v0
            total += t - t0
            by_thread[tid[1]] = by_thread.get(tid[1], 0) + v - v0
            by_process[tid[2]] += v - v0
        seen = now
    elapsed = time.monotonic() - start
    out = {"cpu_s_per_min": (cpu_seconds(pids) - cpu0) * 60 / elapsed, "wakeups_per_s": vol / elapsed,
           "switches_per_s": total / elapsed, "pss_mib": pss_mib(pids), "span_s": elapsed}
    for process, count in by_process.items():
        out[f"wakeups_{process}_per_s"] = count / elapsed
    if native:
        out["native_cpu_s_per_min"] = (cpu_seconds(native) - native0) * 60 / elapsed
    if zvd:
        entries = zvd.log("request", since)
        out["daemon_req_per_s"] = len(entries) / elapsed
        out["polls_per_s"] = polls(entries) / elapsed
        for name, (listener, path) in GATE.items():
            out[f"gate_{name}_per_s"] = sum(1 for e in entries if e["listener"] == listener and
                                            e["target"].split("?", 1)[0] == path) / elapsed
        if requests is not None:
            requests.extend(entries)
    if THREADS:
        busiest = sorted(by_thread.items(), key=lambda kv: -kv[1])[:THREADS]
        print("  wakeups/s by thread: " + ", ".join(f"{k} {v / elapsed:.1f}" for k, v in busiest), file=sys.stderr)
        if zvd and out["polls_per_s"] > 0:
            per_poll = elapsed * out["polls_per_s"]
            print("  wakeups per poll by thread: " + ", ".join(f"{k} {v / per_poll:.1f}" for k, v in busiest),
                  file=sys.stderr)
    return out


# Notes, from the page's own start, when the first card and the last of `count` are in the page:
# each at the animation frame after the change that brought it (the frame that draws it).
WATCH_CARDS = """
const count = arguments[0];
window.__cards = {first: null, last: null, early: !!document.querySelector('article[id^="computer-"]')};
const look = () => {
  const n = document.querySelectorAll('article[id^="computer-"]').length;
  if (n > 0 && window.__cards.first === null) requestAnimationFrame(() => { window.__cards.first = performance.now(); });
  if (n >= count) { requestAnimationFrame(() => { window.__cards.last = performance.now(); }); return true; }
  return false;
};
if (!look()) {
  const watch = new MutationObserver(() => { if (look()) watch.disconnect(); });
  watch.observe(document.body, {childList: true, subtree: true});
}
"""


def on_computers(session, count):
    session.driver.execute_script("location.hash = '#/'")
    session.wait_for("return document.querySelectorAll('article[id^=\"computer-\"]').length === arguments[0]",
                     count, limit=60)


# The live terminal of the first other computer, with the keyboard in it: its cursor is drawn as
# while someone looks at it and types nothing.
TERMINAL_READY = """
const view = document.querySelector('.terminal-view');
const field = document.activeElement;
return !!view && view.dataset.status === 'live' && document.hasFocus() && !!field
  && field.classList.contains('xterm-helper-textarea') && view.contains(field);
"""


def on_terminal(session):
    session.driver.execute_script("location.hash = '#/computers/acct.pc-001/terminal'")
    session.wait_for(TERMINAL_READY, limit=60)


def on_approvals(session):
    session.driver.execute_script("location.hash = '#/approvals'")
    session.wait_for("return !!document.querySelector(\"[data-testid='approval-card']\")", limit=60)


def settled_span(session, zvd, ready=None):
    """The figures of one span, once the window is quiet (see settle); `ready`, a script, must still
    hold at the span's end, or the span measured something else."""
    quiet = settle(session)
    figures = span(session, zvd)
    figures["settle_s"] = quiet
    if ready:
        assert session.driver.execute_script(ready), "the page changed during the span"
    return figures


def cards_after_reload(session, count):
    """Reloads the page on the Computers page and answers (first, last) card drawn, in ms after
    navigation start; the watch goes in as soon as the new document can take a script, and the
    figures count only when no card was there yet by then."""
    for _ in range(3):
        session.driver.execute_script("location.reload()")
        session.wait_for("return document.readyState !== 'loading' && !!document.body && "
                         "performance.getEntriesByType('navigation')[0]?.type === 'reload'", limit=30)
        session.driver.execute_script(WATCH_CARDS, count)
        session.wait_for("return window.__cards && window.__cards.last !== null", limit=120)
        cards = session.driver.execute_script("return window.__cards")
        if not cards["early"]:
            return cards["first"], cards["last"]
    raise AssertionError("the cards were drawn before the watch could start")


def main():
    loads = [os.getloadavg()[0]]
    figures = {}
    with StandinDaemon(scenario=fleet(3)) as zvd:
        bare = Session(BARE, "Bare WebKitGTK")
        try:
            quiet = settle(bare)
            figures["bare"] = span(bare)
            figures["bare"]["settle_s"] = quiet
        finally:
            bare.close()

        app = Session(APP, "RI Vidovo")
        try:
            on_computers(app, 3)
            figures["3"] = settled_span(app, zvd)

            on_terminal(app)
            figures["terminal"] = settled_span(app, zvd, TERMINAL_READY)

            zvd.set_scenario(fleet(3, waiting=True))
            on_approvals(app)
            figures["approvals"] = settled_span(app, zvd)

            on_computers(app, 3)
            zvd.set_scenario(fleet(300))
            first, last = cards_after_reload(app, 300)
            quiet = settle(app)
            figures["300"] = span(app, zvd)
            figures["300"]["settle_s"] = quiet
        finally:
            app.close()
    loads.append(os.getloadavg()[0])

    bare = figures["bare"]
    cases = ("3", "terminal", "approvals", "300")
    for case in cases:
        f = figures[case]
        if f["polls_per_s"] > 0:
            f["wakeups_per_poll"] = (f["wakeups_per_s"] - bare["wakeups_per_s"]) / f["polls_per_s"]
            for process in ("window", "web", "network"):
                key = f"wakeups_{process}_per_s"
                f[f"wakeups_{process}_per_poll"] = (f[key] - bare[key]) / f["polls_per_s"]
    for case in ("bare",) + cases:
        for key, value in figures[case].items():
            print(f"idle_{case}_{key}={value:.2f}")
    print(f"idle_3_cpu_ratio={figures['3']['cpu_s_per_min'] / figures['bare']['cpu_s_per_min']:.2f}")
    print(f"idle_3_wakeups_ratio={figures['3']['wakeups_per_s'] / figures['bare']['wakeups_per_s']:.2f}")
    print(f"idle_300_cpu_ratio={figures['300']['cpu_s_per_min'] / figures['3']['cpu_s_per_min']:.2f}")
    for page in ("terminal", "approvals"):
        web = figures[page]["wakeups_web_per_s"] / figures["3"]["wakeups_web_per_s"]
        print(f"idle_{page}_wakeups_web_vs_3={web:.2f}")
    print(f"cards_300_first_ms={first:.0f}")
    print(f"cards_300_last_ms={last:.0f}")
    print(f"idle_span_s={SPAN:.0f}")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")


if __name__ == "__main__":
    main()
