#!/usr/bin/python3
"""Packs the front-end build into a C++ source: a static perfect-hash table from request path to
Brotli-compressed bytes, with the script hashes that the page's content security policy needs.

    pack_assets.py DIST_DIR OUT_CPP

Every file below DIST_DIR becomes one entry keyed "/<relative path>". The global hash list has one
"'sha256-<base64>'" per .js file; each .html file contributes the hashes of its inline scripts.
A lookup in the generated table is one hash of the key and one comparison; the hash function is
mirrored by key_hash() in src/app/assets.cpp.
"""

import base64
import hashlib
import os
import re
import sys

import brotli

MASK64 = (1 << 64) - 1
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
SEED_SPREAD = 0x9E3779B97F4A7C15
MIX_1 = 0xFF51AFD7ED558CCD
MIX_2 = 0xC4CEB9FE1A85EC53
SEED_TRIES = 20_000


def fnv1a(key: bytes) -> int:
    h = FNV_OFFSET
    for b in key:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


def seeded(seed: int, fnv: int) -> int:
    """Mixes the seed into the key's FNV-1a value so that every bit of both reaches the slot."""
    h = fnv ^ ((seed * SEED_SPREAD) & MASK64)
    h ^= h >> 33
    h = (h * MIX_1) & MASK64
    h ^= h >> 33
    h = (h * MIX_2) & MASK64
    h ^= h >> 33
    return h


def perfect_table(keys: list[bytes]) -> tuple[int, list[int]]:
    """Finds a seed that puts every key in a slot of its own. Answers the seed and the slots
    (a power-of-two count; 0 is empty, otherwise the entry's index + 1)."""
    if len(keys) >= 1 << 16:
        raise SystemExit("pack_assets: too many files for the table")
    # With n keys in m slots a seed works with a chance of about exp(-n^2 / 2m); m >= n^2 / 8
    # keeps that near one in ten, so a few dozen seeds suffice.
    size = 2
    while size < max(2 * len(keys), len(keys) ** 2 // 8):
        size *= 2
    hashes = [fnv1a(key) for key in keys]
    while True:
        for seed in range(SEED_TRIES):
            slots = [0] * size
            for index, fnv in enumerate(hashes):
                slot = seeded(seed, fnv) & (size - 1)
                if slots[slot]:
                    break
                slots[slot] = index + 1
            else:
                return seed, slots
        size *= 2


def script_hash(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


_COMMENT = re.compile(rb"<!--.*?-->", re.S)
# A script element: attribute values may hold ">" inside quotes; its content is raw text up to
# the first "</script".
_SCRIPT = re.compile(rb"""<script\b((?:[^>"']|"[^"]*"|'[^']*')*)>(.*?)</script\s*>""", re.S | re.I)
_SRC_ATTR = re.compile(rb"""(?:^|\s)src\s*=""", re.I)


def inline_scripts(html: bytes) -> list[bytes]:
    """The exact text of every script element without a src attribute, in document order."""
    # Blank out comments without moving anything, so offsets still point into the original text.
    visible = _COMMENT.sub(lambda m: b" " * len(m.group(0)), html)
    found = []
    for match in _SCRIPT.finditer(visible):
        if not _SRC_ATTR.search(match.group(1)):
            found.append(html[match.start(2) : match.end(2)])
    return found


def read_dist(dist: str) -> list[tuple[bytes, bytes]]:
    files = []
    for folder, dirs, names in os.walk(dist):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                raise SystemExit(f"pack_assets: {path} is a symbolic link; the build should not make one")
            rel = os.path.relpath(path, dist).replace(os.sep, "/")
            with open(path, "rb") as f:
                files.append((("/" + rel).encode("utf-8"), f.read()))
    files.sort()
    return files


def cpp_string(data: bytes) -> str:
    out = []
    for b in data:
        ch = chr(b)
        if b < 0x20 or b >= 0x7F or ch in '"\\?':
            out.append(f"\\{b:03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def cpp_bytes(data: bytes) -> str:
    per_line = 24
    lines = []
    for i in range(0, len(data), per_line):
        lines.append("    " + ",".join(str(b) for b in data[i : i + per_line]) + ",")
    return "\n".join(lines)


def cpp_array(declaration: str, rows: list[str], placeholder: str) -> list[str]:
    """An array definition; C++ has no empty arrays, so an empty list holds one placeholder that
    the table's span leaves out."""
    return [declaration + " = {", *(f"    {row}," for row in rows or [placeholder]), "};", ""]


def generate(files: list[tuple[bytes, bytes]]) -> str:
    if not files:
        raise SystemExit("pack_assets: the front-end build is empty")
    keys = [key for key, _ in files]
    seed, slots = perfect_table(keys)
    global_hashes = [script_hash(data) for key, data in files if key.endswith(b".js")]
    pages = [(key, [script_hash(s) for s in inline_scripts(data)]) for key, data in files if key.endswith(b".html")]

    out = [
        "// Generated by tools/pack_assets.py from the front-end build; do not edit.",
        '#include "app/assets.hpp"',
        "",
        "namespace vidovo::assets::detail {",
        "namespace {",
        "",
    ]
    for index, (key, data) in enumerate(files):
        packed = brotli.compress(data, quality=11)
        if brotli.decompress(packed) != data:
            raise SystemExit(f"pack_assets: {key.decode()} does not survive compression")
        shown = "".join(c if c.isprintable() else "?" for c in key.decode("utf-8", "replace"))
        out.append(f"// {shown}: {len(data)} bytes, {len(packed)} compressed")
        out.append(f"constexpr std::uint8_t data_{index}[] = {{")
        out.append(cpp_bytes(packed))
        out.append("};")
        out.append("")

    out += cpp_array("constexpr Entry entries[]", [f"{{{cpp_string(key)}, data_{i}}}" for i, (key, _) in enumerate(files)], "")
    out.append("constexpr std::uint16_t slots[] = {")
    out.append("    " + ",".join(str(s) for s in slots) + ",")
    out.append("};")
    out.append("")
    out += cpp_array("constexpr std::string_view global_hashes[]", [f'"{h}"' for h in global_hashes], '""')
    for index, (_, hashes) in enumerate(pages):
        out += cpp_array(f"constexpr std::string_view page_{index}_hashes[]", [f'"{h}"' for h in hashes], '""')
    page_rows = [
        f"{{{cpp_string(key)}, std::span(page_{index}_hashes).first({len(hashes)})}}"
        for index, (key, hashes) in enumerate(pages)
    ]
    out += cpp_array("constexpr PageHashes pages[]", page_rows, '{"", {}}')
    out.append("}  // namespace")
    out.append("")
    out.append("constinit const Table table{")
    out.append(f"    {seed}u,")
    out.append("    slots,")
    out.append("    entries,")
    out.append(f"    std::span(global_hashes).first({len(global_hashes)}),")
    out.append(f"    std::span(pages).first({len(pages)}),")
    out.append("};")
    out.append("")
    out.append("}  // namespace vidovo::assets::detail")
    out.append("")
    return "\n".join(out)


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    dist, out_path = argv[1], argv[2]
    if not os.path.isfile(os.path.join(dist, "index.html")):
        print(f"pack_assets: {dist} holds no index.html; build the front end first", file=sys.stderr)
        return 1
    text = generate(read_dist(dist))
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
