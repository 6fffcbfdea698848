"""A join code in the application's environment reaches none of the programs it starts: not WebKit's
own processes, not what the desktop opens for it. And the programs it starts get the limit on open
descriptors the session gave it, not the one it raised for itself: its own launcher's children (the
`zv` tool here) and what the desktop opens for it alike. WebKit's processes, part of the window, keep
the raised one."""

import os
import shutil
import time

import pytest

from conftest import APP, Session, descendants, install_default_app, until

JOIN_CODE = "join-code-that-must-stay-here"
# The limits on open descriptors the session starts the window with (soft, hard).
SESSION_LIMIT = (777, 4096)
ZV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "zv")


def environ(pid):
    """The environment process `pid` was started with, as a dict; None when it is gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            raw = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    pairs = (item.split(b"=", 1) for item in raw.split(b"\0") if b"=" in item)
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def descriptor_limit(pid):
    """Process `pid`'s (soft, hard) limit on open descriptors."""
    with open(f"/proc/{pid}/limits") as f:
        soft, hard = next(line.split()[3:5] for line in f if line.startswith("Max open files"))
    return int(soft), int(hard)


def exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def read_when_written(path):
    """The text of `path` once it exists (written whole: it is moved into place)."""
    until(lambda: os.path.exists(path))
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def session():
    def prepare(env):
        # The desktop's browser for https links: a stand-in that writes down the environment it got,
        # and its limit on open descriptors.
        seen = os.path.join(env["HOME"], "browser-environment")
        limit = os.path.join(env["HOME"], "browser-limit")
        install_default_app(env, "browser",
                            f"ulimit -Sn > '{limit}.part' && mv '{limit}.part' '{limit}'\n"
                            f"cat /proc/$$/environ > '{seen}.part' && mv '{seen}.part' '{seen}'\n",
                            "x-scheme-handler/https")
        # The `zv` tool where the application looks for it, which never answers and says its pid.
        tools = os.path.join(env["HOME"], ".local", "bin")
        os.makedirs(tools)
        shutil.copy(ZV, os.path.join(tools, "zv"))
        env["ZV_STANDIN_LOG"] = os.path.join(env["HOME"], "zv.log")
        env["ZV_STANDIN_SCENARIO"] = "hang"

    soft, hard = SESSION_LIMIT
    s = Session(APP, "RI Vidovo", env={"ZV_JOIN_CODE": JOIN_CODE}, prepare=prepare,
                driver=lambda port: ["prlimit", f"--nofile={soft}:{hard}", "--", "WebKitWebDriver", f"--port={port}"])
    yield s
    s.close()


def test_no_child_of_the_application_inherits_the_join_code(session):
    app = os.path.realpath(APP)
    [pid] = [p for p in descendants(session.driver_proc.pid) if exe(p) == app]
    # The application itself was given it (the test would prove nothing otherwise).
    assert environ(pid).get("ZV_JOIN_CODE") == JOIN_CODE
    children = {p: environ(p) for p in descendants(pid)}
    children = {p: env for p, env in children.items() if env is not None}
    names = {os.path.basename(exe(p) or "") for p in children}
    assert {"WebKitWebProcess", "WebKitNetworkProcess"} <= names, names
    for p, env in children.items():
        assert "ZV_JOIN_CODE" not in env, f"{exe(p)} (pid {p}) got the join code"


def test_a_link_the_desktop_opens_does_not_get_the_join_code(session):
    assert session.invoke("plugin:opener|open_url", {"url": "https://example.org/docs"}) == ["ok", None]
    raw = read_when_written(os.path.join(session.env["HOME"], "browser-environment"))
    env = dict(item.split(b"=", 1) for item in raw.split(b"\0") if b"=" in item)
    assert env.get(b"HOME", b"").decode() == session.env["HOME"]
    assert b"ZV_JOIN_CODE" not in env


def test_programs_the_application_starts_get_the_sessions_descriptor_limit(session):
    soft, hard = SESSION_LIMIT
    pid = session.program_pid()
    assert descriptor_limit(pid) == (hard, hard), "the window raises its own soft limit"
    webkit = [p for p in descendants(pid) if os.path.basename(exe(p) or "").startswith("WebKit")]
    assert webkit and all(descriptor_limit(p) == (hard, hard) for p in webkit)

    # What the desktop opens for it (a link, through GIO).
    if os.path.exists(os.path.join(session.env["HOME"], "browser-limit")):
        os.remove(os.path.join(session.env["HOME"], "browser-limit"))
    assert session.invoke("plugin:opener|open_url", {"url": "https://example.org/limits"}) == ["ok", None]
    assert read_when_written(os.path.join(session.env["HOME"], "browser-limit")).strip() == str(soft).encode()

    # A program its own launcher starts: `zv`, asked for its version, which it never gives; its
    # limits are read while it runs.
    log = os.path.join(session.env["HOME"], "zv.log")
    before = os.path.getsize(log) if os.path.exists(log) else 0
    session.driver.execute_script("window.__ZV_IPC__.invoke('zv_status', {}).catch(() => {});")

    def zv_pid():
        if not os.path.exists(log):
            return None
        with open(log) as f:
            f.seek(before)
            return next((int(line.split()[1]) for line in f if line.startswith("pid ")), None)

    assert descriptor_limit(until(zv_pid)) == (soft, hard)
