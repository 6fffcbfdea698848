#!/usr/bin/env bash
# Builds RI Vidovo and starts it against stand-ins of ZV that play an account with three sample
# computers, so that it can be seen working on a machine where ZV is not installed. A development
# aid, not a feature: the stand-ins are the test ones (tests/standins/), the computers are those of
# tests/e2e/scenarios/sample-computers.json, and the stream viewer is the stand-in one, which shows
# a window of its own in place of a picture (tests/standins/viewer/demo.py).
#
#   bash scripts/demo.sh [--signed-out] [RI VIDOVO ARGUMENTS...]
#   bash scripts/demo.sh --link URL
#
# --signed-out starts on the sign-in screen: any e-mail address, then the code 123456; from then on
# the stand-ins play this computer signed in with that address, as a member of the sample home.
# --link hands a link (zvremote://computers/<id>) to the demo's running window, as a second launch
# of RI Vidovo on the desktop would.
#
# Everything runs in a private network namespace (the stand-in daemons own the daemon ports there
# and nothing can leave it) with a throw-away home under build/demo, so neither a real ZV nor the
# user's own RI Vidovo settings are touched. Without a display it runs on a virtual one that a VNC
# viewer can see, through a VNC server that only this machine can reach. Ctrl+C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/build/demo

# ---- the stand-ins' world: a throw-away home with the stand-ins where RI Vidovo looks for the real
# tools, and a copy of the application with the stand-in viewer where an installed viewer lies
# (RI Vidovo finds its viewer from its own place). Also run by tests/e2e/test_demo.py:
#   demo.sh --set-up DIR APP DAEMON [--signed-out]
set_up() {
    local demo=$1 app=$2 daemon=$3 signed_out=$4
    rm -rf "$demo"
    mkdir -p "$demo/home/.local/bin" "$demo/config" "$demo/data" "$demo/cache" "$demo/tools" "$demo/app/zv-stream"
    mkdir -m 700 "$demo/run"
    cp tests/standins/zv "$demo/home/.local/bin/zv"
    cp tests/standins/tailscale "$daemon" "$demo/tools/"
    cp "$app" "$demo/app/ri-vidovo"
    ln -s "$root/tests/standins/zv-stream-view" "$demo/app/zv-stream/zv-stream-view"
    # A few files in this computer's home and in the Mac mini's, a home of its own (the stand-in
    # daemon's "~" for every computer it plays), so that both panes of Files have something to show
    # and a copy from one to the other lands somewhere else.
    cp -R tests/e2e/scenarios/sample-homes/workstation/. "$demo/home/"
    cp -R tests/e2e/scenarios/sample-homes/mac-mini "$demo/mac-home"
    python3 -c 'import json, sys; json.dump({"files": {"home": sys.argv[1]}}, sys.stdout)' "$demo/mac-home" \
        >"$demo/mac-home.json"
    # The account's tailnet as `tailscale status --json` shows it (tests/e2e/scenarios/sample-tailnet.json):
    # the sample computers on their tailnet addresses, Den PC asleep since a few minutes ago. RI Vidovo
    # lists them from there when this computer's daemon does not answer.
    python3 - tests/e2e/scenarios/sample-tailnet.json >"$demo/tools/tailscale.json" <<'EOF'
import datetime
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    status = json.load(f)
asleep = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
for peer in status["Peer"].values():
    if not peer["Online"]:
        peer["LastSeen"] = asleep.strftime("%Y-%m-%dT%H:%M:%SZ")
json.dump({"status": {"json": status}}, sys.stdout)
EOF
    # Den PC answers once, so RI Vidovo learns how to wake it; after that it sleeps. The Mac mini has a
    # clipboard to fetch, a screen to take pictures of, a terminal that echoes at a shell's prompt,
    # and a request waiting for approval, asked again each time it expires unanswered, so that it
    # still waits whenever a person comes to it. This computer makes home join codes.
    local compose=(python3 tests/e2e/scenarios/compose.py sample-computers.json
        den-awake-once.json mac-desk.json mac-approval.json home-invite.json "$demo/mac-home.json")
    if ((signed_out)); then
        "${compose[@]}" signed-out.json >"$demo/scenario.json"
    else
        "${compose[@]}" >"$demo/scenario.json"
    fi
    # What the stand-ins play once the sign-in screen has signed this computer in (the stand-in `zv`
    # runs the hook): the same account, this computer a member of its home, the address typed.
    "${compose[@]}" signed-in-member.json >"$demo/scenario-signed-in.json"
    printf '#!/usr/bin/env bash\nexec %q --signed-in %q "$1"\n' "$root/scripts/demo.sh" "$demo" >"$demo/tools/signed-in"
    chmod +x "$demo/tools/signed-in"
}
if [[ ${1:-} == --set-up ]]; then
    set_up "$2" "$3" "$4" "$([[ ${5:-} == --signed-out ]] && echo 1 || echo 0)"
    exit 0
