"""The demo account's tailnet as the stand-in `tailscale status --json` plays it, from a sample
status (tests/e2e/scenarios/sample-tailnet.json): the sample computers on their tailnet addresses,
the offline ones (Den PC) last seen a few minutes ago. RI Vidovo lists them from there when this
computer's daemon does not answer.

    python3 scripts/demo/tailnet.py SAMPLE >SCENARIO
"""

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
