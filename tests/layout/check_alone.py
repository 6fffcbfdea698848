#!/usr/bin/env python3
"""Compiles each source of the combined build on its own, so that a source that leans on an include
of an earlier source of its group, or of the precompiled header, fails here rather than on the day
the group changes.

The build compiles a folder's sources as one unit; that unit's command (from the build's
compile_commands.json) is the command of each source in it, with the source in the unit's place,
without the precompiled header the build forces into every unit, and only the compiler's front end
run (no object is written). Sources the build already compiles alone are left out.

Each source costs the front end's reading of every header it reaches (3 to 13 CPU seconds for most),
and the whole set about 1,600 CPU seconds, so a source is compiled only when a change could have
broken it: when it, or a file it reads, changed since it last compiled alone.
- This build folder remembers each source that compiled alone: its command, its text and every file
  the compiler read for it (as the compiler lists them), by their digests. A failure is never
  remembered.
- In a git checkout, the main line (origin's default branch, else the local main) passed this check
  at every commit: a source that neither changed nor reaches a changed file since the commit where
  this checkout left the main line (on the main line itself, since the commit before) is not
  compiled either, which is what spares a fresh clone the whole set. What a source reaches is read
  from the include lines of it and of the checkout's files it includes (every candidate path of
  every include, inside #if too: a source may count as reaching more than it reads, never less).
  A change of the build's rules (a CMake file, config/) or of this check counts as a change of
  every source.
The whole set is compiled where there is no main line to compare with (no git, a history too
shallow to reach it) and with --all, which ignores both records.

Usage: check_alone.py BUILD_DIR [--jobs N] [--all] [SOURCE...]; with SOURCEs (paths as the units
include them, or ending so), those are compiled, whatever changed, and no other. N compilers run at
once: without --jobs, as many as a build runs (CMAKE_BUILD_PARALLEL_LEVEL, else one per core).
"""

