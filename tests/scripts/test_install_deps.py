"""scripts/install-deps.sh against stand-ins of dpkg-query, apt-get and npm: what it asks dpkg, what
it installs, and that it says what it is doing before each long step.

The script runs from a copy in a throw-away tree, so the real package database, apt and the
front end's node_modules are never touched.
"""
import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-deps.sh"

# Each stand-in appends its arguments, one call a line, to $CALLS/<its name>, and says it ran on its
# standard output, so that what the script prints can be seen in order with the runs.
STANDIN = """#!/usr/bin/env bash
printf '%s\\n' "$*" >>"$CALLS/$(basename "$0")"
printf 'ran %s %s\\n' "$(basename "$0")" "$1"
"""
# dpkg-query -W answers from $DB (lines "<package>\\t<status>") in the given format, in the database's
# order and only for the packages asked about, as the real one does; of those it does not know it
# says so on stderr and exits with 1.
DPKG_QUERY = """#!/usr/bin/python3
import os, sys
with open(os.path.join(os.environ["CALLS"], "dpkg-query"), "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\\n")
args = sys.argv[1:]
assert args.pop(0) == "-W"
form = args.pop(0)
form = args.pop(0) if form == "-f" else form.removeprefix("-f=").removeprefix("--showformat=")
form = form.replace("\\\\t", "\\t").replace("\\\\n", "\\n")
db = [line.split("\\t") for line in open(os.environ["DB"]).read().splitlines()]
for name, status in db:
    if name in args:
        sys.stdout.write(form.replace("${Package}", name).replace("${Status}", status))
unknown = [p for p in args if p not in {name for name, _ in db}]
for p in unknown:
    print(f"dpkg-query: no packages found matching {p}", file=sys.stderr)
sys.exit(1 if unknown else 0)
"""


def packages_listed() -> list[str]:
    """The packages the script asks for, read from its own list."""
    text = SCRIPT.read_text()
    body = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M).group(1)
    words = []
    for line in body.splitlines():
        words += line.split("#")[0].split()
    return words


@pytest.fixture
def tree(tmp_path):
    """A copy of the script beside a front end whose packages are already installed."""
    (tmp_path / "scripts").mkdir()
    for name in (SCRIPT, SCRIPT.parent / "steps.sh"):
        shutil.copy(name, tmp_path / "scripts")
    (tmp_path / "ui" / "node_modules").mkdir(parents=True)
    (tmp_path / "ui" / "package-lock.json").write_text("{}")
    (tmp_path / "ui" / "node_modules" / ".vidovo-lock").write_text("{}")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in [("dpkg-query", DPKG_QUERY), ("apt-get", STANDIN), ("npm", STANDIN), ("node", STANDIN)]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(stat.S_IRWXU)
    (tmp_path / "calls").mkdir()
    return tmp_path


def run(tree, db: dict[str, str]):
    (tree / "db").write_text("".join(f"{name}\t{status}\n" for name, status in db.items()))
    env = dict(os.environ, PATH=f"{tree / 'bin'}:/usr/bin:/bin", CALLS=str(tree / "calls"), DB=str(tree / "db"))
    done = subprocess.run(["bash", str(tree / "scripts" / "install-deps.sh")], env=env, check=True, timeout=60,
                          capture_output=True, text=True)
    calls = {"stdout": done.stdout.splitlines()}
    for name in ("dpkg-query", "apt-get", "npm"):
        path = tree / "calls" / name
        calls[name] = path.read_text().splitlines() if path.exists() else []
    return calls


def test_everything_installed_asks_dpkg_once_and_installs_nothing(tree):
    wanted = packages_listed()
    calls = run(tree, {p: "install ok installed" for p in wanted})
    # Each query reads the whole package database: one for all of them.
    assert len(calls["dpkg-query"]) == 1
    assert calls["dpkg-query"][0].split()[-len(wanted):] == wanted
    assert calls["apt-get"] == []
    assert calls["npm"] == []


def test_installs_exactly_the_packages_not_installed(tree):
    wanted = packages_listed()
    db = {p: "install ok installed" for p in wanted}
    # Removed with its configuration kept, half-installed, unknown to dpkg, and the last one asked.
    db[wanted[0]] = "deinstall ok config-files"
    db[wanted[3]] = "install reinstreq half-installed"
    del db[wanted[5]]
    db[wanted[-1]] = "deinstall ok config-files"
    calls = run(tree, db)
    assert len(calls["dpkg-query"]) == 1
    install = [c for c in calls["apt-get"] if "install" in c.split()]
    assert len(install) == 1
    assert install[0].split()[-4:] == [wanted[0], wanted[3], wanted[5], wanted[-1]]


def test_says_each_step_before_it_runs_it(tree):
    wanted = packages_listed()
    db = {p: "install ok installed" for p in wanted}
    del db[wanted[2]]
    (tree / "ui" / "package-lock.json").write_text('{"changed": true}')
    said = run(tree, db)["stdout"]
    # A step line, then the run it announced: the long silences of a first run say what they are.
    assert [line for line in said if not line.startswith("==> Checking")] == [
        "==> Reading the Debian archive's package lists (apt-get update)",
        "ran apt-get update",
        f"==> Installing 1 Debian packages and what they need (apt-get install): {wanted[2]}",
        "ran apt-get install",
        "==> Installing the front end's npm packages (npm ci in ui/)",
        "ran npm ci",
    ]
    assert said[0] == "==> Checking the Debian packages RI Vidovo needs"
