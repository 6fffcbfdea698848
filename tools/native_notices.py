#!/usr/bin/env python3
"""Gathers the licences of the Debian packages the native program is built from.

Usage: native_notices.py --out FILE [--cxx COMPILER] [--shared LIB...] [--headers FILE...] [--sources FILE...]

Each file is mapped to the Debian package that installed it (dpkg -S), and the package's
/usr/share/doc/<package>/copyright becomes its licence text; a licence that copyright file only
refers to under /usr/share/common-licenses is added as a text of its own. The result is a JSON
list of components with their texts, which the front-end build turns into the notices assets.
A package whose licence cannot be found stops the build: shipping a component without its
licence is not an option.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys

DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"

# Debian's short licence names (DEP-5) and their SPDX identifiers; a name not listed here is
# kept as Debian writes it.
SPDX = {
    "expat": "MIT",
    "mit": "MIT",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsl-1.0": "BSL-1.0",
    "boost-1.0": "BSL-1.0",
    "zlib": "Zlib",
    "isc": "ISC",
    "cc0-1.0": "CC0-1.0",
    "cc0": "CC0-1.0",
    "apache-2.0": "Apache-2.0",
    "mpl-1.1": "MPL-1.1",
    "mpl-2.0": "MPL-2.0",
    "lgpl-2": "LGPL-2.0-only",
    "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.0+": "LGPL-2.0-or-later",
    "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-3": "LGPL-3.0-only",
    "lgpl-3+": "LGPL-3.0-or-later",
    "lgpl-3.0+": "LGPL-3.0-or-later",
    "gpl-2": "GPL-2.0-only",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-3": "GPL-3.0-only",
    "gpl-3+": "GPL-3.0-or-later",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "icu": "ICU",
}

# Copyright files that predate DEP-5 name no short licence; these phrases say which one they use.
PROSE = [
    (re.compile(r"GCC\s+RUNTIME\s+LIBRARY\s+EXCEPTION", re.I), "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (re.compile(r"GNU\s+Lesser\s+General\s+Public\s+License.{0,200}?version\s+2\.1\s+of\s+the\s+License,?\s+or\s+"
                r"\(at\s+your\s+option\)\s+any\s+later", re.I | re.S), "LGPL-2.1-or-later"),
    (re.compile(r"GNU\s+Lesser\s+General\s+Public\s+License.{0,200}?version\s+3", re.I | re.S), "LGPL-3.0-or-later"),
    # The MIT licence in its own words, as X.Org's libraries (libX11) give their "standard copyright".
    (re.compile(r"Permission\s+is\s+hereby\s+granted,\s+free\s+of\s+charge,\s+to\s+any\s+person\s+obtaining\s+a\s+copy"
                r".{0,600}?The\s+above\s+copyright\s+notice\s+and\s+this\s+permission\s+notice", re.I | re.S), "MIT"),
]


class Missing(Exception):
    pass


def run(*args: str) -> str:
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def candidates(path: str) -> list[str]:
    """The names dpkg may know a file by: as given, behind its links, and without the /usr that a
    merged /usr adds to /lib and /bin."""
    out = []
    # The real file first: a development link belongs to the -dev package, the library to the
    # package a user installs.
    for name in (os.path.realpath(path), os.path.normpath(path)):
        out.append(name)
        if re.match(r"/usr/(lib|lib32|lib64|bin|sbin)/", name):
            out.append(name[4:])
    return list(dict.fromkeys(out))


def packages_of(paths: list[str]) -> dict[str, str]:
    """The Debian package that installed each path; one dpkg query for all, as each reads the whole
    database."""
    names = sorted({c for p in paths for c in candidates(p)})
    owners: dict[str, str] = {}
    if names:
        done = subprocess.run(["dpkg-query", "-S", *names], capture_output=True, text=True)
        for line in done.stdout.splitlines():
            owner, sep, name = line.partition(": ")
            if sep and not owner.startswith("diversion"):
                owners.setdefault(name.strip(), owner.split(",")[0].strip().split(":")[0])
    out = {}
    for path in paths:
        for name in candidates(path):
            if name in owners:
                out[path] = owners[name]
                break
    return out


def package_infos(packages: list[str]) -> dict[str, dict[str, str]]:
    """Version, source package, home page and summary of each package, in one dpkg query."""
    fields = ["Package", "Version", "Source", "Homepage", "Description"]
    out = {}
    if not packages:
        return out
    text = run("dpkg-query", "-W", "-f", "\x1f".join(f"${{{f}}}" for f in fields) + "\x1e", *packages)
    for record in text.split("\x1e"):
        values = dict(zip(fields, record.split("\x1f")))
        if len(values) < len(fields):
            continue
        package = values["Package"].strip()
        out[package] = {
            "version": values["Version"],
            "source": values["Source"].split(" ")[0] or package,
            "homepage": values["Homepage"].strip(),
            "summary": values["Description"].splitlines()[0].strip() if values["Description"] else "",
        }
    return out


def paragraphs(text: str) -> list[dict[str, str]]:
    """The DEP-5 paragraphs of a copyright file: field names in lower case, the first line of each value."""
    out = []
    for block in re.split(r"\n\s*\n", text):
        fields: dict[str, str] = {}
        for line in block.splitlines():
            if line[:1] in (" ", "\t") or ":" not in line:
                continue
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), value.strip())
        if fields:
            out.append(fields)
    return out


def spdx(expression: str) -> list[str]:
    """The identifiers of a DEP-5 licence expression ("LGPL-2+ and Expat", "BSD-3-clause or GPL-2")."""
    ids = []
    for part in re.split(r"\s+(?:and|or)\s+|\s*[,|]\s*", expression.strip(), flags=re.I):
        part = re.sub(r"\s+with\s+.*$", "", part.strip(), flags=re.I).strip()
        if part:
            ids.append(SPDX.get(part.lower(), part))
    return list(dict.fromkeys(ids))


def least(expression: str) -> list[str]:
    """The identifiers of the alternative of an "or" expression that asks the least of us."""
    options = [spdx(part) for part in re.split(r"\s+or\s+", expression.strip(), flags=re.I) if part.strip()]
    return min(options, key=lambda ids: (len(obligations(ids)), len(ids))) if options else []


def licences(text: str) -> tuple[list[str], list[str], str]:
    """The identifiers the package as a whole is under, those whose obligations we take on (the
    lightest choice where the file offers one), and the upstream name when the file gives one."""
    paras = paragraphs(text)
    header = paras[0] if paras and "format" in paras[0] else {}
    name = header.get("upstream-name", "")
    if header:
        whole = [p["license"] for p in paras if "*" in p.get("files", "").split() and p.get("license")][:1]
        if not whole and header.get("license"):
            whole = [header["license"]]
        if not whole:
            # No paragraph for the whole tree: the licences of the upstream files, packaging left out.
            whole = [p["license"] for p in paras
                     if p.get("license") and p.get("files") and not p["files"].startswith("debian/")]
        if whole:
            ids = list(dict.fromkeys(i for e in whole for i in spdx(e)))
            chosen = list(dict.fromkeys(i for e in whole for i in least(e)))
            return ids, chosen, name
    for pattern, identifier in PROSE:
        if pattern.search(text):
            return [identifier], [identifier], name
    # Last, the licences whose full texts the file points to.
    ids = [SPDX.get(os.path.basename(p).lower(), os.path.basename(p)) for p in common_licences(text)]
    return ids, ids, name


def common_licences(text: str) -> list[str]:
    """The files under /usr/share/common-licenses that a copyright file refers to, in order."""
    out = []
    for match in re.finditer(re.escape(COMMON) + r"/([A-Za-z0-9.+_-]+)", text):
        name = match.group(1)
        while name and not os.path.isfile(os.path.join(COMMON, name)):
            name = name[:-1] if name.endswith(".") else ""
        if name:
            path = os.path.realpath(os.path.join(COMMON, name))
            if path not in out:
                out.append(path)
    return out


def read(path: str) -> str:
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def runtime_libraries(cxx: str, extra: list[str]) -> list[str]:
    """The C and C++ runtime the compiler links into every program, and the `extra` runtime
    libraries it links into this build (the sanitizers' of a checking build)."""
    out = []
    for name in ["libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"] + extra:
        path = run(cxx, f"-print-file-name={name}").strip()
        if not os.path.isabs(path):
            raise Missing(f"{cxx} does not know where {name} is")
        # The compiler's own folder holds development links; the library is what they point at.
        out.append(os.path.realpath(path))
    return out


KINDS = {
    "shared": ("Loaded as a shared library", "3.1"),
    "runtime": ("The C and C++ runtime, loaded as a shared library", "3.1"),
    "headers": ("Build-time headers, compiled into the application", "3.1"),
    "sources": ("C sources compiled into the application unchanged", "3.1"),
}


def obligations(ids: list[str]) -> str:
    """A: keep the notice; N: carry the NOTICE file; L: let the user replace the library; G: offer
    the source. The runtime library exception of GCC lifts the source offer for programs."""
    ids = [i for i in ids if "WITH GCC-exception" not in i]
    letters = ["A"]  # every licence here asks for its notice to travel with the program
    if any(i.startswith("Apache-") for i in ids):
        letters.append("N")
    if any(i.startswith("LGPL-") for i in ids):
        letters.append("L")
    if any(i.startswith("GPL-") for i in ids):
        letters.append("G")
    return ", ".join(letters)


def gather(files: list[tuple[str, str]]) -> dict:
    components: dict[str, dict] = {}
    texts: dict[str, str] = {}
    missing: list[str] = []
    owners = packages_of([path for _, path in files])
    infos = package_infos(sorted(set(owners.values())))
    for kind, path in files:
        package = owners.get(path)
        if not package:
            missing.append(f"no Debian package installed {path}")
            continue
        if package in components:
            continue
        copyright_path = os.path.join(DOC, package, "copyright")
        if not os.path.isfile(copyright_path):
            missing.append(f"{package} (for {path}) has no {copyright_path}")
            continue
        text = read(copyright_path)
        ids, chosen, upstream = licences(text)
        if not ids or not text.strip():
            missing.append(f"{package} (for {path}): {copyright_path} names no licence")
            continue
        info = infos[package]
        own = f"debian:{package}"
        texts[own] = text
        names = [own]
        for common in common_licences(text):
            key = f"common:{os.path.basename(common)}"
            texts.setdefault(key, read(common))
            names.append(key)
        integration, section = KINDS[kind]
        components[package] = {
            "name": f"{upstream or info['source']} ({package})",
            "version": info["version"],
            "license": ", ".join(ids),
            "url": info["homepage"] or f"https://sources.debian.org/src/{info['source']}/",
            "integration": integration,
            "obligation": obligations(chosen),
            "role": info["summary"],
            "section": section,
            "files": [os.path.basename(path)],
            "texts": names,
        }
    if missing:
        raise Missing("the licence of these components could not be found:\n  " + "\n  ".join(missing))
    # The full GNU GPL version 3 stands by itself for rows that name it only by its identifier.
    texts.setdefault("common:GPL-3", read(os.path.realpath(os.path.join(COMMON, "GPL-3"))))
    return {"components": list(components.values()), "texts": texts}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--cxx")
    parser.add_argument("--runtime-extra", nargs="*", action="extend", default=[])
    for kind in ("shared", "headers", "sources"):
        parser.add_argument(f"--{kind}", nargs="*", action="extend", default=[])
    args = parser.parse_args(argv[1:])
    files = [("shared", p) for p in args.shared]
    try:
        if args.cxx:
            files += [("runtime", p) for p in runtime_libraries(args.cxx, args.runtime_extra)]
        files += [("headers", p) for p in args.headers] + [("sources", p) for p in args.sources]
        result = gather(files)
    except (Missing, subprocess.CalledProcessError, OSError) as e:
        print(f"native_notices: {e}", file=sys.stderr)
        return 1
    text = json.dumps(result, ensure_ascii=False, indent=1)
    # The build runs this again after every change of the installed packages; most leave the list
    # as it was, and then the file keeps its time, so that nothing built from it is made again.
    try:
        with open(args.out, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
