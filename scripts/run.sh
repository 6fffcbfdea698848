#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF >/dev/null
cmake --build build
# Installed under /usr/local so that the desktop entry routes zvremote: and zvstream: links here.
cmake --install build --prefix /usr/local >/dev/null
command -v update-desktop-database >/dev/null && update-desktop-database -q /usr/local/share/applications || true
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display found: starting RI Vidovo on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a dbus-run-session -- /usr/local/bin/ri-vidovo "$@"
fi
exec /usr/local/bin/ri-vidovo "$@"
