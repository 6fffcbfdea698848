#!/usr/bin/env python3
"""Finds names declared in anonymous namespaces of two sources that the build compiles as one unit.

Each source's anonymous namespace is its own only while the source is compiled alone; in a combined
unit all of them are one namespace, so two file-local functions of the same name become one overload
set (a call may quietly take the other source's), and two types or variables of the same name stop
the unit from compiling only once both are seen together. The units are read from the build's
compile_commands.json, as layout_alone reads them. Prints each name with its sources and exits 1 if
there is one.

Usage: check_anonymous.py BUILD_DIR [SOURCE...]: with SOURCEs, these are taken as one unit instead
(to try the check on files of one's choosing).
"""

import json
import re
import sys
from collections import defaultdict
from pathlib import Path

from check_alone import sources_of
from check_coawait import closing_brace, strip

ANONYMOUS = re.compile(r"\bnamespace\s*\{")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
TYPE_HEAD = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)")
ALIAS_HEAD = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
# Words that end a head without naming what it declares.
NOT_NAMES = {"const", "constexpr", "noexcept", "override", "final", "volatile", "mutable", "operator"}


def drop_templates(head: str) -> str:
    """The head without a leading template parameter list."""
    head = head.strip()
    while head.startswith("template"):
        at = head.find("<")
        depth = 0
        for i in range(at, len(head)):
            depth += {"<": 1, ">": -1}.get(head[i], 0)
            if depth == 0:
                head = head[i + 1:].strip()
                break
        else:
            return ""
    return head


def last_identifier(text: str) -> str | None:
    words = [w for w in IDENTIFIER.findall(text) if w not in NOT_NAMES]
    return words[-1] if words else None


def declared(head: str) -> str | None:
    """The name a declaration at namespace scope declares, from its text before its body or `;`;
    None for a macro's use (TEST_F(...) and the like, named in capitals)."""
    head = drop_templates(head)
    if not head or head.startswith(("static_assert", "namespace", "extern", "#")):
        return None
    if alias := ALIAS_HEAD.match(head):
        return f"{alias.group(1)} = {' '.join(head[alias.end():].split())}"
    if head.startswith("using"):
        return None  # a using-declaration or -directive names nothing new
    depth = 0
    for i, c in enumerate(head):
        if c in "<[":
            depth += 1
        elif c in ">]":
            depth -= 1
        elif depth == 0 and c in "(=":
            if c == "(" and re.search(r"\boperator\s*\S*\s*$", head[:i]):
                return None
            name = last_identifier(head[:i])
            return None if name and c == "(" and name.isupper() else name
    if kind := TYPE_HEAD.search(head):
        return kind.group(1)
    return last_identifier(head)


def anonymous_names(code: str) -> set[str]:
    """The names declared at the top of the anonymous namespaces in `code` (comments and literals
    already blanked); an alias as `name = what it names`, since the same alias may be declared again."""
    names: set[str] = set()
    for found in ANONYMOUS.finditer(code):
        opening = found.end() - 1
        body = code[opening + 1:closing_brace(code, opening)]
        depth, start = 0, 0
        for i, c in enumerate(body):
            if c in "([{":
                if depth == 0 and c == "{":
                    # A body or a braced initialiser: the head before it is the declaration.
                    if name := declared(body[start:i]):
                        names.add(name)
                    start = None
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth == 0 and c == "}" and start is None:
                    start = i + 1
            elif depth == 0 and c == ";":
                if start is not None and (name := declared(body[start:i])):
                    names.add(name)
                start = i + 1
        # Nested anonymous namespaces are met again by the outer loop; their names count for this
        # source just the same.
    return names


def units(build: Path) -> list[list[str]]:
    entries = json.loads((build / "compile_commands.json").read_text())
    return [sources_of(Path(e["file"])) for e in entries if "/Unity/" in e["file"]]


def clashes(sources: list[str]) -> dict[str, list[str]]:
    """The names declared in the anonymous namespaces of more than one of `sources`, with those."""
    where: dict[str, list[tuple[str, str | None]]] = defaultdict(list)
    for source in sources:
        for name in anonymous_names(strip(Path(source).read_text())):
            plain, _, aliased = name.partition(" = ")
            where[plain].append((source, aliased or None))
    found = {}
    for name, seen in where.items():
        targets = {aliased for _, aliased in seen}
        if len(seen) < 2 or (len(targets) == 1 and None not in targets):
            continue  # one source's, or the same alias again
        found[name] = sorted({source for source, _ in seen})
    return found


def main() -> int:
    build = Path(sys.argv[1])
    groups = [sys.argv[2:]] if len(sys.argv) > 2 else units(build)
    if not groups:
        print(f"no combined units in {build}/compile_commands.json: nothing is compiled together")
        return 0
    found = 0
    for sources in groups:
        for name, files in sorted(clashes(sources).items()):
            found += 1
            print(f"{name}: declared in the anonymous namespaces of " + ", ".join(files) +
                  ", which are compiled as one unit")
    checked = sum(len(g) for g in groups)
    print(f"{found} names meet in the anonymous namespaces of {len(groups)} combined units ({checked} sources)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
