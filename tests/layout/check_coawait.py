#!/usr/bin/env python3
"""Finds temporaries that GCC 12 destroys twice: a braced initialiser, an aggregate built with
parentheses or a lambda that owns what it captures, written inside a co_await expression; and a
switch whose condition is a co_await, which GCC 12 also builds wrong. The rules and their minimal
cases are in src/base/await.hpp. Prints each place as file:line and exits 1 if there is one.

An aggregate is told from a class with a constructor of its own by its definition: the structs and
classes defined in the tree without a constructor, a virtual function or a private part. One defined
in a library's header is not known here."""
import pathlib
import re
import sys

ROOTS = ("src", "tests", "shell")
SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def strip(text):
    """Blanks comments, string and character literals, keeping offsets and line breaks."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            i += 1
            continue
        for k in range(i, min(j, n)):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def expression_end(code, start):
    """The end of the co_await expression starting at `start`: the first `;`, `,` or closing
    bracket at depth zero."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c in ";," and depth == 0:
            return i
        i += 1
    return i


def owning_capture(captures):
    items = [c.strip() for c in captures.split(",") if c.strip()]
    for item in items:
        if item in ("&", "this") or item.startswith("&"):
            continue
        return True  # by copy, `=`, `*this` or an init-capture
    return False


def lambda_bodies(expr):
    """Spans of lambda bodies and the flag whether the lambda owns a capture."""
    spans = []
    for m in re.finditer(r"\[([^\[\]]*)\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>,\s&*]+?)?\s*\{", expr):
        before = expr[:m.start()].rstrip()
        if before and (before[-1].isalnum() or before[-1] in "_)]"):
            continue  # a subscript, not a lambda
        open_at = m.end() - 1
        spans.append((m.start(), open_at, closing_brace(expr, open_at), owning_capture(m.group(1))))
    return spans


def closing_brace(code, open_at):
    """Where the brace opened at `open_at` closes (the end of `code` when it does not)."""
    depth = 0
    for j in range(open_at, len(code)):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(code)


def aggregates(code):
    """The names of the structs and classes defined in `code` that are aggregates."""
    names = set()
    for m in re.finditer(r"(?<!enum )\b(struct|class)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^;{()]*)?\{", code):
        kind, name = m.groups()
        body = code[m.end():closing_brace(code, m.end() - 1)]
        # Only the members' own declarations: nested bodies (of functions, of nested types) are blanked.
        flat, depth = [], 0
        for c in body:
            if c == "}":
                depth -= 1
            flat.append(c if depth == 0 else " ")
            if c == "{":
                depth += 1
        flat = "".join(flat)
        declares = re.compile(r"(?:^|[;{}]|:(?!:))\s*(?:(?:explicit(?:\([^()]*\))?|constexpr|consteval|inline)\s+)*" + name + r"\s*\(")
        if declares.search(flat) or re.search(r"\bvirtual\b|\bprivate\s*:|\bprotected\s*:", flat):
            continue
        if kind == "class" and not re.match(r"\s*public\s*:", flat):
            continue
        names.add(name)
    return names


def check(path, aggregate_names):
    text = path.read_text(errors="replace")
    code = strip(text)
    hits = []
    built = re.compile(r"(?<![\w.>])(?:\w+::)*(" + "|".join(sorted(aggregate_names)) + r")\s*(?:<[^;(){}]*>)?\s*\(") if aggregate_names else None
    for m in re.finditer(r"\bco_await\b", code):
        start = m.end()
        end = expression_end(code, start)
        expr = code[start:end]
        lambdas = lambda_bodies(expr)
        for at, _, _, owns in lambdas:
            if owns:
                hits.append((start + at, "a lambda that owns a capture inside a co_await expression"))
        inside = [(o, c) for _, o, c, _ in lambdas]
        for b in re.finditer(r"\{", expr):
            if any(o <= b.start() <= c for o, c in inside):
                continue
            hits.append((start + b.start(), "a braced initialiser inside a co_await expression"))
        for a in built.finditer(expr) if built else ():
            if any(o <= a.start() <= c for o, c in inside):
                continue
            hits.append((start + a.start(), f"an aggregate ({a.group(1)}) built with parentheses inside a co_await expression"))
    for m in re.finditer(r"\bswitch\s*\(\s*co_await\b", code):
        hits.append((m.start(), "a switch on a co_await"))
    return [(text.count("\n", 0, at) + 1, what) for at, what in hits]


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else ".")
    paths = [path for top in ROOTS for path in sorted((root / top).rglob("*"))
             if path.suffix in SUFFIXES and path.is_file()]
    names = set()
    for path in paths:
        names |= aggregates(strip(path.read_text(errors="replace")))
    found = 0
    for path in paths:
        for line, what in check(path, names):
            print(f"{path.relative_to(root)}:{line}: {what}")
            found += 1
    if found:
        print(f"{found} place(s): name the value before the co_await (see src/base/await.hpp)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
