"""Prints what a turning loader costs the window, as key=value lines, each beside its anchor from the
same run: the same loaders alone (their markup, size, colour and the page's own rules for them, taken
from the window's page as it runs) in a plain page of the bare window, painted the same way (without
compositing where the computer has no GPU, as the window is; bench/loader_alone.html).

Places (BENCH_LOADERS, comma-separated; all by default), each in a window of its own:

terminal   the terminal's overlay while it opens and waits for approval (the Mac mini's terminal
           socket is never answered)
waking     Den PC's Wake button while it is woken (through the Mac mini, which never answers)
pairing    the Mac mini's card while a stream launches and its pairing waits for approval (the stand-in
           viewer's pairing never ends, and the Mac mini lists the request)
reconnect  the stream controls while a stream reconnects (the stand-in viewer says so, and stays)

Once a place's loaders turn, BENCH_LOADER_ROUNDS rounds (3), each a span of BENCH_LOADER_S seconds
(10) of the window and then one of the anchor, each span with the other page's animations paused:

loader_<place>_loaders            the loaders turning there, by size in px
loader_<place>_cpu_s_per_min      CPU seconds a minute of the window's processes (ours and WebKit's web
                                  and network processes), the median of the rounds
loader_<place>_native_cpu_s_per_min  ours alone; loader_<place>_web_cpu_s_per_min the web process alone
loader_<place>_alone_cpu_s_per_min   the anchor's (the bare window's processes), and
loader_<place>_alone_web_cpu_s_per_min  its web process alone
loader_<place>_ratios             window / anchor in each round
loader_<place>_ratio              their median (aim: at most 1.5)
load_1min                         the machine's load average before and after

Runs inside a private network namespace (the stand-in owns the daemon ports), under Xvfb.
"""

import glob
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e", "scenarios"))
from conftest import Session, app_with_standin_viewer, virtual_screen  # noqa: E402
from compose import compose  # noqa: E402
from standin_daemon import StandinDaemon  # noqa: E402
from idle import BARE, cpu_seconds, proc_text, window_pids  # noqa: E402

SPAN = float(os.environ.get("BENCH_LOADER_S", "10"))
ROUNDS = int(os.environ.get("BENCH_LOADER_ROUNDS", "3"))
SETTLE = 3.0  # after the loaders turn, before the first span: the page's own start settles
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STANDINS = os.path.join(ROOT, "tests", "standins")
MAC, MAC_IP = "acct.home-mac", "192.168.77.20"

# The turning loaders of the page, and the page's own rules for them.
LOADERS = """
const spins = [...document.querySelectorAll('.spin')].filter((e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && e.getAnimations({subtree: true}).some((a) => a.playState === 'running');
});
const names = new Set(spins.flatMap((e) => e.getAnimations({subtree: true}).map((a) => a.animationName)));
const rules = [];
for (const sheet of document.styleSheets) {
  for (const rule of sheet.cssRules) {
    if (rule instanceof CSSStyleRule && rule.selectorText.startsWith('.spin')) rules.push(rule.cssText);
    if (rule instanceof CSSKeyframesRule && names.has(rule.name)) rules.push(rule.cssText);
  }
}
return {rules: rules.join('\\n'), background: getComputedStyle(document.body).backgroundColor,
        loaders: spins.map((e) => ({markup: e.outerHTML, colour: getComputedStyle(e).color,
                                    size: e.getAttribute('width')}))};
"""
PAUSE = """
if (!document.getElementById('__bench_pause')) {
  const s = document.createElement('style');
  s.id = '__bench_pause';
  s.textContent = '*, *::before, *::after { animation-play-state: paused !important; }';
  document.head.append(s);
}
"""
RESUME = "document.getElementById('__bench_pause')?.remove();"


def scenario(place):
    s = compose("sample-computers.json")
    s["rules"][:0] = [{"peer": "home-mac", "path": "/v1/terminal", "reply": {"silent": True}},
                      {"peer": "home-mac", "method": "POST", "path": "/v1/wake", "reply": {"silent": True}}]
    s["stream"] = {"bind_mode": "direct", "bind_address": MAC_IP, "clients": [], "hold": True}
    if place == "pairing":
        s["approvals"] = {"lists": {"home-mac": [
            {"id": "req-pair", "caller": "ri-vidovo", "scope": "control", "endpoint": "/v1/stream/pair",
             "summary": "pair the stream viewer of Workstation", "requester_kind": "connect",
             "requester_device": "workstation"}]}}
    return s


