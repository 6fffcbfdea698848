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
# of RI Vidovo on the desktop would (scripts/demo/link.sh).
#
# Everything runs in a private network namespace (the stand-in daemons own the daemon ports there
# and nothing can leave it) with a throw-away home under build/demo, so neither a real ZV nor the
# user's own RI Vidovo settings are touched. Without a display it runs on a virtual one that a VNC
# viewer can see, through a VNC server that only this machine can reach. Ctrl+C stops it all. One
# demo runs in a folder at a time: a second start says where the running one shows, and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --link ]]; then
    shift
    exec bash scripts/demo/link.sh "$@"
fi
root=$PWD
demo=$root/build/demo

# A second demo here would wipe the first one's home, logs and sockets in build/demo and open a
# window of its own, which links would then reach. So the whole run holds a lock beside that folder
# (everything it starts holds it too, so it goes once nothing of the demo runs), and the lock's file
# says where the running demo shows, for a second start to tell.
mkdir -p build
exec {lock}<>build/demo.lock
if ! flock -n "$lock"; then
    where=$(cat build/demo.lock)
    echo "demo: a demo already runs in this folder, ${where:-starting}. Use that one (bash scripts/demo.sh --link URL sends a link to its window), or stop it with Ctrl+C in its terminal before starting another." >&2
    exit 1
fi
runs_where() { printf '%s' "$*" >build/demo.lock; }
runs_where "still being built and set up (its terminal says when its window shows)"

. scripts/headless.sh
stop_helpers_at_exit

signed_out=()
if [[ ${1:-} == --signed-out ]]; then
    signed_out=(--signed-out)
    shift
fi

# ---- build, as scripts/run.sh does, in its build folder ------------------------------------------
. scripts/steps.sh
bash scripts/install-deps.sh
configure_and_build . build "RI Vidovo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF
# The stand-in daemon builds on its own, so the application's build keeps its tests off.
configure_and_build tests/standins/daemon build/standins "the stand-in daemon" -DCMAKE_BUILD_TYPE=RelWithDebInfo

step "Setting up the stand-ins and a throw-away home in $demo"
bash scripts/demo/set-up.sh "$demo" build/src/ri-vidovo build/standins/zv-standin-daemon "${signed_out[@]}"

# The display's cookie stays where it is when HOME moves; a Wayland socket is named by its full path.
export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
if [[ -n ${WAYLAND_DISPLAY:-} && $WAYLAND_DISPLAY != /* && -n ${XDG_RUNTIME_DIR:-} ]]; then
    export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY
fi

signin_note=
((${#signed_out[@]})) && signin_note=$'Sign in with any e-mail address and the code 123456.\n'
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
    start_virtual_display "$demo" demo
    runs_where "on the virtual display $DISPLAY, seen through the VNC server at localhost:$vnc_port"
elif [[ -n ${WAYLAND_DISPLAY:-} ]]; then
    runs_where "on this desktop's display ($WAYLAND_DISPLAY)"
else
    runs_where "on this desktop's display ($DISPLAY)"
fi
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} || $DBUS_SESSION_BUS_ADDRESS == *abstract=* ]]; then
    export VIDOVO_DEMO_BUS=own
fi
step "Starting the stand-ins and RI Vidovo in a private network namespace"
run_window tests/standins/netns-run bash "$root/scripts/demo/in-namespace.sh" "$demo" -- "$demo/app/ri-vidovo" "$@"
if ((window_status > 0 && window_status < 128)); then display_lost "bash scripts/demo.sh" || true; fi
exit "$window_status"
