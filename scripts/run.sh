#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_TESTS=OFF >/dev/null
cmake --build build --target ri-vidovo
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display found: starting RI Vidovo on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a dbus-run-session -- ./build/src/ri-vidovo "$@"
fi
exec ./build/src/ri-vidovo "$@"
