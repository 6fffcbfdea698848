"""What the build makes again after a change of the installed packages.

The open-source notices are gathered from dpkg, and every apt run on the machine rewrites dpkg's
status file. Most runs change none of the packages the notices list: then the build only looks
again. One that does remakes the notices and the asset table, never the front end's bundle.

The asset table that embeds the front end is built in a throw-away folder, with a stand-in npm whose
build writes a small bundle. Each build runs in a mount namespace of its own, where a copy of dpkg's
status file that the test changes stands in for the real one; nothing outside the throw-away
folder is touched.
"""
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STATUS = "/var/lib/dpkg/status"
FRONT_END = "Building the front end"
GATHER = "Gathering the licences of the native libraries"
NOTICES = "Writing the open-source notices"
PACK = "Packing the front end into the asset table"
# What ninja runs on every build, changed or not: the check of the front end's globbed sources.
ALWAYS = {"Re-checking globbed directories..."}

# `npm run --silent build -- --outDir DIR --emptyOutDir`, as ui/build.cmake runs it: an emptied
# DIR with a page, and the list of the bundle's npm packages where the notices plugin writes it.
NPM = f"""#!/usr/bin/python3
import json, os, shutil, sys
out = sys.argv[sys.argv.index("--outDir") + 1]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
with open(os.path.join(out, "index.html"), "w") as f:
    f.write("<!doctype html><title>t</title>")
if "VIDOVO_BUNDLED_PACKAGES" in os.environ:
    with open(os.environ["VIDOVO_BUNDLED_PACKAGES"], "w") as f:
        json.dump({{"packages": [{str(ROOT / "ui" / "node_modules" / "react")!r}], "fonts": []}}, f)
"""


class Build:
    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.status = folder / "status"
        self.dir = folder / "build"

    def run(self) -> list[str]:
        """Builds the asset table, with the copy of the status file in place of the real one;
        answers what ran."""
        done = subprocess.run(
            ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
             str(self.status), STATUS, "ninja", "-C", str(self.dir), "ui/assets_table.cpp"],
            capture_output=True, text=True, timeout=1200)  # a hang, not a build beside other work
        assert done.returncode == 0, done.stdout + done.stderr
        ran = re.findall(r"^\[\d+/\d+\] (.*)$", done.stdout, re.M)
        return [step for step in ran if step not in ALWAYS]

    def rewrite_status(self, package: str | None = None):
        """Rewrites the status file as an apt run does; with `package`, that package's version moves on."""
        text = self.status.read_text()
        if package:
            paragraph = re.compile(rf"(^Package: {re.escape(package)}\n(?:.+\n)*?Version: .*)$", re.M)
            text, count = paragraph.subn(r"\1+local1", text, count=1)
            assert count == 1, package
        self.status.write_text(text)

    def notices(self) -> dict:
        return json.loads((self.dir / "ui" / "dist" / "notices" / "index.json").read_text())


def installed_packages(status_text: str) -> list[str]:
    return re.findall(r"^Package: (\S+)\n(?:.+\n)*?Status: install ok installed$", status_text, re.M)


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    b = Build(tmp_path_factory.mktemp("notices-rebuild"))
    shutil.copy(STATUS, b.status)
    npm = b.folder / "npm"
    npm.write_text(NPM)
    npm.chmod(stat.S_IRWXU)
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(b.dir), "-G", "Ninja", "-DVIDOVO_TESTS=OFF",
                    f"-DNPM_EXECUTABLE={npm}"], check=True, stdout=subprocess.DEVNULL, timeout=300)
    first = b.run()
    assert FRONT_END in first and PACK in first
    return b


def listed(notices: dict) -> dict[str, str]:
    """The Debian packages the notices list, with their versions."""
    return {m.group(1): row["version"] for row in notices["components"]
            if (m := re.search(r"\(([^)]+)\)$", row["name"]))}


def test_nothing_changed_builds_nothing(build):
    assert build.run() == []
    assert build.run() == []


def test_an_apt_run_that_leaves_the_listed_packages_only_gathers_them_again(build):
    build.rewrite_status()
    assert build.run() == [GATHER]
    # An unlisted package moves on: the same.
    unlisted = [p for p in installed_packages(build.status.read_text()) if p not in listed(build.notices())]
    build.rewrite_status(unlisted[0])
    assert build.run() == [GATHER]
    assert build.run() == []


def test_a_listed_package_that_moves_on_remakes_the_notices_not_the_bundle(build):
    before = listed(build.notices())
    package = sorted(before)[0]
    build.rewrite_status(package)
    assert build.run() == [GATHER, NOTICES, PACK]
    after = listed(build.notices())
    assert after[package] == before[package] + "+local1"
    assert {p: v for p, v in after.items() if p != package} == {p: v for p, v in before.items() if p != package}
    # The bundle's npm packages are still listed.
    assert any(row["name"] == "react" for row in build.notices()["components"])
    assert build.run() == []
