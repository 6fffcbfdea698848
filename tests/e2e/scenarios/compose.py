"""Builds one stand-in daemon scenario from the sample computers and overlays.

    python3 compose.py sample-computers.json signed-out.json > scenario.json

The stand-in answers with the first rule that matches, so an overlay's rules go before the base's:
an overlay changes one answer (the account signed out, a computer awake once) and leaves the rest.
Other keys of an overlay replace the base's.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name):
    path = name if os.path.sep in name else os.path.join(HERE, name)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def compose(base, *overlays):
    scenario = load(base)
    for name in overlays:
        overlay = load(name)
        rules = overlay.pop("rules", [])
        scenario.update(overlay)
        scenario["rules"] = rules + scenario.get("rules", [])
    return scenario


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: compose.py BASE [OVERLAY]...")
    json.dump(compose(*sys.argv[1:]), sys.stdout, indent=1)
    sys.stdout.write("\n")
