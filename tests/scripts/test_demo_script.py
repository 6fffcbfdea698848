"""scripts/demo.sh over SSH (session.py): it shows its window on a virtual display through a VNC
server that only this machine reaches; a second demo in the same folder says where the first one
shows and ends before it touches anything, and a link still reaches the first one's window; Ctrl+C
or a hangup ends it all, the window before its display; and a window that cannot open the display because another X server took its number
says so.
"""

import json
import os
import re
import signal
import subprocess

import pytest

from session import (APP, ROOT, Run, assert_display_for_its_cookie_only, assert_vnc_for_this_machine_only, calls,
                     describe, make_tree, marked, new_mark, ssh_environment, until, window_shown)

# The window takes its time to show beside other builds and tests.
WINDOW_LIMIT = 180
IDENTIFIER = json.loads((ROOT / "config" / "app.json").read_text())["identifier"]


def where(run):
    """The virtual display and the VNC port that the demo said it shows on."""
    display = re.search(r"runs on a virtual display \((:\d+)\)",
                        run.wait_line(lambda l: "runs on a virtual display" in l, WINDOW_LIMIT, "the display's name"))
    port = re.search(r"VNC viewer at localhost:(\d+)",
                     run.wait_line(lambda l: "VNC viewer at localhost:" in l, 60, "the VNC port"))
    return display.group(1), int(port.group(1))


def instance_held(tree):
    """Whether a window holds the single-instance slot in the demo's runtime folder."""
    lock = tree / "build" / "demo" / "run" / IDENTIFIER / "instance.lock"
    return lock.exists() and subprocess.run(["flock", "-n", str(lock), "true"]).returncode != 0


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path)


def test_a_second_demo_in_the_folder_leaves_the_running_one_alone(tree):
    env = ssh_environment(tree, new_mark())
    first = Run(["bash", "scripts/demo.sh"], env, tree)
    try:
        display, port = where(first)
        auth = str(tree / "build" / "demo" / "xauthority")
        until(lambda: window_shown(display, auth), WINDOW_LIMIT, "the demo's window")
        until(lambda: instance_held(tree), 30, "the window's single-instance slot")
        assert_vnc_for_this_machine_only(port, password=False)
        assert_display_for_its_cookie_only(display, auth)

        # What the first demo holds: a file moved in Files, its logs.
        moved = tree / "build" / "demo" / "home" / "moved.txt"
        moved.write_text("moved here in Files")
        log = (tree / "build" / "demo" / "daemon.log").stat().st_ino
        configured = calls(tree, "cmake")

        second = Run(["bash", "scripts/demo.sh"], env, tree)
        assert second.finish(60) == 1, second.text
        assert second.lines == [
            f"demo: a demo already runs in this folder, on the virtual display {display}, seen through the VNC server"
            f" at localhost:{port}. Use that one (bash scripts/demo.sh --link URL sends a link to its window), or stop"
            " it with Ctrl+C in its terminal before starting another."]
        assert calls(tree, "cmake") == configured
        assert moved.read_text() == "moved here in Files"
        assert (tree / "build" / "demo" / "daemon.log").stat().st_ino == log
        assert first.process.poll() is None and window_shown(display, auth)

        # The only window there is the first demo's, so a link reaches it.
        link = subprocess.run(["bash", "scripts/demo.sh", "--link", "zvremote://computers/acct.home-mac"], env=env,
                              cwd=tree, capture_output=True, text=True, timeout=60)
        assert link.returncode == 0, link

        # Ctrl+C ends the window, the stand-ins, the session bus, the keyring, the VNC server and
        # the display; the folder is free for the next demo.
        assert first.interrupt() == 130, first.text
        left = marked(first.mark, first.process.pid)
        assert not left, describe(left)
        assert not os.path.exists(f"/tmp/.X11-unix/X{display[1:]}")
        assert subprocess.run(["flock", "-n", str(tree / "build" / "demo.lock"), "true"]).returncode == 0
    finally:
        first.end()


