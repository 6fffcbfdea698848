#!/usr/bin/env python3
"""Compiles each source of the combined build on its own, so that a source that leans on an include
of an earlier source of its group, or of the precompiled header, fails here rather than on the day
the group changes.

The build compiles a folder's sources as one unit; that unit's command (from the build's
compile_commands.json) is the command of each source in it, with the source in the unit's place,
without the precompiled header the build forces into every unit, and only the compiler's front end
run (no object is written). Sources the build already compiles alone are left out.

Each source costs the front end's reading of every header it reaches (3 to 13 CPU seconds for most),
and the whole set about 1,600 CPU seconds, so a source is compiled only when something it depends on
changed since it last compiled alone. Two records say when that was:
- This build folder's own: for each source that compiled alone here, its command and every file the
  compiler read for it (as the compiler lists them), by their digests.
- tests/layout/alone.record, committed with the sources: a line "<source> <digest>" for each source
  that compiled alone, whose digest covers its command, every file of the checkout or of the build
  folder (the generated headers) that it reaches, and this check. What a source reaches is read from
  the include lines of it and of those files (every candidate path of every include, inside #if
  too: a source may count as reaching more than it reads, never less); the paths of the checkout and
  of the build folder are digested as fixed marks, so that the record holds in any clone and any
  build folder. That is what spares a fresh clone, and every CI run, the whole set.
The committed record does not cover the installed headers, nor does either record cover the
compiler itself: after a change of the installed packages, use --all.
A failure is never recorded, and only the check writes either record: the build folder's on every
run, the committed one with --record, which rewrites it (a temporary file renamed over it) with a
line for each source that compiled alone in this run or that a record cleared as it is now.

Usage: check_alone.py BUILD_DIR [--jobs N] [--all] [--record] [SOURCE...]; --all compiles every
source whatever the records say; with SOURCEs (paths as the units include them, or ending so), those
are compiled, whatever changed, and no other. N compilers run at once: without --jobs, as many as a
build runs (CMAKE_BUILD_PARALLEL_LEVEL, else one per core).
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
RECORD = "tests/layout/alone.record"
RECORD_LINE = re.compile(r"(?P<source>\S(?:.*\S)?) (?P<digest>[0-9a-f]{64})")
CHECKOUT_MARK = "@CHECKOUT@"
BUILD_MARK = "@BUILD@"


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


class Places:
    """The checkout and the build folder, and their paths in any text spelt with fixed marks, so that
    what is digested is the same wherever the two lie (the build folder first, for it often lies in
    the checkout)."""

    def __init__(self, checkout: str, build: str) -> None:
        self.marks: dict[str, str] = {}
        for root, mark in ((checkout, CHECKOUT_MARK), (build, BUILD_MARK)):
            for spelling in (os.path.abspath(root), os.path.realpath(root)):
                self.marks.setdefault(spelling.rstrip(os.sep), mark)
        longest_first = sorted(self.marks, key=len, reverse=True)
        self.pattern = re.compile("|".join(re.escape(path) + "(?=/|$)" for path in longest_first))
        self.roots = tuple(os.path.realpath(root) + os.sep for root in (checkout, build))

    def marked(self, text: str) -> str:
        return self.pattern.sub(lambda found: self.marks[found.group(0)], text)

    def inside(self, path: str) -> bool:
        return path.startswith(self.roots)

    def name(self, source: str) -> str:
        """A source's name in the record: its path in the checkout."""
        name = self.marked(os.path.realpath(source))
        return name.removeprefix(CHECKOUT_MARK + "/")


class Reach:
    """The files of the checkout and the build folder that a source may read, from include lines
    alone: for each include, every path the compiler could take it from (the including file's
    folder, then each folder of the command) that exists there, whether or not the line is inside an
    #if."""

    def __init__(self, places: Places) -> None:
        self.places = places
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
                    if self.places.inside(candidate) and os.path.isfile(candidate):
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
        """The files of the checkout or the build folder that the compiler read for a source and its
        include lines do not lead to (an include through a macro, say): a change of them would go
        unnoticed."""
        inside = {path for path in map(os.path.realpath, read) if self.places.inside(path)}
        return sorted(inside - self.of(source, dirs))


