"""Streaming another computer's screen in the real window, against the stand-in viewer, `zv` and daemons.

The account is the sample one (tests/e2e/scenarios/sample-computers.json), signed in. "Mac mini" is on
the home network (192.168.77.20), reached through the connect service; its stream port listens in the
private network namespace. The window runs a copy of the application with the stand-in viewer beside
it, as an installed viewer would lie.

In order, as a person would go: open a stream from the Mac's card, see it connect, change its quality,
switch clipboard sync on and off, stop it and see the card return; then, with the pairing gone, pair
again while the Mac's daemon holds the request for its owner's approval, cancel that, and pair once
more with the approval given.
"""

import json
import os
import shutil
import time

import pytest
from selenium.webdriver.common.by import By

import conftest
from conftest import HANG_LIMIT, Session, app_with_standin_viewer, needs_private_net

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "standins")
from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

MAC = "acct.home-mac"
MAC_IP = "192.168.77.20"


def scenario(hold=False):
    s = compose("sample-computers.json")
    for rule in s["rules"]:
        if rule.get("peer") == "home-mac" and rule.get("path") == "/v1/info":
            rule["reply"]["json"]["capabilities"] += ["clipboard_sync", "voice"]
    s["stream"] = {"bind_mode": "direct", "bind_address": MAC_IP, "clients": [], "hold": hold}
    return s


def stand_in_streaming(env, logs, pairings):
    """Puts the stand-in `zv` into a session's home and pairs its stand-in viewer with the Mac, as an
    earlier run would have (the viewer's identity and the Mac's pinned certificate); the viewer's
    pairings go as `pairings` says, and both log into the folder `logs`. Answers the viewer's folder."""
    home_bin = os.path.join(env["HOME"], ".local", "bin")
    os.makedirs(home_bin)
    shutil.copy(os.path.join(STANDINS, "zv"), os.path.join(home_bin, "zv"))
    env["ZV_STANDIN_LOG"] = os.path.join(logs, "zv.log")
    env["ZV_VIEWER_STANDIN_LOG"] = os.path.join(logs, "viewer.log")
    env["ZV_VIEWER_STANDIN_SCENARIO"] = json.dumps({"pair": pairings})
    config = os.path.join(env["XDG_DATA_HOME"], "dir.ud.idovez", "stream-view")
    os.makedirs(os.path.join(config, "hosts"))
    with open(os.path.join(config, "client.pem"), "w") as f:
        f.write("stand-in client certificate\n")
    with open(os.path.join(config, "hosts", MAC_IP + ".pem"), "w") as f:
        f.write("stand-in host certificate\n")
    return config


class World(conftest.World):
    def __init__(self, zvd, session, root):
        super().__init__(session, root)
        self.zvd = zvd

    def card(self):
        return self.app.driver.execute_script("return document.getElementById(arguments[0])", f"computer-{MAC}")


@pytest.fixture(scope="module")
def world():
    root = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"vidovo-e2e-stream-{os.getpid()}")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)

    def prepare(env):
        env["ZV_JOIN_CODE"] = "must-not-reach-children"
        # The viewer's first pairing waits for its host until it is cancelled; the next succeeds.
        world_env["config"] = stand_in_streaming(env, root, [{"outcome": "slow", "slow_ms": 600000}, {"outcome": "success"}])

    world_env = {}
    binary = app_with_standin_viewer(os.path.join(root, "app"))
    with StandinDaemon(scenario=scenario(), extra_args=("--stream-port", f"{MAC_IP}:47989")) as zvd:
        session = Session(binary, "RI Vidovo", prepare=prepare)
        try:
            w = World(zvd, session, root)
            w.config = world_env["config"]
            yield w
        finally:
            session.close()
            shutil.rmtree(root, ignore_errors=True)


