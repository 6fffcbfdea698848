#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder that is not below its own.

The folders of src/ are layered: each may include only the folders that come before it in LAYERS
(and its own). main.cpp sits above them all. Run from anywhere: check_layers.py SOURCE_DIR.
"""
import pathlib
import re
import sys

LAYERS = ["base", "net", "targets", "core", "programs", "platform", "connect", "daemon", "setup", "approver", "stream", "pairing", "xfer",
          "files", "ws", "app"]
# Folders that sit side by side: neither includes the other.
PEERS = {frozenset({"files", "ws"})}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    faults = []
    for path in sorted(src.rglob("*.[ch]pp")):
        rel = path.relative_to(src)
        own = rel.parts[0] if len(rel.parts) > 1 else None
        if own is not None and own not in rank:
            faults.append(f"{rel}: folder '{own}' is not one of the layers")
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            folder = name.split("/", 1)[0] if "/" in name else None
            if folder not in rank:
                continue  # shell/, vidovo/ (generated config) and other libraries
            if own is None or folder == own:
                continue
            if rank[folder] > rank[own] or frozenset({folder, own}) in PEERS:
                faults.append(f"{rel}: includes {name}, which is not below '{own}'")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