class Fingerprints:
    """The digest of a source in the committed record: this check, the source's command with the
    checkout's and the build folder's paths marked, and each file it reaches by its marked path and
    content. None while a file it reaches cannot be read."""

    def __init__(self, places: Places, check: str) -> None:
        self.places = places
        self.check = check
        self.reach = Reach(places)
        self.digests = Digests()

    def of(self, source: str, directory: str, args: list[str], dirs: tuple[str, ...]) -> str | None:
        whole = hashlib.sha256(self.check.encode())
        whole.update("\0".join(self.places.marked(arg) for arg in [directory, *args]).encode())
        for name, path in sorted((self.places.marked(path), path) for path in self.reach.of(source, dirs)):
            digest = self.digests.of(path)
            if digest is None:
                return None
            whole.update(f"\1{name}\0{digest}".encode())
        return whole.hexdigest()


def read_record(path: Path) -> tuple[dict[str, set[str]] | None, int]:
    """The digests each source passed with (a merge may have left two), and how many lines were not
    a record's; None for a record that cannot be read."""
    try:
        text = path.read_text()
    except (OSError, UnicodeDecodeError):
        return None, 0
    passed: dict[str, set[str]] = {}
    odd = 0
    for line in text.splitlines():
        found = RECORD_LINE.fullmatch(line)
        if found:
            passed.setdefault(found["source"], set()).add(found["digest"])
        else:
            odd += 1
    return passed, odd


def write_record(path: Path, lines: list[str]) -> None:
    """Replaces the record whole: a reader sees the old one or the new one, never a part."""
    handle, scratch = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(handle, "w") as out:
            out.write("".join(f"{line}\n" for line in sorted(lines)))
            out.flush()
            os.fsync(out.fileno())
        os.chmod(scratch, 0o644)
        os.replace(scratch, path)
    except BaseException:
        os.unlink(scratch)
        raise