fi

# ---- signed in through the stand-in `zv`: the stand-in daemon answers for that address from now on
#   demo.sh --signed-in DIR ADDRESS
if [[ ${1:-} == --signed-in ]]; then
    python3 - "$2/scenario-signed-in.json" "$2/daemon.control" "$3" <<'EOF'
import json
import socket
import sys

scenario_path, control, address = sys.argv[1:]
with open(scenario_path, encoding="utf-8") as f:
    scenario = json.load(f)
for rule in scenario["rules"]:
    if rule.get("role") == "local" and rule.get("path") == "/v1/info":
        rule["reply"]["json"]["owner"] = address
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(10)
    s.connect(control)
    s.sendall(json.dumps({"op": "scenario", "scenario": scenario}).encode() + b"\n")
    answer = json.loads(s.makefile(encoding="utf-8").readline())
if not answer.get("ok"):
    sys.exit("demo: the stand-in daemon refused the signed-in scenario: %s" % answer.get("error"))
EOF
    exit
fi

# ---- a link for the demo's window, handed on as a second launch of RI Vidovo hands it on ---------
#   demo.sh --link URL [DIR]      (DIR: the demo's folder, build/demo unless a test gives its own)
if [[ ${1:-} == --link ]]; then
    [[ $# -eq 2 || $# -eq 3 ]] || { echo "usage: bash scripts/demo.sh --link zvremote://computers/<id>" >&2; exit 64; }
    demo=${3:-$demo}
    # The running window holds the lock of its single-instance slot in the demo's runtime folder.
    # Without it the launch would be a new RI Vidovo, so it is not made.
    id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["identifier"])' config/app.json)
    lock=$demo/run/$id/instance.lock
    if [[ ! -e $lock ]] || flock -n "$lock" true; then
        echo "demo: the demo is not running here; start it with bash scripts/demo.sh, then send the link" >&2
        exit 1
    fi
    # In a namespace of its own too, so that even a window that quit a moment ago reaches nothing.
    HOME=$demo/home XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache \
        XDG_RUNTIME_DIR=$demo/run exec tests/standins/netns-run "$demo/app/ri-vidovo" "$2"
fi

# ---- inside the namespace: the stand-in daemon, then the application -----------------------------
#   demo.sh --inside-namespace DIR -- COMMAND [ARGS...]
# COMMAND is the application (tests start WebKitWebDriver instead, which starts it).
if [[ ${1:-} == --inside-namespace ]]; then
    demo=$2
    shift 3
    export HOME=$demo/home XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache \
        XDG_RUNTIME_DIR=$demo/run PATH=$demo/tools:$PATH \
        ZV_STANDIN_TAILSCALE_SCENARIO=$demo/tools/tailscale.json ZV_STANDIN_SIGNIN=code ZV_STANDIN_LOG=$demo/zv.log \
        ZV_VIEWER_STANDIN_DEMO=1 ZV_VIEWER_STANDIN_LOG=$demo/viewer.log ZV_STANDIN_SIGNIN_HOOK=$demo/tools/signed-in
    unset ZV_JOIN_CODE
    # A session bus of the demo's own when the caller's cannot be reached from here. It and the
    # services it starts (the accessibility bus) log to a file: what they say is no error of RI Vidovo.
    if [[ ${VIDOVO_DEMO_BUS:-} == own ]]; then
        : >"$demo/bus.address"
        dbus-daemon --session --nofork --nosyslog --print-address=3 3>"$demo/bus.address" >>"$demo/bus.log" 2>&1 </dev/null &
        bus=$!
        trap 'kill "$bus" 2>/dev/null || true' EXIT
        for _ in $(seq 100); do
            [[ -s $demo/bus.address ]] && break
            sleep 0.1
        done
        export DBUS_SESSION_BUS_ADDRESS
        DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$demo/bus.address")
        [[ -n $DBUS_SESSION_BUS_ADDRESS ]] || { cat "$demo/bus.log" >&2; echo "demo: the session bus did not start" >&2; exit 1; }
        # A keyring of its own on that bus, as a desktop session has one: a login keyring made and
        # unlocked with the password "vidovo", where RI Vidovo keeps its approver key without asking
        # for a password. It ends with the bus.
        printf 'vidovo' | gnome-keyring-daemon --unlock --components=secrets >>"$demo/bus.log" 2>&1 ||
            echo "demo: the keyring did not start (see $demo/bus.log); RI Vidovo will say so in Settings" >&2
    fi
    unset VIDOVO_DEMO_BUS
    # The Mac mini's stream port answers, so a stream to it starts at once; its daemon answers on its
    # tailnet address too, as a computer on the account's tailnet does.
    "$demo/tools/zv-standin-daemon" --listen local=127.0.0.1:7313 --listen connect=127.0.0.1:7314 \
        --listen home-mac=100.101.102.104:7313 --stream-port 192.168.77.20:47989 --control "$demo/daemon.control" \
        --scenario "$demo/scenario.json" --log "$demo/daemon.log" --die-with-parent >"$demo/daemon.out" 2>&1 &
    daemon=$!
    for _ in $(seq 100); do
        grep -qx ready "$demo/daemon.out" && break
        kill -0 "$daemon" 2>/dev/null || { cat "$demo/daemon.out" >&2; exit 1; }
        sleep 0.1
    done
    grep -qx ready "$demo/daemon.out" || { echo "demo: the stand-in daemon did not start" >&2; exit 1; }
    status=0
    "$@" || status=$?
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit "$status"
fi

# ---- without a display: a virtual one, seen through VNC --------------------------------------------
helpers=()
stop_helpers() {
    local pid
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Starts Xvfb on a display number no other server on this machine uses (taken as the tests take
# theirs) and x11vnc on it, outside the namespace so that a viewer can reach the VNC port; the window
# reaches the display through its socket file.
start_virtual_display() {
    local display=
    # The display's name comes once its server listens; nothing comes if it cannot start. The pipe
    # stays open for as long as the display is held.
    exec {displays}< <(exec python3 "$root/tests/e2e/displays.py" 1440x900 2>"$demo/xvfb.log")
    helpers+=($!)
    read -r display <&"$displays" || true
    [[ $display == :* ]] || { cat "$demo/xvfb.log" >&2; echo "demo: the virtual display did not start" >&2; exit 1; }
    export DISPLAY=$display
    unset XAUTHORITY
    # No password, so it listens on this machine only; -autoport takes the first free port from 5900.
    x11vnc -display "$display" -localhost -autoport 5900 -forever -shared -nopw -quiet >"$demo/vnc.out" 2>"$demo/vnc.log" &
    helpers+=($!)
    local port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^PORT=//p' "$demo/vnc.out")
        [[ -n $port ]] && break
        sleep 0.1
    done
    [[ -n $port ]] || { cat "$demo/vnc.log" >&2; echo "demo: the VNC server did not start" >&2; exit 1; }
    cat <<EOF
No display here: RI Vidovo runs on a virtual display ($DISPLAY). To see and use its window, point a
VNC viewer at localhost:$port on this machine, or from another computer first forward the port:
  ssh -L $port:localhost:$port ${USER:-root}@$(hostname)
and then point the viewer at localhost:$port there.
EOF
}
trap stop_helpers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

signed_out=0
if [[ ${1:-} == --signed-out ]]; then
    signed_out=1
    shift
fi

# ---- build, as scripts/run.sh does, in its build folder ------------------------------------------
. scripts/steps.sh
bash scripts/install-deps.sh
configure_and_build . build "RI Vidovo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF
# The stand-in daemon builds on its own, so the application's build keeps its tests off.
configure_and_build tests/standins/daemon build/standins "the stand-in daemon" -DCMAKE_BUILD_TYPE=RelWithDebInfo

step "Setting up the stand-ins and a throw-away home in $demo"
set_up "$demo" build/src/ri-vidovo build/standins/zv-standin-daemon "$signed_out"

# The display's cookie stays where it is when HOME moves; a Wayland socket is named by its full path.
export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
if [[ -n ${WAYLAND_DISPLAY:-} && $WAYLAND_DISPLAY != /* && -n ${XDG_RUNTIME_DIR:-} ]]; then
    export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY
fi

signin_note=
((signed_out)) && signin_note=$'Sign in with any e-mail address and the code 123456.\n'
cat <<EOF
RI Vidovo against stand-ins of ZV. The sample account:
  Workstation   this computer
  Mac mini      online, on the home network: Stream opens a stand-in viewer's window (no picture);
                a request waits on it for approval (Approvals)
  Den PC        answers once, then sleeps: after about 30 s its card offers Wake, which the Mac mini sends
${signin_note}To bring the window forward with the Mac mini's card highlighted, from another terminal:
  bash scripts/demo.sh --link zvremote://computers/acct.home-mac
Ctrl+C here stops it all.
What the stand-in daemon received: $demo/daemon.log; the stand-in viewer: $demo/viewer.log;
the session bus's own messages: $demo/bus.log
EOF

# Only sockets named by a path reach into the namespace: a display over TCP (host:N, as SSH forwards
# it) or a bus on an abstract socket stays outside.
if [[ -z ${WAYLAND_DISPLAY:-} && ${DISPLAY:-} != :* && ${DISPLAY:-} != unix:* ]]; then
    start_virtual_display
fi
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} || $DBUS_SESSION_BUS_ADDRESS == *abstract=* ]]; then
    export VIDOVO_DEMO_BUS=own
fi
step "Starting the stand-ins and RI Vidovo in a private network namespace"
status=0
tests/standins/netns-run "$root/scripts/demo.sh" --inside-namespace "$demo" -- "$demo/app/ri-vidovo" "$@" || status=$?
exit "$status"
