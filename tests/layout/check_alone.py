#!/usr/bin/env python3
"""Compiles each source of the combined build on its own, so that a source that leans on an include
of an earlier source of its group, or of the precompiled header, fails here rather than on the day
the group changes.

The build compiles a folder's sources as one unit; that unit's command (from the build's
compile_commands.json) is the command of each source in it, with the source in the unit's place,
without the precompiled header the build forces into every unit, and only the compiler's front end
run (no object is written). Sources the build already compiles alone are left out.

A source that compiled alone is not compiled again while nothing it read has changed: its command,
its text and every file the compiler read for it (as the compiler lists them) are remembered, by
their digests, in the build folder. A failure is never remembered.

Usage: check_alone.py BUILD_DIR [JOBS [SOURCE...]]; with SOURCEs (paths as the units include them, or
ending so), only those are compiled. JOBS compilers run at once: without it, as many as a build runs
(CMAKE_BUILD_PARALLEL_LEVEL, else one per core).
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

INCLUDED = re.compile(r'^#include "(?P<path>[^"]+)"$', re.MULTILINE)
REMEMBERED = "layout_alone.json"


def sources_of(unit: Path) -> list[str]:
    return INCLUDED.findall(unit.read_text())


def alone_command(command: str, unit: str, source: str) -> list[str]:
    """The unit's command for one of its sources: the same flags, no precompiled header, no object,
    no dependency file."""
    args = shlex.split(command)
    out: list[str] = []
    skip = 0
    for arg in args:
        if skip:
            skip -= 1
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ", "-include"):
            skip = 1
            continue
        if arg in ("-c", "-MD", "-MMD", "-Winvalid-pch"):
            continue
        out.append(source if arg == unit else arg)
    if source not in out:
        raise ValueError(f"the unit {unit} is not in its own command")
    return out + ["-fsyntax-only"]


def read_depfile(text: str) -> list[str]:
    """The files a make-style dependency file names after its target."""
    body = text.replace("\\\n", " ").split(":", 1)[1]
    return [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s])+", body)]


class Digests:
    """Digests of files, each file read once per run; None for a file that is gone."""

    def __init__(self) -> None:
        self.known: dict[str, str | None] = {}

    def of(self, path: str) -> str | None:
        if path not in self.known:
            try:
                self.known[path] = hashlib.sha256(Path(path).read_bytes()).hexdigest()
            except OSError:
                self.known[path] = None
        return self.known[path]

    def of_all(self, args: list[str], files: list[str]) -> str:
        whole = hashlib.sha256("\0".join(args).encode())
        for path in files:
            digest = self.of(path)
            if digest is None:
                return ""
            whole.update(f"\0{path}\0{digest}".encode())
        return whole.hexdigest()


def main() -> int:
    build = Path(sys.argv[1])
    jobs = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 4)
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

    remembered_path = build / REMEMBERED
    try:
        remembered = json.loads(remembered_path.read_text())
    except (OSError, ValueError):
        remembered = {}
    digests = Digests()

    def unchanged(source: str, args: list[str]) -> bool:
        before = remembered.get(source)
        return bool(before) and digests.of_all(args, before["read"]) == before["digest"]

    def compile_alone(item):
        source, directory, args = item
        with tempfile.TemporaryDirectory() as scratch:
            depfile = os.path.join(scratch, "read.d")
            done = subprocess.run(args + ["-MD", "-MF", depfile], cwd=directory, capture_output=True, text=True)
            read = read_depfile(Path(depfile).read_text()) if done.returncode == 0 else []
        return source, args, done.returncode, done.stderr, [os.path.join(directory, p) for p in read]

    todo = [item for item in work if not unchanged(item[0], item[2])]
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, args, status, errors, read in pool.map(compile_alone, todo):
            if status != 0:
                failed += 1
                remembered.pop(source, None)
                print(f"{source} does not compile alone:\n{errors}")
            else:
                remembered[source] = {"read": read, "digest": digests.of_all(args, read)}
    tmp = remembered_path.with_suffix(".tmp")
    tmp.write_text(json.dumps(remembered, sort_keys=True))
    tmp.replace(remembered_path)
    print(f"{len(work) - failed} of {len(work)} sources compile alone "
          f"({len(todo)} compiled, {len(work) - len(todo)} unchanged since they last did)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
