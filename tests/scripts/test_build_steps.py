"""scripts/steps.sh, which the scripts source, against a stand-in cmake: each step says what it does
before it does it, the build says how many jobs it runs and runs that many (CMAKE_BUILD_PARALLEL_LEVEL,
which `cmake --build` reads itself; one per core unless the caller sets it), and a failed configure
builds nothing.
"""
import os
import pathlib
import stat
import subprocess

import pytest

STEPS = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "steps.sh"

# Logs its arguments and the jobs it was given, one call a line, to $CALLS, says it ran on its
# standard output, and fails a configure when $FAIL_CONFIGURE is set.
CMAKE = """#!/usr/bin/env bash
printf '%s | %s\\n' "$*" "${CMAKE_BUILD_PARALLEL_LEVEL-unset}" >>"$CALLS"
echo "ran cmake $1"
[[ $1 == --build || -z ${FAIL_CONFIGURE:-} ]]
"""


def build(tmp_path, **env):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "cmake").write_text(CMAKE)
    (bin_dir / "cmake").chmod(stat.S_IRWXU)
    calls = tmp_path / "calls"
    calls.unlink(missing_ok=True)
    environment = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    environment.update(PATH=f"{bin_dir}:/usr/bin:/bin", CALLS=str(calls), **env)
    done = subprocess.run(["bash", "-c", f'set -euo pipefail; . "{STEPS}"; configure_and_build src out "the thing" -DX=1'],
                          env=environment, capture_output=True, text=True, timeout=60)
    return done, (calls.read_text().splitlines() if calls.exists() else [])


CORES = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()


@pytest.mark.parametrize("env,jobs", [({"CMAKE_BUILD_PARALLEL_LEVEL": "2"}, "2"), ({}, CORES)],
                         ids=["as the caller says", "one per core"])
def test_the_build_says_how_many_jobs_and_runs_that_many(tmp_path, env, jobs):
    done, calls = build(tmp_path, **env)
    assert done.returncode == 0, done.stderr
    # The configure's own report is left out; the build's progress is shown.
    assert done.stdout.splitlines() == [
        "==> Configuring the thing in out/",
        f"==> Building the thing in out/ with {jobs} jobs (set CMAKE_BUILD_PARALLEL_LEVEL for fewer)",
        "ran cmake --build",
    ]
    assert calls == [f"-S src -B out -G Ninja -DX=1 | {jobs}", f"--build out | {jobs}"]


def test_a_failed_configure_builds_nothing(tmp_path):
    done, calls = build(tmp_path, FAIL_CONFIGURE="1")
    assert done.returncode != 0
    assert [c.split(" | ")[0] for c in calls] == ["-S src -B out -G Ninja -DX=1"]
    assert "Building" not in done.stdout
