"""scripts/demo.sh and scripts/run.sh as someone logged in over SSH meets them (no display, no session
bus), run from a copy of the scripts in a throw-away tree: stand-ins of dpkg-query, apt-get, npm and
cmake leave the machine's packages, the front end and the builds alone, and the tree's "build" holds
the application and the stand-in daemon of this checkout's test build. The rest is real: the
virtual display, the VNC server, the session bus, the namespace and the window.

Every process a run starts carries a mark in its environment, so that what is left of it once it
has ended can be found.
"""

import contextlib
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VIDOVO_BINARY_DIR", ROOT / "build-test"))
APP = BUILD / "src" / "ri-vidovo"
for _folder in ("standins/daemon", "e2e"):
    sys.path.insert(0, str(ROOT / "tests" / _folder))
from conftest import until as _until  # noqa: E402
from standin_daemon import find_binary  # noqa: E402

# Each logs its arguments, one run a line, to $CALLS/<its name>.
STANDIN = """#!/bin/sh
printf '%s\\n' "$*" >>"$CALLS/$(basename "$0")"
"""
# Everything asked about is installed.
DPKG_QUERY = """#!/bin/sh
printf '%s\\n' "$*" >>"$CALLS/dpkg-query"
shift 2
for p; do printf '%s\\tinstall ok installed\\n' "$p"; done
"""
# The window's title, as the X server has it.
TITLE = "RI Vidovo"


def until(probe, limit, what):
    """The first truthy answer of `probe` within `limit` seconds; failing, says what it waited for."""
    try:
        return _until(probe, limit)
    except AssertionError:
        raise AssertionError(f"timed out waiting for {what}") from None


def make_tree(folder, app=APP):
    """A tree like a clone, whose builds are done: `app` is the application the scripts find built."""
    folder = pathlib.Path(folder)
    shutil.copytree(ROOT / "scripts", folder / "scripts")
    for name in ("tests", "config"):
        (folder / name).symlink_to(ROOT / name)
    (folder / "ui" / "node_modules").mkdir(parents=True)
    for name in ("package-lock.json", "node_modules/.vidovo-lock"):
        (folder / "ui" / name).write_text("{}")
    (folder / "build" / "src").mkdir(parents=True)
    shutil.copy2(app, folder / "build" / "src" / "ri-vidovo")
    (folder / "build" / "standins").mkdir()
    shutil.copy2(find_binary(), folder / "build" / "standins" / "zv-standin-daemon")
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    for name, text in [("dpkg-query", DPKG_QUERY), ("apt-get", STANDIN), ("npm", STANDIN), ("node", STANDIN),
                       ("cmake", STANDIN)]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(stat.S_IRWXU)
    (folder / "calls").mkdir()
    (folder / "home").mkdir()
    (folder / "run").mkdir(mode=0o700)
    return folder


def calls(tree, name):
    path = tree / "calls" / name
    return path.read_text().splitlines() if path.exists() else []


