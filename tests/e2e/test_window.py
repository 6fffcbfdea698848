"""The real window: the page from our scheme, commands through the capability check."""

import pytest


def test_page_loads_from_own_scheme(app):
    assert app.driver.current_url.startswith("zvapp://localhost/")
    # The root mounted: the application frame, not the outside-the-app notice.
    app.wait_for("return document.getElementById('root') && document.getElementById('root').children.length > 0")
    assert "Open RI Vidovo from the desktop app" not in app.driver.page_source
    app.screenshot("window")


def test_version_and_round_trip(app):
    assert app.invoke("plugin:app|version") == ["ok", "0.1.0"]
    status, home = app.invoke("local_home")
    assert status == "ok" and home == app.env["HOME"]


@pytest.mark.parametrize("cmd", [
    "plugin:event|emit",
    "plugin:window|close",
    "plugin:dialog|open",
    "plugin:window-state|save_window_state",
    "plugin:path|resolve_directory",
    "plugin:opener|reveal_item_in_dir",
    "no_such_command",
    "Daemon_call",
])
def test_commands_outside_the_grant_are_refused(app, cmd):
    assert app.invoke(cmd) == ["error", f"Command {cmd} not allowed by ACL"]


def test_argument_errors_reach_the_page(app):
    assert app.invoke("ws_send", {"id": -1, "kind": "text", "data": ""})[0] == "error"
    status, text = app.invoke("ws_send", {"id": "1", "kind": "text", "data": ""})
    assert status == "error" and text.startswith("invalid args `id` for command `ws_send`: ")


def test_opener_scope(app):
    assert app.invoke("plugin:opener|open_url", {"url": "http://example.org/"}) == \
        ["error", "Not allowed to open url http://example.org/"]
    assert app.invoke("plugin:opener|open_url", {"url": "mailto:a@b.c"}) == \
        ["error", "Not allowed to open url mailto:a@b.c"]


def test_navigation_outside_is_refused(app):
    app.driver.execute_script("window.location.href = 'https://example.org/'")
    # The guard refuses the navigation: the page stays on our scheme and keeps answering.
    assert app.invoke("plugin:app|version") == ["ok", "0.1.0"]
    assert app.driver.current_url.startswith("zvapp://localhost/")


def test_popups_are_refused(app):
    opened = app.driver.execute_script("return window.open('zvapp://localhost/') === null")
    assert opened
    assert len(app.driver.window_handles) == 1


@pytest.mark.parametrize("cmd, keys", [
    ("stream_env", ["installed", "path", "bundled", "configured", "searched", "can_configure"]),
    ("platform_info", ["os", "arch", "session", "desktop", "appimage", "uinput", "keychain", "elevated"]),
    ("zv_status", ["found", "path", "bundled", "version"]),
])
def test_fixed_records_keep_their_member_order(app, cmd, keys):
    got = app.driver.execute_async_script(
        """
        const [cmd, done] = arguments;
        window.__ZV_IPC__.invoke(cmd, {}).then((v) => done(Object.keys(v)), (e) => done(String(e)));
        """, cmd)
    assert got == keys
