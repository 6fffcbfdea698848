"""Where `cmake --install` puts RI Vidovo's files: under the prefix, except the polkit action,
which polkit reads only from its own folder, whatever the prefix.

Installs the configured build (VIDOVO_BINARY_DIR) into a throw-away DESTDIR; nothing outside it is
touched.
"""
import os
import pathlib
import subprocess
import xml.etree.ElementTree as ET

import pytest

BUILD = pathlib.Path(os.environ["VIDOVO_BINARY_DIR"])
POLICY = "usr/share/polkit-1/actions/dir.ud.idovez.policy"


def install(dest, prefix):
    env = dict(os.environ, DESTDIR=str(dest))
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file())


@pytest.mark.parametrize("prefix", ["/usr/local", "/opt/ri-vidovo"])
def test_the_polkit_action_lands_where_polkit_reads_it(tmp_path, prefix):
    files = install(tmp_path, prefix)
    under = prefix.lstrip("/")
    assert f"{under}/bin/ri-vidovo" in files
    assert f"{under}/share/applications/dir.ud.idovez.desktop" in files
    assert POLICY in files
    assert not any(f.endswith(".policy") and f != POLICY for f in files), files
    action = ET.parse(tmp_path / POLICY).getroot().find("action")
    assert action.get("id") == "dir.ud.idovez.approve"