def ssh_environment(tree, mark):
    """What a login over SSH has: no display, no session bus; a home and runtime folder of the test's."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
           and not k.startswith("XDG_")}
    env.update(PATH=f"{tree / 'bin'}:{os.environ['PATH']}", CALLS=str(tree / "calls"), HOME=str(tree / "home"),
               XDG_RUNTIME_DIR=str(tree / "run"), CMAKE_BUILD_PARALLEL_LEVEL="1", VIDOVO_SCRIPTS_TEST_MARK=mark)
    return env


class Run:
    """A script started as from a terminal of its own (a session of its own, so that Ctrl+C reaches
    all it runs in the foreground), with what it prints on the terminal collected line by line."""

    def __init__(self, command, env, cwd):
        self.mark = env["VIDOVO_SCRIPTS_TEST_MARK"]
        self.process = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    @property
    def text(self):
        return "\n".join(self.lines)

    def wait_line(self, predicate, limit, what):
        def seen():
            found = next((line for line in self.lines if predicate(line)), None)
            if found is None and self.process.poll() is not None:
                self.reader.join(timeout=10)
                raise AssertionError(f"ended ({self.process.returncode}) before {what}:\n{self.text}")
            return found

        return until(seen, limit, what)

    def interrupt(self, sig=signal.SIGINT, limit=60, alone=False):
        """Ctrl+C in its terminal (SIGINT to its foreground processes), or with SIGHUP its terminal
        closed (a login over SSH that ended, whose shell passes the hangup on to its jobs). `alone`
        signals the script only, as the kernel tells the session's first program alone of a closed
        terminal (`ssh -t HOST bash scripts/demo.sh`). Answers its exit status."""
        if alone:
            os.kill(self.process.pid, sig)
        else:
            os.killpg(self.process.pid, sig)
        return self.finish(limit)

    def finish(self, limit=120):
        status = self.process.wait(timeout=limit)
        self.reader.join(timeout=10)
        return status

    def end(self):
        """Ends whatever of it still runs (after a failed test)."""
        for pid in marked(self.mark, self.process.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=10)


def marked(mark, session):
    """The processes that carry `mark` or belong to `session`, as /proc lists them now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                carries = f"VIDOVO_SCRIPTS_TEST_MARK={mark}".encode() in f.read().split(b"\0")
            if carries or os.getsid(int(entry)) == session:
                found.append(int(entry))
        except (OSError, ProcessLookupError):
            continue  # ended while it was read, or not ours to read
    return found


def describe(pids):
    out = []
    for pid in pids:
        with contextlib.suppress(OSError):
            command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
            out.append(f"{pid} {command.decode(errors='replace')}")
    return out


def listening_addresses(port):
    """The local addresses of the TCP sockets listening on `port` in this network namespace."""
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, _, state = line.split()[1:4]
                address, hex_port = local.split(":")
                if state != "0A" or int(hex_port, 16) != port:  # 0A: LISTEN
                    continue
                raw = bytes.fromhex(address)
                # The kernel prints each 32-bit word in its own byte order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                found.append(socket.inet_ntop(family, raw))
    return found


def vnc_security_types(port):
    """The security types a VNC server at localhost:`port` offers a viewer (1: none, 2: a password)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        version = s.recv(12)
        assert version.startswith(b"RFB "), version
        s.sendall(b"RFB 003.008\n")
        count = s.recv(1)[0]
        assert count > 0, "the server refused the viewer"
        types = b""
        while len(types) < count:
            types += s.recv(count - len(types))
        return set(types)


def assert_vnc_for_this_machine_only(port, password):
    """A VNC server answers a viewer at localhost:`port`, listens on loopback addresses only, and asks
    for a password when `password` says it must, else for none."""
    assert vnc_security_types(port) == ({2} if password else {1})
    addresses = listening_addresses(port)
    assert addresses and set(addresses) <= {"127.0.0.1", "::1"}, addresses


def opens_display(display, auth):
    """Whether a client holding the cookies of the file `auth` may connect to `display`."""
    env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)
    return subprocess.run(["xwininfo", "-root"], env=env, capture_output=True).returncode == 0


def assert_display_for_its_cookie_only(display, auth):
    """Only a client holding the cookie of the file `auth`, which only its owner may read, reaches
    `display`."""
    assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
    assert opens_display(display, auth)
    assert not opens_display(display, "/dev/null")


def window_shown(display, auth):
    """Whether a window of `TITLE` shows on `display` (GTK keeps a hidden one of the same name too),
    asked with the cookies of the file `auth`."""
    env = dict(os.environ, DISPLAY=display, XAUTHORITY=auth)

    def xwininfo(*args):
        return subprocess.run(["xwininfo", *args], env=env, capture_output=True, text=True).stdout

    windows = [line.split()[0] for line in xwininfo("-root", "-tree").splitlines() if f'"{TITLE}"' in line]
    return any("Map State: IsViewable" in xwininfo("-id", window) for window in windows)


def new_mark():
    return uuid.uuid4().hex
