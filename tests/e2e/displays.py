"""Virtual X displays for the tests, each on a number no other server on this machine uses.

Xvfb's own choice (-displayfd without a number) is unique only inside one network namespace, where
its abstract socket lives, and the tests run in namespaces of their own that share /tmp and the run
folder: two servers on one number would share the path of the display's socket and of its
accessibility bus, and a window would register with another test's. So a number is taken here: held
by an exclusive lock on a file of its own for as long as its server runs (the lock goes with the
process, however it ends), and passed over where a socket or lock of another X server has it.

Run as a program (`displays.py WIDTHxHEIGHT [CLIENT_AUTH]`), it holds one such display until it is
ended and prints its name (":N") on standard output once the server listens; with CLIENT_AUTH, only
clients holding the cookie it writes there may connect. scripts/headless.sh uses it for the virtual
display of the demo and of scripts/run.sh.
"""

import contextlib
import fcntl
import os
import secrets
import selectors
import signal
import subprocess
import sys
import tempfile

FIRST, LAST = 100, 1000
LOCKS = f"/tmp/.vidovo-x-displays-{os.getuid()}"
# How long Xvfb may take to say it listens: a hang, not a busy machine, runs past it.
START_LIMIT_S = 120


def _taken_by_another_server(number):
    return os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock")


def _claim(start):
    """A free number from `start` on, and the descriptor whose lock holds it."""
    os.makedirs(LOCKS, mode=0o700, exist_ok=True)
    for number in range(start, LAST):
        if _taken_by_another_server(number):
            continue
        fd = os.open(os.path.join(LOCKS, str(number)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        if not _taken_by_another_server(number):
            return number, fd
        os.close(fd)
    raise RuntimeError(f"no free X display number between {FIRST} and {LAST}")


def _ready(fd):
    """Whether Xvfb wrote its number on `fd` (it does once it listens) before it ended or hung."""
    with os.fdopen(fd) as pipe, selectors.DefaultSelector() as selector:
        selector.register(pipe, selectors.EVENT_READ)
        return bool(selector.select(START_LIMIT_S)) and bool(pipe.readline().strip())


@contextlib.contextmanager
def virtual_display(width, height, auth=None, log=subprocess.DEVNULL):
    """An Xvfb with one screen of `width`×`height` on a number of its own; with `auth`, only clients
    holding a cookie of that file may connect. Yields the display's name and ends the server after."""
    start = FIRST
    for _ in range(20):
        number, lock = _claim(start)
        read, write = os.pipe()
        command = ["Xvfb", f":{number}", "-displayfd", str(write), "-nolisten", "tcp",
                   "-screen", "0", f"{width}x{height}x24"] + (["-auth", auth] if auth else [])
        xvfb = subprocess.Popen(command, pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=log)
        os.close(write)
        if _ready(read):
            break
        # Another server outside these locks (another user's, say) may have taken the number meanwhile.
        _end(xvfb)
        os.close(lock)
        start = number + 1
    else:
        raise RuntimeError("Xvfb did not start")
    try:
        yield f":{number}"
    finally:
        _end(xvfb)
        os.close(lock)


@contextlib.contextmanager
def private_display(width, height, client_auth, log=subprocess.DEVNULL):
    """A virtual display (as `virtual_display`) that only clients holding the cookie written to the
    file `client_auth` (made readable by its owner only) may connect to. Yields the display's name."""
    cookie = secrets.token_hex(16)
    with tempfile.TemporaryDirectory(prefix="vidovo-display-") as folder:
        server_auth = os.path.join(folder, "server")
        # The server takes every cookie of its file, whatever display the entry names.
        _add_cookie(server_auth, ":0", cookie)
        with virtual_display(width, height, auth=server_auth, log=log) as display:
            _add_cookie(client_auth, display, cookie)
            yield display


def _add_cookie(path, display, cookie):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    subprocess.run(["xauth", "-q", "-f", path, "add", display, "MIT-MAGIC-COOKIE-1", cookie], check=True)


def _end(xvfb):
    xvfb.terminate()
    try:
        xvfb.wait(timeout=10)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


def main():
    # Ended from outside or by Ctrl+C, the display ends too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    width, height = sys.argv[1].split("x")
    try:
        with (private_display(width, height, sys.argv[2], log=sys.stderr) if len(sys.argv) > 2 else
              virtual_display(width, height, log=sys.stderr)) as display:
            print(display, flush=True)
            signal.pause()
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)


if __name__ == "__main__":
    main()