import argparse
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
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*[<"](?P<name>[^>"]+)[>"]', re.MULTILINE)
INCLUDE_DIR_FLAGS = ("-I", "-iquote", "-isystem", "-idirafter")
REMEMBERED = "layout_alone.json"
# Files whose change may change how every source compiles alone: the build's rules, the
# configuration the build turns into headers, and this check itself.
RULES = re.compile(r"(^|/)CMakeLists\.txt$|\.cmake$|^cmake/|^config/|^tests/layout/check_alone\.py$")
MAIN_LINE = ("refs/remotes/origin/HEAD", "refs/heads/main", "refs/remotes/origin/main")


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


def include_dirs(args: list[str], directory: str) -> tuple[str, ...]:
    """The folders a command searches for includes, in its order."""
    found = []
    for i, arg in enumerate(args):
        flag = next((flag for flag in INCLUDE_DIR_FLAGS if arg.startswith(flag)), None)
        if flag and arg != flag:
            found.append(arg[len(flag):])
        elif flag and i + 1 < len(args):
            found.append(args[i + 1])
    return tuple(os.path.realpath(os.path.join(directory, d)) for d in found)


class Reach:
    """The files of the checkout that a source may read, from include lines alone: for each include,
    every path the compiler could take it from (the including file's folder, then each folder of the
    command) that exists inside the checkout, whether or not the line is inside an #if."""

    def __init__(self, root: str) -> None:
        self.root = os.path.realpath(root) + os.sep
        self.direct: dict[tuple[str, tuple[str, ...]], list[str]] = {}

    def includes_of(self, path: str, dirs: tuple[str, ...]) -> list[str]:
        key = (path, dirs)
        if key not in self.direct:
            try:
                names = INCLUDE_LINE.findall(Path(path).read_text(errors="replace"))
            except OSError:
                names = []
            found = []
            for name in names:
                for folder in (os.path.dirname(path),) + dirs:
                    candidate = os.path.realpath(os.path.join(folder, name))
                    if candidate.startswith(self.root) and os.path.isfile(candidate):
                        found.append(candidate)
            self.direct[key] = found
        return self.direct[key]

    def of(self, source: str, dirs: tuple[str, ...]) -> set[str]:
        seen = {os.path.realpath(source)}
        todo = list(seen)
        while todo:
            for path in self.includes_of(todo.pop(), dirs):
                if path not in seen:
                    seen.add(path)
                    todo.append(path)
        return seen

    def unseen(self, source: str, dirs: tuple[str, ...], read: list[str]) -> list[str]:
        """The files of the checkout that the compiler read for a source and its include lines do not
        lead to (an include through a macro, say): a change of them would go unnoticed."""
        inside = {path for path in map(os.path.realpath, read) if path.startswith(self.root)}
        return sorted(inside - self.of(source, dirs))


def git(root: str, *args: str) -> str | None:
    try:
        done = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def main_line_changes(root: str) -> tuple[str, set[str] | None, str]:
    """The commit of the main line that this checkout is compared with, the files of the checkout
    changed since it (absolute paths; None for a change of the build's rules, which reaches every
    source), and why there is no such commit (with an empty commit)."""
    top = git(root, "rev-parse", "--show-toplevel")
    if top is None:
        return "", None, f"{root} is not a git checkout"
    top = top.strip()
    line = next((ref for ref in MAIN_LINE if git(top, "rev-parse", "--verify", "--quiet", ref + "^{commit}")), None)
    if line is None:
        return "", None, "no main line (origin's default branch or main) to compare with"
    head = (git(top, "rev-parse", "HEAD") or "").strip()
    base = (git(top, "merge-base", "HEAD", line) or "").strip()
    if base and base == head:
        # On the main line: its commit before this one passed.
        base = (git(top, "rev-parse", "--verify", "--quiet", "HEAD^1^{commit}") or "").strip()
    if not base:
        return "", None, f"the history does not reach where HEAD left {line} (a shallow clone?)"
    listed = [git(top, "diff", "--name-only", "--no-renames", "-z", base),
              git(top, "ls-files", "-z", "--others", "--exclude-standard")]
    if None in listed:
        return "", None, f"git could not list the changes since {base[:12]}"
    names = {name for text in listed for name in text.split("\0") if name}
    if any(RULES.search(name) for name in names):
        return base, None, f"the build's rules or this check changed since {base[:12]} of the main line"
    return base, {os.path.realpath(os.path.join(top, name)) for name in names}, ""


def main() -> int:
    parser = argparse.ArgumentParser(description="Compiles each source of the combined build alone.")
    parser.add_argument("build", type=Path)
    parser.add_argument("--jobs", type=int,
                        default=int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 4))
    parser.add_argument("--all", action="store_true", help="compile every source, whatever changed")
    parser.add_argument("--source-dir", default=str(Path(__file__).resolve().parents[2]), help=argparse.SUPPRESS)
    parser.add_argument("only", nargs="*")
    options = parser.parse_args()
    build = options.build
    entries = json.loads((build / "compile_commands.json").read_text())
    work = []
    for entry in entries:
        unit = entry["file"]
        if "/Unity/" not in unit:
            continue
        for source in sources_of(Path(unit)):
            if options.only and not any(source.endswith(name) for name in options.only):
                continue
            args = alone_command(entry["command"], unit, source)
            work.append((source, entry["directory"], args, include_dirs(args, entry["directory"])))
    if not work:
        print(f"no combined units in {build}/compile_commands.json: nothing is compiled together")
        return 0

    remembered_path = build / REMEMBERED
    try:
        remembered = json.loads(remembered_path.read_text())
    except (OSError, ValueError):
        remembered = {}
    digests = Digests()
    everything = options.all or bool(options.only)
    if everything:
        base, changed, why = "", None, ""
    else:
        base, changed, why = main_line_changes(options.source_dir)
    reach = Reach(options.source_dir)

    def unchanged(source: str, args: list[str]) -> bool:
        before = remembered.get(source)
        return not everything and bool(before) and digests.of_all(args, before["read"]) == before["digest"]

    def untouched(source: str, dirs: tuple[str, ...]) -> bool:
        return changed is not None and not (reach.of(source, dirs) & changed)

    def compile_alone(item):
        source, directory, args, dirs = item
        with tempfile.TemporaryDirectory() as scratch:
            depfile = os.path.join(scratch, "read.d")
            done = subprocess.run(args + ["-MD", "-MF", depfile], cwd=directory, capture_output=True, text=True)
            read = read_depfile(Path(depfile).read_text()) if done.returncode == 0 else []
        return source, args, dirs, done.returncode, done.stderr, [os.path.join(directory, p) for p in read]

    kept = [item for item in work if not unchanged(item[0], item[2])]
    todo = [item for item in kept if not untouched(item[0], item[3])]
    if why:
        print(f"not compared with the main line: {why}")
    failed = 0
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for source, args, dirs, status, errors, read in pool.map(compile_alone, todo):
            unseen = reach.unseen(source, dirs, read)
            if status != 0:
                failed += 1
                remembered.pop(source, None)
                print(f"{source} does not compile alone:\n{errors}")
            elif unseen:
                failed += 1
                remembered.pop(source, None)
                print(f"{source} reads {', '.join(unseen)}, which no include line names as it is: "
                      "name it, so that a change of it since the main line is seen")
            else:
                remembered[source] = {"read": read, "digest": digests.of_all(args, read)}
    tmp = remembered_path.with_suffix(".tmp")
    tmp.write_text(json.dumps(remembered, sort_keys=True))
    tmp.replace(remembered_path)
    spared = f", {len(kept) - len(todo)} untouched since {base[:12]} of the main line" if changed is not None else ""
    print(f"{len(work) - failed} of {len(work)} sources compile alone ({len(todo)} compiled, "
          f"{len(work) - len(kept)} unchanged since they last did here{spared})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
