"""A join code in the application's environment reaches none of the programs it starts: not WebKit's
own processes, not what the desktop opens for it."""

import os
import time

import pytest

from conftest import APP, HANG_LIMIT, Session, descendants, install_default_app

JOIN_CODE = "join-code-that-must-stay-here"


def environ(pid):
    """The environment process `pid` was started with, as a dict; None when it is gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            raw = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    pairs = (item.split(b"=", 1) for item in raw.split(b"\0") if b"=" in item)
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def exe(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


@pytest.fixture(scope="module")
def session():
    def prepare(env):
        # The desktop's browser for https links: a stand-in that writes down the environment it got.
        seen = os.path.join(env["HOME"], "browser-environment")
        install_default_app(env, "browser", f"cat /proc/$$/environ > '{seen}.part' && mv '{seen}.part' '{seen}'\n",
                            "x-scheme-handler/https")

    s = Session(APP, "RI Vidovo", env={"ZV_JOIN_CODE": JOIN_CODE}, prepare=prepare)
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
    # The stand-in browser's record of its environment, once it has written it whole.
    seen = os.path.join(session.env["HOME"], "browser-environment")
    end = time.monotonic() + HANG_LIMIT
    while not os.path.exists(seen) and time.monotonic() < end:
        time.sleep(0.05)
    with open(seen, "rb") as f:
        env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    assert env.get(b"HOME", b"").decode() == session.env["HOME"]
    assert b"ZV_JOIN_CODE" not in env
