#!/usr/bin/env bash
# Inside the demo's private network namespace: a session bus when the caller's cannot be reached
# from here, the stand-in daemon, then the application. Run by scripts/demo.sh through netns-run,
# and by the end-to-end tests, whose COMMAND is WebKitWebDriver, which starts the application.
#
#   bash scripts/demo/in-namespace.sh DIR -- COMMAND [ARGS...]
#
# With VIDOVO_DEMO_BUS=own it starts the session bus of its own, with a keyring.
set -euo pipefail
[[ $# -ge 3 && $2 == -- ]] || { echo "usage: bash scripts/demo/in-namespace.sh DIR -- COMMAND [ARGS...]" >&2; exit 64; }
demo=$(realpath "$1")
shift 2
. "$(dirname "$0")/../headless.sh"
stop_helpers_at_exit
export HOME=$demo/home XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache \
    XDG_RUNTIME_DIR=$demo/run PATH=$demo/tools:$PATH \
    ZV_STANDIN_TAILSCALE_SCENARIO=$demo/tools/tailscale.json ZV_STANDIN_SIGNIN=code ZV_STANDIN_LOG=$demo/zv.log \
    ZV_VIEWER_STANDIN_DEMO=1 ZV_VIEWER_STANDIN_LOG=$demo/viewer.log ZV_STANDIN_SIGNIN_HOOK=$demo/tools/signed-in
unset ZV_JOIN_CODE
if [[ ${VIDOVO_DEMO_BUS:-} == own ]]; then
    start_session_bus "$demo" demo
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
helpers+=($!)
for _ in $(seq 100); do
    grep -qx ready "$demo/daemon.out" && break
    kill -0 "${helpers[-1]}" 2>/dev/null || { cat "$demo/daemon.out" >&2; exit 1; }
    sleep 0.1
done
grep -qx ready "$demo/daemon.out" || { echo "demo: the stand-in daemon did not start" >&2; exit 1; }
status=0
"$@" || status=$?
exit "$status"
