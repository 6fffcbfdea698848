#!/usr/bin/env python3
"""Compiles each source of the combined build on its own, so that a source that leans on an include
of an earlier source of its group fails here rather than on the day the group changes.

The build compiles a folder's sources as one unit; that unit's command (from the build's
compile_commands.json) is the command of each source in it, with the source in the unit's place and
only the compiler's front end run (no object is written). Sources the build already compiles alone
are left out. Usage: check_alone.py BUILD_DIR [JOBS [SOURCE...]]; with SOURCEs (paths as the units
include them, or ending so), only those are compiled.
"""

import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

INCLUDED = re.compile(r'^#include "(?P<path>[^"]+)"$', re.MULTILINE)


def sources_of(unit: Path) -> list[str]:
    return INCLUDED.findall(unit.read_text())


def alone_command(command: str, unit: str, source: str) -> list[str]:
    """The unit's command for one of its sources: the same flags, no object, no dependency file."""
    args = shlex.split(command)
    out: list[str] = []
    skip = 0
    for arg in args:
        if skip:
            skip -= 1
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(source if arg == unit else arg)
    if source not in out:
        raise ValueError(f"the unit {unit} is not in its own command")
    return out + ["-fsyntax-only"]


def main() -> int:
    build = Path(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    only = sys.argv[3:]
    entries = json.loads((build / "compile_commands.json").read_text())
    work = []
    for entry in entries:
        unit = entry["file"]
        if "/Unity/" not in unit:
            continue
        for source in sources_of(Path(unit)):
            if only and not any(source.endswith(name) for name in only):
                continue
            work.append((source, entry["directory"], alone_command(entry["command"], unit, source)))
    if not work:
        print(f"no combined units in {build}/compile_commands.json: nothing is compiled together")
        return 0

    def compile_alone(item):
        source, directory, args = item
        done = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        return source, done.returncode, done.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, status, errors in pool.map(compile_alone, work):
            if status != 0:
                failed += 1
                print(f"{source} does not compile alone:\n{errors}")
    print(f"{len(work) - failed} of {len(work)} sources compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