def stand_in_streaming(env, paired):
    """The stand-in `zv` in the session's home and the stand-in viewer's world: paired with the Mac
    (as an earlier run would have left it) or not, its pairing never ending, and a stream that
    connects, then reconnects for good."""
    home_bin = os.path.join(env["HOME"], ".local", "bin")
    os.makedirs(home_bin)
    shutil.copy(os.path.join(STANDINS, "zv"), os.path.join(home_bin, "zv"))
    env["ZV_VIEWER_STANDIN_SCENARIO"] = json.dumps({"pair": [{"outcome": "slow", "slow_ms": 3600000}]})
    connected = {"event": "connected", "width": 1920, "height": 1080, "fps": 60, "bitrate_kbps": 20000}
    reconnecting = {"event": "reconnecting", "reason": "network", "attempt": 1}
    env["ZV_VIEWER_STANDIN_RUN"] = f"serve; send {json.dumps(connected)}; send {json.dumps(reconnecting)}; wait-exit"
    config = os.path.join(env["XDG_DATA_HOME"], "dir.ud.idovez", "stream-view")
    os.makedirs(os.path.join(config, "hosts"))
    with open(os.path.join(config, "client.pem"), "w") as f:
        f.write("stand-in client certificate\n")
    if paired:
        with open(os.path.join(config, "hosts", MAC_IP + ".pem"), "w") as f:
            f.write("stand-in host certificate\n")


def press(session, script, limit=30):
    """Presses the button `script` finds (from the page, so no pointer hovers anywhere)."""
    session.wait_for(f"const b = (() => {{ {script} }})();"
                     "if (b && !b.disabled && b.getAttribute('aria-disabled') !== 'true') { b.click(); return true; }"
                     "return false;", limit=limit)


def card_button(test_id, device=MAC):
    return f"return document.getElementById('computer-{device}')?.querySelector(\"[data-testid='{test_id}']\");"


def bring_terminal(session):
    session.driver.execute_script("location.hash = arguments[0]", f"#/computers/{MAC}")
    press(session, "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Terminal');")
    session.wait_for("return !!document.querySelector('.terminal-overlay .spin')", limit=30)


def bring_waking(session):
    session.wait_for("return !!document.getElementById('computer-acct.den-pc')?.querySelector('button.wake')", limit=30)
    press(session, "return document.getElementById('computer-acct.den-pc').querySelector('button.wake');")
    session.wait_for("return !!document.querySelector('button.wake .spin')", limit=30)


def bring_pairing(session):
    press(session, card_button("card-stream"))
    session.wait_for("return document.querySelector('.launch-steps .current')?.textContent"
                     ".includes('Waiting for approval')", limit=60)


def bring_reconnect(session):
    press(session, card_button("card-stream"))
    session.wait_for("return document.querySelector(\"[data-testid='stream-chip']\")?.textContent"
                     ".includes('Reconnecting')", limit=60)


PLACES = {"terminal": bring_terminal, "waking": bring_waking, "pairing": bring_pairing, "reconnect": bring_reconnect}


def open_window(place, folder):
    """A new window on the sample account, with Den PC's network address learnt and the stream
    viewer's world set up for `place`."""
    binary = app_with_standin_viewer(os.path.join(folder, f"app-{place}"))
    session = Session(binary, "RI Vidovo", prepare=lambda env: stand_in_streaming(env, paired=place != "pairing"))
    session.driver.execute_script("localStorage.setItem('zvstream.macs', arguments[0])",
                                  json.dumps({"acct.den-pc": [{"ip": "192.168.77.30", "mac": "d8:bb:c1:77:00:30"}]}))
    session.driver.execute_script("location.reload()")
    session.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}", limit=30)
    return session


def processes(session):
    """{"native": pids, "web": pids, "all": pids}: the window's own process (or the bare window's)
    and WebKit's, not the programs it started (the stream viewer)."""
    pids = {"native": [], "web": [], "all": []}
    for pid in window_pids(session):
        comm = proc_text(f"/proc/{pid}/comm").strip()
        try:
            program = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue  # one that ended
        if comm.startswith("WebKitWebProc"):
            pids["web"].append(pid)
        elif program in ("ri-vidovo", "vidovo-bare-window"):
            pids["native"].append(pid)
        elif not comm.startswith("WebKit"):
            continue
        pids["all"].append(pid)
    return pids


