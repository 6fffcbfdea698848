#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
bash scripts/install-deps.sh
configure_and_build . build "RI Vidovo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF
# Installed under /usr/local so that the desktop entry routes zvremote: and zvstream: links here.
step "Installing RI Vidovo under /usr/local"
cmake --install build --prefix /usr/local >/dev/null
command -v update-desktop-database >/dev/null && update-desktop-database -q /usr/local/share/applications || true
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  step "No display found: starting RI Vidovo on a virtual X display (xvfb-run)"
  exec xvfb-run -a dbus-run-session -- /usr/local/bin/ri-vidovo "$@"
fi
step "Starting RI Vidovo"
exec /usr/local/bin/ri-vidovo "$@"
