#!/usr/bin/env bash
# Hands a link to the demo's running window, as a second launch of RI Vidovo on the desktop would.
#
#   bash scripts/demo/link.sh URL [DIR]      (DIR: the demo's folder, build/demo unless a test gives its own)
#
# bash scripts/demo.sh --link URL comes here.
set -euo pipefail
[[ $# -eq 1 || $# -eq 2 ]] || { echo "usage: bash scripts/demo.sh --link zvremote://computers/<id>" >&2; exit 64; }
cd "$(dirname "$0")/../.."
demo=$(realpath -m "${2:-build/demo}")
. scripts/headless.sh
# Without the window's lock in the demo's runtime folder the launch would be a new RI Vidovo, so it
# is not made.
if ! instance_runs "$demo/run"; then
    echo "demo: the demo is not running here; start it with bash scripts/demo.sh, then send the link" >&2
    exit 1
fi
# In a namespace of its own too, so that even a window that quit a moment ago reaches nothing.
HOME=$demo/home XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache \
    XDG_RUNTIME_DIR=$demo/run exec tests/standins/netns-run "$demo/app/ri-vidovo" "$1"
