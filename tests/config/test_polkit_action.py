"""The polkit action as polkit itself reads it: a real polkitd, started privately by
tests/standins/polkit-run with only the given action files in its actions folder, is asked through
`pkaction` what it knows.
"""
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
POLICY = ROOT / "config" / "dir.ud.idovez.policy"
POLKIT_RUN = ROOT / "tests" / "standins" / "polkit-run"
ACTION = "dir.ud.idovez.approve"


def pkaction(*policies):
    run = subprocess.run([str(POLKIT_RUN), *map(str, policies), "--", "pkaction", "--action-id", ACTION, "--verbose"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert run.returncode != 77, run.stdout  # polkit-run could not set up a polkitd here
    return run


def test_polkitd_knows_the_action_with_its_defaults():
    run = pkaction(POLICY)
    assert run.returncode == 0, run.stdout
    facts = dict(line.strip().split(":", 1) for line in run.stdout.splitlines()[1:] if ":" in line)
    facts = {k.strip(): v.strip() for k, v in facts.items()}
    assert run.stdout.startswith(ACTION + ":"), run.stdout
    assert facts["implicit any"] == "no"
    assert facts["implicit inactive"] == "no"
    assert facts["implicit active"] == "auth_self"  # asked every time, never remembered
    assert facts["message"].startswith("RI Vidovo needs to confirm that it is you")


def test_polkitd_drops_a_file_that_is_not_well_formed(tmp_path):
    # The check above would not notice a file polkitd refuses unless the answer differs: a double
    # hyphen in a comment, which XML forbids, makes polkitd skip the whole file.
    broken = tmp_path / POLICY.name
    broken.write_text(POLICY.read_text().replace("<!-- ", "<!-- -- ", 1))
    run = pkaction(broken)
    assert run.returncode != 0 and f"No action with action id {ACTION}" in run.stdout, run.stdout