def test_streams_the_mac_from_its_card_and_stops(world):
    app = world.app
    app.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
    world.wait_test_id("card-stream")
    wait_stream_button(app)
    world.by_test_id("card-stream", world.card()).click()

    world.wait_test_id("stream-live-bar")
    world.wait_line("viewer.log", lambda l: l.startswith("args\t") and f"--host\t{MAC_IP}" in l)
    args = next(l for l in world.lines("viewer.log") if l.startswith("args\t")).split("\t")[1:]
    assert args[args.index("--label") + 1] == "Mac mini"
    assert "join_code unset" in world.lines("viewer.log")
    # The application waited for the Mac's stream port before it started the viewer.
    assert any(e.get("kind") == "stream_connect" for e in world.zvd.log())

    # Quality: the controls send the new size to the running viewer.
    world.by_test_id("live-bar-controls").click()
    world.wait_test_id("stream-quality")
    quality = world.by_test_id("stream-quality")
    quality.find_element(By.XPATH, ".//button[normalize-space()='1440p']").click()
    world.wait_line("viewer.log", lambda l: l.startswith("recv ") and '"set_quality"' in l and "2560" in l)

    # Clipboard sync runs as `zv clip-sync` for the Mac's account id, and stops with the switch. The
    # switch is usable once the Mac's capabilities have arrived, which a loaded machine can delay.
    app.wait_for("const s = document.querySelector(\"[data-testid='clipboard-switch']\"); return s && !s.disabled;")
    world.by_test_id("clipboard-switch").click()
    world.wait_line("zv.log", lambda l: l.startswith("args\tclip-sync\thome-mac"))
    app.wait_for("return document.querySelector(\"[data-testid='clipboard-switch']\").getAttribute('aria-checked')"
                 " === 'true'")
    world.by_test_id("clipboard-switch").click()
    world.wait_line("zv.log", lambda l: l == "sigint")
    assert "join_code set" not in world.lines("zv.log")
    app.screenshot("stream-controls")

    # Switched off while it starts: the session is stopped with its id as soon as that is known,
    # and the switch stays off when the native side's "started" event arrives after the stop. The
    # stand-in may be stopped before it writes its log, so the page's calls and the processes tell.
    zv = os.path.join(app.env["HOME"], ".local", "bin", "zv")
    for switch, verb in (("clipboard-switch", "clip-sync"), ("microphone-switch", "voice")):
        app.wait_for(f"const s = document.querySelector(\"[data-testid='{switch}']\"); return s && !s.disabled;")
        calls = toggle_while_starting(app, switch)
        assert calls[0] == "switched off"
        started = next(c for c in calls[1:] if c["cmd"] == "helper_start")
        assert isinstance(started["answer"], int), calls
        stops = app.wait_for("return (window.__helperCalls || []).filter((c) => c.cmd === 'helper_stop')"
                             ".map((c) => c.args.id)")
        assert stops == [started["answer"]]
        end = time.monotonic() + HANG_LIMIT
        while helpers_running(zv, verb):
            assert time.monotonic() < end, f"the {verb} session switched off while starting still runs"
            time.sleep(0.05)
        assert app.driver.execute_script(
            f"return document.querySelector(\"[data-testid='{switch}']\").getAttribute('aria-checked')") == "false"

    world.by_test_id("live-bar-stop").click()
    world.wait_line("viewer.log", lambda l: l == 'recv {"cmd":"disconnect"}')
    world.wait_test_id("stream-live-bar", present=False)
    world.wait_test_id("card-stream")


# What of the page's controls in view lies under the dock, and whether a click on the card's Stop
# lands on it; with the main column scrolled to its top, and to its end.
DOCK_COVERS = """
const [mac, where] = arguments;
const main = document.querySelector("main");
const dock = document.querySelector(".stream-dock");
if (!main || !dock) return null;
main.scrollTop = where === "top" ? 0 : main.scrollHeight;
const d = dock.getBoundingClientRect();
const m = main.getBoundingClientRect();
const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const covered = [...main.querySelectorAll("button, a[href], input, select, [role=switch], [tabindex]")]
  .filter((c) => {
    const r = c.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && meets(r, m) && meets(r, d);
  })
  .map((c) => c.getAttribute("data-testid") || c.getAttribute("aria-label") || c.textContent.trim());
const stop = document.getElementById(mac).querySelector("[data-testid='live-bar-stop']");
stop.scrollIntoView({ block: "center" });
const s = stop.getBoundingClientRect();
const hit = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
return { covered, stopHit: !!hit && stop.contains(hit) };
"""


def test_the_dock_never_covers_the_page(world):
    app = world.app
    wait_stream_button(app)
    world.by_test_id("card-stream", world.card()).click()
    world.wait_test_id("stream-live-bar")
    app.wait_for("return !!document.querySelector('.stream-dock')")
    try:
        for width, height in ((1280, 800), (960, 620)):
            app.driver.set_window_size(width, height)
            app.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", width, height)
            for where in ("top", "end"):
                result = wait_dock_clear(app, where)
                assert result["covered"] == [] and result["stopHit"], (width, height, where, result)
            app.screenshot(f"stream-dock-{width}x{height}")
        # A real click on Stop reaches it.
        world.by_test_id("live-bar-stop", world.card()).click()
        world.wait_test_id("stream-live-bar", present=False)
    finally:
        app.driver.set_window_size(1240, 800)


def wait_dock_clear(app, where, limit=HANG_LIMIT):
    """The dock's cover of the page once it is clear, else the last one seen; the dock's size reaches
    the layout a frame after the window's does."""
    end = time.monotonic() + limit
    while True:
        result = app.driver.execute_script(DOCK_COVERS, f"computer-{MAC}", where)
        if result and not result["covered"] and result["stopHit"] or time.monotonic() > end:
            return result
        time.sleep(0.05)