def main() -> int:
    parser = argparse.ArgumentParser(description="Compiles each source of the combined build alone.")
    parser.add_argument("build", type=Path)
    parser.add_argument("--jobs", type=int,
                        default=int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 4))
    parser.add_argument("--all", action="store_true", help="compile every source, whatever the records say")
    parser.add_argument("--record", action="store_true", help=f"rewrite {RECORD} in the checkout afterwards")
    parser.add_argument("--source-dir", default=str(Path(__file__).resolve().parents[2]), help=argparse.SUPPRESS)
    parser.add_argument("only", nargs="*")
    options = parser.parse_intermixed_args()
    build = options.build.absolute()
    entries = json.loads((build / "compile_commands.json").read_text())
    work = []
    for entry in entries:
        unit = entry["file"]
        if "/Unity/" not in unit:
            continue
        for source in sources_of(Path(unit)):
            args = alone_command(entry["command"], unit, source)
            work.append((source, entry["directory"], args, include_dirs(args, entry["directory"])))
    if not work:
        print(f"no combined units in {build}/compile_commands.json: nothing is compiled together")
        return 0
    unknown = [name for name in options.only if not any(item[0].endswith(name) for item in work)]
    if unknown:
        print(f"no source of the combined units ends with {', '.join(unknown)}")
        return 2

    places = Places(options.source_dir, str(build))
    check = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()
    fingerprints = Fingerprints(places, check)
    now = {item[0]: fingerprints.of(*item) for item in work}
    record_path = Path(options.source_dir) / RECORD
    record, odd = read_record(record_path)
    remembered_path = build / REMEMBERED
    try:
        remembered = json.loads(remembered_path.read_text())
    except (OSError, ValueError):
        remembered = {}
    digests = Digests()

    def in_record(source: str) -> bool:
        return now[source] is not None and now[source] in (record or {}).get(places.name(source), ())

    def here(source: str, args: list[str]) -> bool:
        before = remembered.get(source)
        return bool(before) and digests.of_all(args, before["read"]) == before["digest"]

    cleared = {}
    if not options.all:
        for source, _, args, _ in work:
            if here(source, args):
                cleared[source] = "here"
            elif in_record(source):
                cleared[source] = "record"
    if options.only:
        todo = [item for item in work if any(item[0].endswith(name) for name in options.only)]
    else:
        todo = [item for item in work if item[0] not in cleared]

    def compile_alone(item):
        source, directory, args, dirs = item
        with tempfile.TemporaryDirectory() as scratch:
            depfile = os.path.join(scratch, "read.d")
            done = subprocess.run(args + ["-MD", "-MF", depfile], cwd=directory, capture_output=True, text=True)
            read = read_depfile(Path(depfile).read_text()) if done.returncode == 0 else []
        return source, args, dirs, done.returncode, done.stderr, [os.path.join(directory, p) for p in read]

    compiling = {item[0] for item in todo}
    passed = {source for source in cleared if source not in compiling}
    failed = 0
    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for source, args, dirs, status, errors, read in pool.map(compile_alone, todo):
            unseen = fingerprints.reach.unseen(source, dirs, read)
            if status != 0:
                failed += 1
                remembered.pop(source, None)
                print(f"{source} does not compile alone:\n{errors}")
            elif unseen:
                failed += 1
                remembered.pop(source, None)
                print(f"{source} reads {', '.join(unseen)}, which no include line names as it is: "
                      "name it, so that a change of it is seen")
            else:
                passed.add(source)
                remembered[source] = {"read": read, "digest": digests.of_all(args, read)}
    tmp = remembered_path.with_suffix(".tmp")
    tmp.write_text(json.dumps(remembered, sort_keys=True))
    tmp.replace(remembered_path)

    spared = [cleared[source] for source in passed - compiling]
    spared_here, spared_by_record = spared.count("here"), spared.count("record")
    unchecked = len(work) - len(passed) - failed
    print(f"{len(passed)} of {len(work)} sources compile alone ({len(todo)} compiled, {spared_here} unchanged "
          f"since they last did in this build folder, {spared_by_record} as in {RECORD}"
          + (f"; {unchecked} not checked" if unchecked else "") + ")")
    if odd:
        print(f"note: {odd} lines of {RECORD} are not \"<source> <digest>\" and clear nothing")
    refresh = f"python3 {Path(__file__).resolve()} {build} --record"
    if options.record:
        # A file that changed while the run went on passed, if at all, as it was: no line for it.
        after = Fingerprints(places, check)
        lines = [f"{places.name(item[0])} {now[item[0]]}" for item in work
                 if item[0] in passed and now[item[0]] is not None and after.of(*item) == now[item[0]]]
        names = {places.name(item[0]) for item in work}
        # Lines of sources this build does not compile (another configuration's) stay while the source does.
        kept = [f"{name} {digest}" for name, passed_with in (record or {}).items() for digest in passed_with
                if name not in names and (Path(options.source_dir) / name).is_file()]
        write_record(record_path, lines + kept)
        print(f"wrote {RECORD}: {len(lines)} sources of this build"
              + (f" ({failed} that failed have no line)" if failed else "")
              + (f", and {len(kept)} lines of sources it does not compile, kept" if kept else ""))
    elif record is None:
        print(f"note: no {RECORD} could be read, so each source that had not compiled alone in this build folder "
              f"was compiled; write it with `{refresh}` and commit it")
    else:
        stale = {item[0] for item in work if not in_record(item[0])}
        if stale:
            print(f"note: {len(stale)} sources have no line in {RECORD} as they are now ({len(stale & compiling)} of "
                  f"them compiled in this run), and every new build folder compiles them until it is refreshed: once "
                  f"they compile alone, refresh it with `{refresh}` and commit it")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
