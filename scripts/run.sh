#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo and starts it. Without a display (over SSH, say) it
# starts on a virtual one that a VNC viewer can see, through a VNC server that only this machine can
# reach, as the demo does; the logs of those are in build/run/. Ctrl+C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
. scripts/headless.sh
bash scripts/install-deps.sh
configure_and_build . build "RI Vidovo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF
# Installed under /usr/local so that the desktop entry routes zvremote: and zvstream: links here.
step "Installing RI Vidovo under /usr/local"
cmake --install build --prefix /usr/local >/dev/null
command -v update-desktop-database >/dev/null && update-desktop-database -q /usr/local/share/applications || true
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  step "Starting RI Vidovo"
  exec /usr/local/bin/ri-vidovo "$@"
fi
# A RI Vidovo that runs already only takes this start's arguments to its window, which shows where
# it was started: a display started here would show nothing.
if instance_runs "${XDG_RUNTIME_DIR:-}"; then
  step "RI Vidovo runs already: handing this start to its window (its own start said where that shows)"
  exec /usr/local/bin/ri-vidovo "$@"
fi
logs=$PWD/build/run
mkdir -p "$logs"
stop_helpers_at_exit
step "No display found: starting a virtual display and a VNC server (their logs: $logs/)"
start_virtual_display "$logs" run.sh --password
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  : >"$logs/bus.log"
  start_session_bus "$logs" run.sh
  echo "No session bus here: RI Vidovo has one of its own, whose messages go to $logs/bus.log"
fi
step "Starting RI Vidovo (Ctrl+C here stops it, the virtual display and the VNC server)"
run_window /usr/local/bin/ri-vidovo "$@"
exit "$window_status"