def test_pairs_while_the_owner_approves_and_a_cancel_stops_a_pairing(world):
    app = world.app
    # The pairing is gone on this side; the Mac's daemon holds pairing requests for its owner.
    os.remove(os.path.join(world.config, "hosts", MAC_IP + ".pem"))
    world.zvd.set_scenario(scenario(hold=True))
    app.driver.get(app.driver.current_url)  # a fresh page, so no status is remembered
    app.wait_for("return !!document.getElementById(arguments[0])", f"computer-{MAC}")
    wait_stream_button(app)

    # First attempt: held, then cancelled from the card.
    observe_calls(app)
    app.driver.execute_script(
        "window.__pairings = []; window.__onCall = (c) => { if (c.cmd === 'stream_pair') window.__pairings.push(c); };")
    since = world.zvd.clear()
    world.by_test_id("card-stream", world.card()).click()
    wait_pair_request(world, since)
    world.by_test_id("stream-launch-cancel", world.card()).click()
    world.wait_test_id("stream-launch", present=False)
    # The card gives way at once; the pairing itself ends when the native side answers it, and
    # until then a new one would be refused as already running.
    ended = app.wait_for("const p = window.__pairings; return p.length > 0 && p[0];")
    assert (ended["answer"] or {}).get("error") == "cancelled", ended
    assert not os.path.exists(os.path.join(world.config, "hosts", MAC_IP + ".pem"))

    # Second attempt: the owner approves, the pairing completes and the stream opens.
    since = world.zvd.clear()
    wait_stream_button(app)
    world.by_test_id("card-stream", world.card()).click()
    wait_pair_request(world, since)
    world.zvd.control("stream_release")
    world.wait_test_id("stream-live-bar")
    assert os.path.exists(os.path.join(world.config, "hosts", MAC_IP + ".pem"))
    world.by_test_id("live-bar-stop").click()
    world.wait_test_id("stream-live-bar", present=False)


def helpers_running(zv, verb):
    """The live processes running the stand-in `zv` at `zv` as `zv <verb>`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and zv.encode() in args and verb.encode() in args:
            found.append(int(entry))
    return found


def observe_calls(app):
    """From now on, until the page is loaded again, every native command the page sends is handed
    with its answer (`answer`, or `error` for a command error) to `window.__onCall`, once answered."""
    app.driver.execute_script(
        """
        const handler = window.webkit.messageHandlers.zv;
        if (handler.__observed) return;
        // Held, so that the garbage collector cannot drop this object with its patched method, after
        // which the page would be handed a fresh one that nobody observes.
        window.__observedHandler = handler;
        const sent = new Map();
        const answered = (target, payload) => {
          const call = sent.get(Number(target));
          if (!call) return;
          sent.delete(Number(target));
          const { value, error } = JSON.parse(payload);
          if (window.__onCall) window.__onCall({ ...call, answer: value, error });
        };
        // Answers come in the reply to their message (those ready at once, by call number), or
        // later through the delivery point under the call's number.
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (text) => {
          // One call, or the calls the page gathered into one message.
          for (const call of [JSON.parse(text)].flat()) sent.set(call.call, call);
          return post(text).then((answers) => {
            if (answers && typeof answers === "object")
              for (const [target, payload] of Object.entries(answers)) answered(target, payload);
            return answers;
          });
        };
        const ipc = window.__ZV_IPC__;
        window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload) => {
          ipc.deliver(kind, target, index, payload);
          if (kind === "reply") answered(target, payload);
        } };
        handler.__observed = true;
        """)


def toggle_while_starting(app, test_id):
    """Switches `test_id` on and, in the same task of the page (so no answer of the native side can
    come between), off again as soon as it shows on. Answers "switched off" (or what went wrong),
    then the helper commands the page sent meanwhile with their answers; later ones keep being
    recorded in `window.__helperCalls`."""
    observe_calls(app)
    return app.driver.execute_async_script(
        """
        const [id, done] = arguments;
        const sw = () => document.querySelector(`[data-testid='${id}']`);
        const calls = (window.__helperCalls = []);
        window.__onCall = (call) => {
          if (call.cmd.startsWith("helper_")) window.__helperCalls.push(call);
        };
        sw().click();
        (async () => {
          for (let i = 0; i < 10000 && sw().getAttribute("aria-checked") !== "true"; i++) await Promise.resolve();
          if (sw().getAttribute("aria-checked") !== "true") return done(["never on"]);
          sw().click();
          for (let i = 0; i < 10000 && sw().getAttribute("aria-checked") !== "false"; i++) await Promise.resolve();
          if (sw().getAttribute("aria-checked") !== "false") return done(["still on"]);
          while (!calls.some((c) => c.cmd === "helper_start")) await new Promise((r) => setTimeout(r, 20));
          done(["switched off", ...calls]);
        })();
        """, test_id)


def wait_stream_button(app):
    """Waits until the Mac's card offers a usable Stream button (its reason gone, if it had one)."""
    app.wait_for("const b = document.getElementById(arguments[0]).querySelector(\"[data-testid='card-stream']\");"
                 " return b && !b.disabled && b.getAttribute('aria-disabled') !== 'true'", f"computer-{MAC}")


def wait_pair_request(world, since, limit=HANG_LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if world.zvd.requests(since, path="/v1/stream/pair"):
            return
        time.sleep(0.1)
    raise AssertionError("no pairing request reached the Mac's daemon")
