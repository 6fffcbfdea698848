"""Run by the stand-in `zv` once the demo's sign-in screen has signed this computer in: from then on
the stand-in daemon answers for that address, this computer a member of the sample home.

    python3 scripts/demo/signed-in.py DIR ADDRESS

DIR is the demo's folder, with the scenario set-up.sh made for this and the daemon's control socket.
"""

import json
import os
import socket
import sys

folder, address = sys.argv[1:]
with open(os.path.join(folder, "scenario-signed-in.json"), encoding="utf-8") as f:
    scenario = json.load(f)
for rule in scenario["rules"]:
    if rule.get("role") == "local" and rule.get("path") == "/v1/info":
        rule["reply"]["json"]["owner"] = address
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(10)
    s.connect(os.path.join(folder, "daemon.control"))
    s.sendall(json.dumps({"op": "scenario", "scenario": scenario}).encode() + b"\n")
    answer = json.loads(s.makefile(encoding="utf-8").readline())
if not answer.get("ok"):
    sys.exit("demo: the stand-in daemon refused the signed-in scenario: %s" % answer.get("error"))