def span(session):
    """CPU seconds a minute over one span: {"all", "native", "web"}."""
    pids = processes(session)
    before = {k: cpu_seconds(v) for k, v in pids.items()}
    start = time.monotonic()
    time.sleep(SPAN)
    elapsed = time.monotonic() - start
    return {k: (cpu_seconds(v) - before[k]) * 60 / elapsed for k, v in pids.items()}


def measure(window, alone):
    """The rounds of one place: (window spans, anchor spans)."""
    loaders = window.driver.execute_script(LOADERS)
    assert loaders["loaders"], "no loader turns in the window"
    alone.driver.execute_script("window.__loaders.show(...arguments)", loaders["rules"], loaders["loaders"],
                                loaders["background"])
    alone.driver.execute_script(RESUME)
    alone.wait_for("return document.getAnimations().some((a) => a.playState === 'running')")
    for page in (window, alone):
        assert page.driver.execute_script("return document.visibilityState") == "visible", "a page is not shown"
    time.sleep(SETTLE)
    spans = {"window": [], "alone": []}
    for _ in range(ROUNDS):
        for name, page, other in (("window", window, alone), ("alone", alone, window)):
            other.driver.execute_script(PAUSE)
            page.driver.execute_script(RESUME)
            spans[name].append(span(page))
    window.driver.execute_script(RESUME)
    alone.driver.execute_script(PAUSE)
    return [l["size"] for l in loaders["loaders"]], spans


def main():
    places = [p for p in os.environ.get("BENCH_LOADERS", ",".join(PLACES)).split(",") if p]
    unknown = set(places) - set(PLACES)
    assert not unknown, f"no such place: {', '.join(sorted(unknown))} (known: {', '.join(PLACES)})"
    # The anchor is painted as the window is: without compositing where there is no GPU.
    env = {} if glob.glob("/dev/dri/renderD*") else {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
    loads = [os.getloadavg()[0]]
    figures = {}
    # The anchor on a screen of its own: a window that another covers is not drawn, nor are its animations run.
    with tempfile.TemporaryDirectory() as folder, virtual_screen(1600, 1000) as screen:
        os.symlink(os.path.join(ROOT, "bench", "loader_alone.html"), os.path.join(folder, "index.html"))
        alone = Session(BARE, "Bare WebKitGTK", args=[f"--files={folder}"], env={**env, "DISPLAY": screen})
        try:
            alone.driver.get("zvapp://localhost/files/index.html")
            alone.wait_for("return !!window.__loaders")
            for place in places:
                with StandinDaemon(scenario=scenario(place), extra_args=("--stream-port", f"{MAC_IP}:47989")):
                    window = open_window(place, folder)
                    try:
                        PLACES[place](window)
                        figures[place] = measure(window, alone)
                    finally:
                        window.close()
        finally:
            alone.close()
    loads.append(os.getloadavg()[0])

    for place, (sizes, spans) in figures.items():
        def median(name, key):
            return statistics.median(s[key] for s in spans[name])
        ratios = [w["all"] / a["all"] for w, a in zip(spans["window"], spans["alone"])]
        print(f"loader_{place}_loaders={','.join(sizes)}")
        print(f"loader_{place}_cpu_s_per_min={median('window', 'all'):.2f}")
        print(f"loader_{place}_native_cpu_s_per_min={median('window', 'native'):.2f}")
        print(f"loader_{place}_web_cpu_s_per_min={median('window', 'web'):.2f}")
        print(f"loader_{place}_alone_cpu_s_per_min={median('alone', 'all'):.2f}")
        print(f"loader_{place}_alone_web_cpu_s_per_min={median('alone', 'web'):.2f}")
        print(f"loader_{place}_ratios={','.join(f'{r:.2f}' for r in ratios)}")
        print(f"loader_{place}_ratio={statistics.median(ratios):.2f}")
    print(f"loader_span_s={SPAN:.0f}")
    print(f"load_1min={loads[0]:.1f},{loads[1]:.1f}")


if __name__ == "__main__":
    main()
