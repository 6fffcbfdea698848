"""scripts/run.sh over SSH (session.py): without a display it says where RI Vidovo runs and how to
reach it, through a VNC server that only this machine reaches, keeps the messages of the session bus
it starts in a log, hands a second start to the running window, and Ctrl+C ends it all.

Each run installs into a /usr/local of its own: a mount namespace with an empty one, where the
stand-in cmake installs the test build's application.
"""

import os
import pathlib
import re
import stat

import pytest

from session import (Run, assert_display_for_its_cookie_only, assert_vnc_for_this_machine_only, calls, describe,
                     make_tree, marked, new_mark, ssh_environment, until, window_shown)

WINDOW_LIMIT = 180
# `cmake --install build --prefix P` puts the built application in P/bin.
CMAKE = """#!/bin/sh
printf '%s\\n' "$*" >>"$CALLS/cmake"
if [ "$1" = --install ]; then mkdir -p "$4/bin" && cp "$2/src/ri-vidovo" "$4/bin/"; fi
"""


@pytest.fixture
def tree(tmp_path):
    tree = make_tree(tmp_path)
    (tree / "bin" / "cmake").write_text(CMAKE)
    return tree


def run_script(tree, env):
    return Run(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                'mount -t tmpfs tmpfs /usr/local && exec bash scripts/run.sh', "run.sh"], env, tree)


def process_of(run, program):
    """The process of `run` that runs `program`."""
    return next(pid for pid in marked(run.mark, run.process.pid) if os.readlink(f"/proc/{pid}/exe") == program)


def test_without_a_display_it_says_how_to_see_the_window_and_ends_with_ctrl_c(tree):
    env = ssh_environment(tree, new_mark())
    logs = tree / "build" / "run"
    run = run_script(tree, env)
    try:
        said = run.wait_line(lambda l: "runs on a virtual display" in l, WINDOW_LIMIT, "where RI Vidovo runs")
        display = re.search(r"runs on a virtual display \((:\d+)\)", said).group(1)
        port = int(re.search(r"VNC viewer at localhost:(\d+)",
                             run.wait_line(lambda l: "VNC viewer at localhost:" in l, 60, "the VNC port")).group(1))
        run.wait_line(lambda l: l.startswith("==> Starting RI Vidovo"), 60, "the start of RI Vidovo")
        auth = str(logs / "xauthority")
        until(lambda: window_shown(display, auth), WINDOW_LIMIT, "RI Vidovo's window")
        # The window is the user's own: other users of the machine reach neither the display nor,
        # without the password only its user can read, the VNC server.
        assert_vnc_for_this_machine_only(port, password=True)
        assert_display_for_its_cookie_only(display, auth)
        password = logs / "vnc-password"
        assert stat.S_IMODE(password.stat().st_mode) == 0o600 and len(password.read_text().strip()) == 8
        start = run.lines.index(
            f"==> No display found: starting a virtual display and a VNC server (their logs: {logs}/)")
        assert run.lines[start + 1:start + 8] == [
            f"No display here: RI Vidovo runs on a virtual display ({display}). To see and use its window, point a",
            f"VNC viewer at localhost:{port} on this machine, or from another computer first forward the port:",
            f"  ssh -L {port}:localhost:{port} {env.get('USER', 'root')}@{os.uname().nodename}",
            f"and then point the viewer at localhost:{port} there.",
            f"The VNC server asks for a password made for this run: it is in {logs}/vnc-password, which only you can"
            " read.",
            f"No session bus here: RI Vidovo has one of its own, whose messages go to {logs}/bus.log",
            "==> Starting RI Vidovo (Ctrl+C here stops it, the virtual display and the VNC server)",
        ]

        # The bus RI Vidovo talks to is the one whose messages go to the log, not to the terminal.
        bus = process_of(run, "/usr/bin/dbus-daemon")
        assert os.readlink(f"/proc/{bus}/fd/2") == str(logs / "bus.log")
        app = process_of(run, "/usr/local/bin/ri-vidovo")
        environment = pathlib.Path(f"/proc/{app}/environ").read_bytes().split(b"\0")
        address = (logs / "bus.address").read_text().splitlines()[0]
        assert f"DBUS_SESSION_BUS_ADDRESS={address}".encode() in environment

        # A second start hands its arguments to the window that runs, and starts no display of its own.
        installs = len(calls(tree, "cmake"))
        second = run_script(tree, ssh_environment(tree, new_mark()))
        assert second.finish() == 0, second.text
        assert len(calls(tree, "cmake")) > installs
        assert second.lines[-1] == ("==> RI Vidovo runs already: handing this start to its window (its own start said"
                                    " where that shows)"), second.text
        assert not marked(second.mark, second.process.pid)

        assert run.interrupt() == 130, run.text
        left = marked(run.mark, run.process.pid)
        assert not left, describe(left)
        assert not os.path.exists(f"/tmp/.X11-unix/X{display[1:]}")
    finally:
        run.end()