def test_a_demo_that_is_still_building_is_not_wiped(tree):
    # The first demo waits in its build (its cmake waits for a file that never comes).
    (tree / "bin" / "cmake").write_text('#!/bin/sh\nprintf \'%s\\n\' "$*" >>"$CALLS/cmake"\n'
                                        'while [ ! -e "$CALLS/go" ]; do sleep 0.1; done\n')
    env = ssh_environment(tree, new_mark())
    first = Run(["bash", "scripts/demo.sh"], env, tree)
    try:
        until(lambda: calls(tree, "cmake"), 60, "the first demo's build")
        second = Run(["bash", "scripts/demo.sh", "--signed-out"], env, tree)
        assert second.finish(60) == 1, second.text
        assert second.lines == [
            "demo: a demo already runs in this folder, still being built and set up (its terminal says when its window"
            " shows). Use that one (bash scripts/demo.sh --link URL sends a link to its window), or stop it with"
            " Ctrl+C in its terminal before starting another."]
        assert len(calls(tree, "cmake")) == 1
    finally:
        first.end()


# A window on the display that, like RI Vidovo's, has the session bus start the accessibility bus,
# takes a moment to end after Ctrl+C, a hangup or SIGTERM, and says so when its display is still there
# at its end (libX11 ends it with a failure of its own otherwise).
WINDOW = """#!/usr/bin/env python3
import ctypes, signal, subprocess, sys, time
subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                "org.a11y.Bus.GetAddress"], check=True, stdout=subprocess.DEVNULL)
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
endings = {signal.SIGINT, signal.SIGHUP, signal.SIGTERM}
signal.pthread_sigmask(signal.SIG_BLOCK, endings)
print("on the display", flush=True)
signal.sigwait(endings)
time.sleep(1)
x11.XSync(display, 0)
print("ended on the display", flush=True)
"""


@pytest.mark.parametrize("sig,status,alone", [(signal.SIGINT, 130, False), (signal.SIGHUP, 129, False),
                                              (signal.SIGHUP, 129, True), (signal.SIGTERM, 143, True)],
                         ids=["Ctrl+C", "hangup", "hangup told to the script alone", "SIGTERM to the script alone"])
def test_the_window_ends_before_its_display_and_nothing_is_left(tree, sig, status, alone):
    app = tree / "build" / "src" / "ri-vidovo"
    app.unlink()
    app.write_text(WINDOW)
    app.chmod(0o755)
    run = Run(["bash", "scripts/demo.sh"], ssh_environment(tree, new_mark()), tree)
    try:
        run.wait_line(lambda l: l == "on the display", WINDOW_LIMIT, "the window on the display")
        assert run.interrupt(sig, alone=alone) == status, run.text
        assert "ended on the display" in run.lines, run.text
        left = marked(run.mark, run.process.pid)
        assert not left, describe(left)
    finally:
        run.end()


def test_a_display_taken_by_another_server_is_said_to_be(tree, tmp_path_factory):
    # The window starts once the display has been taken: as when another X server, one that does not
    # heed this machine's lock files (as in a container, here one in a network namespace of its own
    # that ignores them), takes the number a moment after the demo chose it.
    gate = tree / "calls" / "taken"
    app = tree / "build" / "src" / "ri-vidovo"
    app.unlink()
    app.write_text(f'#!/bin/sh\nwhile [ ! -e "{gate}" ]; do sleep 0.1; done\nexec "{APP}" "$@"\n')
    app.chmod(0o755)
    cookies = tmp_path_factory.mktemp("other-server") / "cookies"
    subprocess.run(["xauth", "-q", "-f", str(cookies), "add", ":0", "MIT-MAGIC-COOKIE-1", os.urandom(16).hex()],
                   check=True)
    env = ssh_environment(tree, new_mark())
    run = Run(["bash", "scripts/demo.sh"], env, tree)
    other = None
    try:
        display, _ = where(run)
        socket_file = f"/tmp/.X11-unix/X{display[1:]}"
        ours = os.stat(socket_file).st_ino
        other = subprocess.Popen(["unshare", "-rn", "Xvfb", display, "-nolock", "-nolisten", "tcp",
                                  "-auth", str(cookies)], stderr=subprocess.DEVNULL)
        until(lambda: os.path.exists(socket_file) and os.stat(socket_file).st_ino != ours, 60,
              "the other server's socket in the display's place")
        gate.touch()
        assert run.finish() == 1, run.text
        assert "shell: cannot open the display" in run.lines
        assert run.lines[-1] == (
            f"demo: the virtual display {display} was taken by another X server a moment after it was chosen, so the"
            " window could not open there. Start again (bash scripts/demo.sh): it chooses another display.")
        left = marked(run.mark, run.process.pid)
        assert not left, describe(left)
    finally:
        run.end()
        if other:
            other.terminate()
            other.wait(timeout=30)
