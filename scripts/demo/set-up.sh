#!/usr/bin/env bash
# The demo's world: a throw-away home with the stand-ins where RI Vidovo looks for the real tools,
# and a copy of the application with the stand-in viewer where an installed viewer lies (RI Vidovo
# finds its viewer from its own place). Run by scripts/demo.sh and by the end-to-end tests.
#
#   bash scripts/demo/set-up.sh DIR APP DAEMON [--signed-out]
#
# DIR is made afresh; APP is the application to copy, DAEMON the stand-in daemon's executable.
set -euo pipefail
[[ $# -eq 3 || ($# -eq 4 && $4 == --signed-out) ]] || {
    echo "usage: bash scripts/demo/set-up.sh DIR APP DAEMON [--signed-out]" >&2
    exit 64
}
demo=$(realpath -m "$1") app=$(realpath "$2") daemon=$(realpath "$3") signed_out=${4:-}
cd "$(dirname "$0")/../.."
root=$PWD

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
python3 scripts/demo/tailnet.py tests/e2e/scenarios/sample-tailnet.json >"$demo/tools/tailscale.json"
# Den PC answers once, so RI Vidovo learns how to wake it; after that it sleeps. The Mac mini has a
# clipboard to fetch, a screen to take pictures of, a terminal that echoes at a shell's prompt,
# and a request waiting for approval, asked again each time it expires unanswered, so that it
# still waits whenever a person comes to it. This computer makes home join codes.
compose=(python3 tests/e2e/scenarios/compose.py sample-computers.json
    den-awake-once.json mac-desk.json mac-approval.json home-invite.json "$demo/mac-home.json")
if [[ -n $signed_out ]]; then
    "${compose[@]}" signed-out.json >"$demo/scenario.json"
else
    "${compose[@]}" >"$demo/scenario.json"
fi
# What the stand-ins play once the sign-in screen has signed this computer in (the stand-in `zv`
# runs the hook): the same account, this computer a member of its home, the address typed.
"${compose[@]}" signed-in-member.json >"$demo/scenario-signed-in.json"
printf '#!/bin/sh\nexec python3 %q %q "$1"\n' "$root/scripts/demo/signed-in.py" "$demo" >"$demo/tools/signed-in"
chmod +x "$demo/tools/signed-in"
