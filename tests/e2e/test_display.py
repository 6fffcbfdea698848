"""on-display, which gives each end-to-end test a virtual display of its own: runs side by side (of
this checkout or of another on the same machine) never meet on one display, a display taken by
someone else is passed over, only the run's own clients may connect, and the command's status is
the run's. Also displays.py run as a program, as the demo holds its display."""

import os
import subprocess
import sys

import displays
from conftest import HANG_LIMIT, until

HERE = os.path.dirname(os.path.abspath(__file__))
ON_DISPLAY = os.path.join(HERE, "on-display")

# Prints the display it was given and whether a client can connect to it with the run's cookie and
# without one, through libX11 itself.
PROBE = r"""
import ctypes, os, sys, time
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
def opens():
    d = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if d:
        x11.XCloseDisplay(d)
    return bool(d)
with_cookie = opens()
os.environ["XAUTHORITY"] = "/dev/null"
print(os.environ["DISPLAY"], with_cookie, opens(), flush=True)
time.sleep(float(sys.argv[1]))
"""


def on_display(*command):
    return subprocess.Popen([ON_DISPLAY, "640x480", *command], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)


def test_runs_side_by_side_each_get_a_display_and_only_their_own_clients_reach_it():
    # Eight at once, half of them each in a network namespace of its own, each holding its display
    # while the others start. Xvfb's own choice of a number is unique only within one namespace; two
    # tests on one number registered with each other's accessibility bus.
    netns_run = os.path.join(HERE, "..", "standins", "netns-run")
    runs = [subprocess.Popen(([netns_run] if i % 2 else []) + [ON_DISPLAY, "640x480", sys.executable, "-c", PROBE, "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for i in range(8)]
    answers = [run.communicate(timeout=300)[0].split() for run in runs]
    assert [run.returncode for run in runs] == [0] * 8
    assert len({display for display, _, _ in answers}) == 8, answers
    assert all(with_cookie == "True" and without == "False" for _, with_cookie, without in answers), answers


def test_a_number_another_server_holds_is_passed_over():
    outside = subprocess.Popen(["Xvfb", f":{displays.FIRST}", "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
    try:
        until(lambda: os.path.exists(f"/tmp/.X11-unix/X{displays.FIRST}") or outside.poll() is not None)
        run = on_display(sys.executable, "-c", PROBE, "0")
        display, with_cookie, _ = run.communicate(timeout=300)[0].split()
        assert run.returncode == 0 and with_cookie == "True"
        assert display != f":{displays.FIRST}"
    finally:
        outside.terminate()
        outside.wait(timeout=HANG_LIMIT)


def test_the_commands_status_is_the_runs():
    run = on_display("sh", "-c", "exit 3")
    run.communicate(timeout=300)
    assert run.returncode == 3


def test_held_as_a_program_the_display_lasts_until_its_holder_is_ended():
    # As scripts/demo.sh holds its display: the name comes once the server listens, another holder
    # gets another number meanwhile, and ending the holder ends the server.
    def holder():
        return subprocess.Popen([sys.executable, os.path.join(HERE, "displays.py"), "640x480"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    first, second = holder(), holder()
    try:
        names = [first.stdout.readline().strip(), second.stdout.readline().strip()]
        assert names[0].startswith(":") and names[1].startswith(":") and names[0] != names[1], names
        probe = subprocess.run([sys.executable, "-c", PROBE, "0"], env=dict(os.environ, DISPLAY=names[0]),
                               stdout=subprocess.PIPE, text=True, timeout=300)
        assert probe.stdout.split()[1] == "True"
        first.terminate()
        assert first.wait(timeout=HANG_LIMIT) != 0
        assert not os.path.exists(f"/tmp/.X11-unix/X{names[0][1:]}")
    finally:
        for run in (first, second):
            run.terminate()
            run.wait(timeout=HANG_LIMIT)
