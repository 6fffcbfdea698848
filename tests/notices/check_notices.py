"""Holds the built notices against the built program.

Usage: check_notices.py DIST EXECUTABLE UI_DIR

Every library in the executable's NEEDED list (through its Debian package) and every npm package the
front end depends on at run time must have a row with a licence and non-empty licence texts, and an
npm row's texts must be its own package's licence files.
"""
import json
import os
import re
import subprocess
import sys

LIB_DIRS = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
            "/lib", "/usr/lib", "/lib64", "/usr/lib64"]


def needed(executable: str) -> list[str]:
    out = subprocess.run(["readelf", "-d", executable], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def package_of(soname: str) -> str:
    for folder in LIB_DIRS:
        path = os.path.join(folder, soname)
        if os.path.exists(path):
            for candidate in (os.path.realpath(path), path):
                done = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
                if done.returncode == 0:
                    return done.stdout.split(":")[0].split(",")[0].strip()
    raise SystemExit(f"no Debian package holds {soname}")


def main(argv: list[str]) -> int:
    dist, executable, ui = argv[1:4]
    notices = os.path.join(dist, "notices")
    with open(os.path.join(notices, "index.json"), encoding="utf-8") as f:
        table = json.load(f)
    rows = table["components"]
    problems = []

    def text_of(name: str) -> str:
        path = os.path.join(notices, name)
        if not os.path.isfile(path):
            problems.append(f"the text file {name} is not in the build")
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    for row in rows:
        texts = [text_of(n) for n in row.get("texts", [])]
        if not row.get("license") or not texts or not all(t.strip() for t in texts):
            problems.append(f"{row['name']} {row['version']} has no licence or no licence text")
    gpl = text_of(table["gpl"])
    if "GNU GENERAL PUBLIC LICENSE" not in gpl or "Version 3" not in gpl:
        problems.append("the GPL file is not the GNU GPL version 3")

    native = {m.group(1) for r in rows if r["section"].startswith("3.") and (m := re.search(r"\(([^)]+)\)\s*$", r["name"]))}
    for soname in needed(executable):
        package = package_of(soname)
        if package not in native:
            problems.append(f"{soname} (Debian package {package}) is linked but has no notice")

    npm = {(r["name"], r["version"]): r for r in rows if r["section"] == "4"}
    with open(os.path.join(ui, "package.json"), encoding="utf-8") as f:
        dependencies = json.load(f).get("dependencies", {})
    for name in dependencies:
        folder = os.path.join(ui, "node_modules", name)
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            version = json.load(f)["version"]
        row = npm.get((name, version))
        if row is None:
            problems.append(f"the npm package {name} {version} is bundled but has no notice")
            continue
        own = set()
        for file in os.listdir(folder):
            if re.match(r"(licen[cs]e|copying)", file, re.I):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    own.add(f.read())
        if not all(text_of(n) in own for n in row["texts"]):
            problems.append(f"the notice of {name} does not carry its own licence file")

    size = sum(os.path.getsize(os.path.join(notices, n)) for n in os.listdir(notices))
    print(f"{len(rows)} components, {len(os.listdir(notices)) - 1} text files, {size} bytes of notices")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
