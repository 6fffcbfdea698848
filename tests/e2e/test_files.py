"""The files tab of a computer, in the real window, against the stand-in daemon.

The account holds the sample computers (tests/e2e/scenarios/sample-computers.json), signed in; the
Mac mini is on the home network, so its files tab is open. Its home folder is a temporary folder of
this test (the scenario's "files" home), reached through the connect service's dial route, and the
left pane is the session's own home. One file goes over with "Send to Mac mini", another comes back
with "Download to this computer"; both must land byte for byte, checked, with nothing half-written
left beside them.

The upload is cut into small chunks (the daemon asks for its smallest chunk size) so that it takes
several PUTs and ends on a short chunk; the download is more than two ranges long and mixes random
bytes with a run that packs well, so both plain and packed ranges are fetched.

The tests run in order on one window. The daemon ports need the private network namespace the e2e
run is started in (tests/CMakeLists.txt).
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
from urllib.parse import parse_qs, urlsplit

import pytest
from selenium.webdriver.common.by import By

from conftest import APP, HANG_LIMIT, Session, needs_private_net

from compose import compose
from standin_daemon import StandinDaemon

pytestmark = needs_private_net

MAC = "acct.home-mac"
MAC_NAME = "Mac mini"
SMALLEST_CHUNK = 256 * 1024
UP_NAME = "holiday notes.bin"
UP_SIZE = 5 * SMALLEST_CHUNK + 7    # five whole chunks and a short sixth
RESUME_NAME = "draft.bin"           # sent twice: stopped by the Mac, then resumed
DOWN_NAME = "scan from the mac.bin"  # a blank, which the query of every ranged get must escape
LATER_FOLDER = "notes.txt"          # in the Mac's Documents; turns into a folder after it was listed
FOLDER_REFUSAL = "that is a folder; ZV sends and fetches single files here"  # the native side's own words
MIB = 1024 * 1024
TRANSFER_LIMIT = 90.0
# The transfer row of the file named arguments[0], as `row` (undefined when there is none).
FIND_ROW = ("const row = [...document.querySelectorAll('li.transfer')]"
            ".find((r) => r.querySelector('.file-name').textContent === arguments[0]);")


def _download_bytes():
    """More than two 4 MiB ranges: random, then a run of text that packs well, then random again."""
    return os.urandom(4 * MIB) + b"the same line, over and over\n" * (4 * MIB // 29) + os.urandom(MIB + 4321)


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True, text=True).stdout
    return out.strip()


def route(request):
    """A logged request's target without its query."""
    return request["target"].split("?", 1)[0]


def leftovers(folder):
    """Names under `folder` that only a copy in progress may leave (part files, resume records)."""
    found = []
    for root, _dirs, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if ".zvpart" in f or ".standin-part" in f]
    return found


class World:
    def __init__(self, zvd, session, remote_home, scenario):
        self.zvd = zvd
        self.scenario = scenario
        self.app = session
        self.local_home = session.env["HOME"]
        self.remote_home = remote_home

    def pane(self, title):
        return self.app.driver.find_element(By.CSS_SELECTOR, f"section.file-pane[aria-label='{title}']")

    def pane_names(self, title):
        return self.app.driver.execute_script(
            "return [...arguments[0].querySelectorAll('[role=option] .file-name')].map((n) => n.textContent)",
            self.pane(title))

    def wait_listed(self, title, name, limit=HANG_LIMIT):
        self.app.wait_for(
            "const pane = document.querySelector(`section.file-pane[aria-label='${arguments[0]}']`);"
            " return !!pane && [...pane.querySelectorAll('[role=option] .file-name')]"
            ".some((n) => n.textContent === arguments[1]);", title, name, limit=limit)

    def row(self, title, name):
        option = self.app.driver.execute_script(
            "return [...arguments[0].querySelectorAll('[role=option]')]"
            ".find((o) => o.querySelector('.file-name').textContent === arguments[1]) ?? null",
            self.pane(title), name)
        assert option is not None, f"{name!r} is not listed in the pane {title!r}"
        return option

    def crumbs(self, title):
        return [b.text for b in self.pane(title).find_elements(By.CSS_SELECTOR, "nav[aria-label='Path'] button")]

    def transfer(self, name):
        """(state, status text, error line) of the transfer row of `name`, or None."""
        return self.app.driver.execute_script(
            FIND_ROW + " if (!row) return null;"
            " const error = row.querySelector('.transfer-main .danger');"
            " return [row.dataset.state, row.querySelector('.transfer-status').innerText.trim(),"
            " error ? error.textContent : null];", name)

    def wait_transfer_end(self, name):
        """Waits until the row of `name` leaves "hashing" and "active"; answers its last state."""
        self.app.wait_for(
            FIND_ROW + " return !!row && ['done', 'error', 'cancelled'].includes(row.dataset.state);",
            name, limit=TRANSFER_LIMIT)
        return self.transfer(name)

    def wait_toast(self, text):
        self.app.wait_for("return [...document.querySelectorAll('.toasts .toast')]"
                          ".some((t) => t.textContent.includes(arguments[0]))", text)


@pytest.fixture(scope="module")
def world():
    remote_home = tempfile.mkdtemp(prefix="vidovo-e2e-mac-home-")
    with open(os.path.join(remote_home, DOWN_NAME), "wb") as f:
        f.write(_download_bytes())
    os.mkdir(os.path.join(remote_home, "Documents"))
    with open(os.path.join(remote_home, "Documents", LATER_FOLDER), "w") as f:
        f.write("a file now, a folder by the time it is fetched\n")

    def prepare(env):
        for name in (UP_NAME, RESUME_NAME):
            with open(os.path.join(env["HOME"], name), "wb") as f:
                f.write(os.urandom(UP_SIZE))
        os.mkdir(os.path.join(env["HOME"], "Projects"))

    scenario = compose("sample-computers.json")
    scenario["files"] = {"home": remote_home, "chunk_size": SMALLEST_CHUNK}
    try:
        with StandinDaemon(scenario=scenario) as zvd:
            session = Session(APP, "RI Vidovo", prepare=prepare)
            try:
                yield World(zvd, session, remote_home, scenario)
            finally:
                session.close()
    finally:
        shutil.rmtree(remote_home, ignore_errors=True)


def test_files_tab_lists_this_computer_and_the_other(world):
    app = world.app
    app.wait_for(f"return !!document.getElementById('computer-{MAC}')")
    app.driver.execute_script("document.getElementById(arguments[0]).querySelector('a.card-name').click()",
                              f"computer-{MAC}")
    app.wait_for(f"return location.hash === '#/computers/{MAC}'")
    # The button opens only once the Mac's daemon has answered its probe. It is found and pressed in
    # one script: the page may render it anew between a lookup and a separate click.
    app.wait_for("const b = [...document.querySelectorAll('button')]"
                 ".find((b) => b.textContent.trim() === 'Files' && !b.disabled"
                 " && b.getAttribute('aria-disabled') !== 'true');"
                 "if (b) b.click(); return !!b;")
    app.wait_for(f"return location.hash === '#/computers/{MAC}/files'")

    world.wait_listed("This computer", UP_NAME)
    world.wait_listed(MAC_NAME, DOWN_NAME)
    assert set(world.pane_names(MAC_NAME)) == {DOWN_NAME, "Documents"}
    assert {UP_NAME, RESUME_NAME} <= set(world.pane_names("This computer"))
    # "~" on the Mac became its real home folder, and the left pane starts in this user's home.
    assert world.crumbs(MAC_NAME)[-1] == os.path.basename(world.remote_home)
    assert world.crumbs("This computer")[-1] == os.path.basename(world.local_home)
    folder_size = world.row(MAC_NAME, "Documents").find_element(By.CSS_SELECTOR, ".file-size")
    assert folder_size.get_attribute("textContent") == "—"

    # Nothing is selected yet, so neither button can start a copy.
    send = world.pane("This computer").find_element(By.CSS_SELECTOR, ".pane-foot button")
    fetch = world.pane(MAC_NAME).find_element(By.CSS_SELECTOR, ".pane-foot button")
    assert send.text == f"Send to {MAC_NAME}" and not send.is_enabled()
    assert fetch.text == "Download to this computer" and not fetch.is_enabled()
    assert "No transfers yet." in app.driver.find_element(By.CSS_SELECTOR, "section.transfers").text

    lists = world.zvd.requests(path="/v1/files/list", peer="home-mac")
    assert lists and all(r["via"] == "dial" and r["method"] == "GET" for r in lists)


def test_sends_a_file_that_arrives_whole_and_checked(world):
    since = world.zvd.clear()
    source = os.path.join(world.local_home, UP_NAME)
    target = os.path.join(world.remote_home, UP_NAME)

    world.row("This computer", UP_NAME).click()
    send = world.pane("This computer").find_element(By.CSS_SELECTOR, ".pane-foot button")
    assert send.is_enabled()
    send.click()

    assert world.wait_transfer_end(UP_NAME) == ["done", "Verified", None]
    world.wait_toast(f"{UP_NAME} sent to {MAC_NAME} and verified.")
    # The Mac's pane is listed again and shows the new file.
    world.wait_listed(MAC_NAME, UP_NAME)

    with open(source, "rb") as a, open(target, "rb") as b:
        assert a.read() == b.read()
    assert leftovers(world.remote_home) == []

    # On the wire: one session started for this path and size, every chunk put, then one finish
    # that names the file's BLAKE3, all relayed to the Mac through the dial route.
    requests = [r for r in world.zvd.requests(since, peer="home-mac") if route(r).startswith("/v1/files/upload")]
    assert requests and all(r["via"] == "dial" for r in requests)
    starts = [r for r in requests if r["method"] == "POST" and route(r) == "/v1/files/upload"]
    assert len(starts) == 1
    start = json.loads(base64.b64decode(starts[0]["body_b64"]))
    assert (start["path"], start["size"]) == (target, UP_SIZE)

    puts = [r for r in requests if r["method"] == "PUT"]
    session_ids = {route(r).split("/")[4] for r in puts}
    assert len(session_ids) == 1
    session_id = session_ids.pop()
    assert {int(route(r).split("/")[5]) for r in puts} == set(range(6))
    assert sum(r["body_size"] for r in puts) >= UP_SIZE

    finishes = [r for r in requests if r["method"] == "POST" and route(r).endswith("/finish")]
    assert [route(r) for r in finishes] == [f"/v1/files/upload/{session_id}/finish"]
    assert json.loads(base64.b64decode(finishes[0]["body_b64"]))["blake3"] == b3sum(source)
    assert finishes[0]["seq"] > max(r["seq"] for r in puts)


def test_downloads_a_file_into_this_computers_folder(world):
    since = world.zvd.clear()
    source = os.path.join(world.remote_home, DOWN_NAME)
    target = os.path.join(world.local_home, DOWN_NAME)

    world.row(MAC_NAME, DOWN_NAME).click()
    fetch = world.pane(MAC_NAME).find_element(By.CSS_SELECTOR, ".pane-foot button")
    assert fetch.is_enabled()
    fetch.click()

    assert world.wait_transfer_end(DOWN_NAME) == ["done", "Verified", None]
    world.wait_toast(f"{DOWN_NAME} downloaded from {MAC_NAME} and verified.")
    world.wait_listed("This computer", DOWN_NAME)

    with open(source, "rb") as a, open(target, "rb") as b:
        assert a.read() == b.read()
    assert leftovers(world.local_home) == []
    # The earlier upload's row stays below the newer one.
    rows = world.app.driver.execute_script(
        "return [...document.querySelectorAll('li.transfer .file-name')].map((n) => n.textContent)")
    assert rows == [DOWN_NAME, UP_NAME]

    # Every ranged get names the file, its blank escaped, and goes to the Mac through the dial route.
    gets = world.zvd.requests(since, peer="home-mac", method="GET", path="/v1/files/get")
    assert gets and all(r["via"] == "dial" for r in gets)
    assert {parse_qs(urlsplit(r["target"]).query)["path"][0] for r in gets} == {source}
    # Their ranges, each asked for once or more, tile the whole file.
    ranges = sorted({tuple(int(n) for n in value.removeprefix("bytes=").split("-"))
                     for r in gets for name, value, *_ in r["headers"] if name.lower() == "range"})
    assert len(ranges) >= 3 and ranges[0][0] == 0 and ranges[-1][1] == os.path.getsize(source) - 1
    assert all(a[1] + 1 == b[0] for a, b in zip(ranges, ranges[1:]))
    world.app.screenshot("files")


def test_a_send_the_mac_stops_resumes_where_it_stopped(world):
    # The Mac refuses one chunk after the others have landed; the refusal is no reason to try again.
    world.zvd.set_scenario(dict(world.scenario, faults=[
        {"route": "chunk", "index": 3, "delay_ms": 1500, "status": 403, "error": "forbidden",
         "message": "Uploads are paused on this Mac."}]))
    source = os.path.join(world.local_home, RESUME_NAME)
    target = os.path.join(world.remote_home, RESUME_NAME)
    before = world.zvd.clear()
    world.row("This computer", RESUME_NAME).click()
    world.pane("This computer").find_element(By.CSS_SELECTOR, ".pane-foot button").click()

    assert world.wait_transfer_end(RESUME_NAME) == ["error", "Failed", "Uploads are paused on this Mac."]
    assert not os.path.exists(target)
    first_puts = world.zvd.requests(before, peer="home-mac", method="PUT")
    assert {int(route(r).split("/")[5]) for r in first_puts} == set(range(6))

    since = world.zvd.clear()
    row = world.app.driver.execute_script(FIND_ROW + " return row;", RESUME_NAME)
    row.find_element(By.XPATH, ".//button[normalize-space()='Resume']").click()
    world.app.wait_for(FIND_ROW + " return row.dataset.state !== 'error';", RESUME_NAME)
    assert world.wait_transfer_end(RESUME_NAME) == ["done", "Verified", None]

    # The new row took the failed one's place, and says the copy picked up where it stopped.
    names = world.app.driver.execute_script(
        "return [...document.querySelectorAll('li.transfer .file-name')].map((n) => n.textContent)")
    assert names == [RESUME_NAME, DOWN_NAME, UP_NAME]
    assert "Resumed from" in world.app.driver.find_element(By.CSS_SELECTOR, "li.transfer").text
    with open(source, "rb") as a, open(target, "rb") as b:
        assert a.read() == b.read()
    assert leftovers(world.remote_home) == []

    # Only the refused chunk went again, into the same session.
    requests = [r for r in world.zvd.requests(since, peer="home-mac") if route(r).startswith("/v1/files/upload")]
    starts = [json.loads(base64.b64decode(r["body_b64"])) for r in requests if route(r) == "/v1/files/upload"]
    assert [(s["path"], s["fresh"]) for s in starts] == [(target, False)]
    resent = [route(r).split("/")[4:] for r in requests if r["method"] == "PUT"]
    assert resent == [[route(first_puts[0]).split("/")[4], "3"]]


def pane_button(world, title):
    """The pane's action button, whether it is unavailable, and the reason it gives (or None)."""
    return world.app.driver.execute_script(
        "const b = arguments[0].querySelector('.pane-foot button');"
        " const why = document.getElementById(b.getAttribute('aria-describedby') || '');"
        " return [b, b.disabled || b.getAttribute('aria-disabled') === 'true', why ? why.textContent : null];",
        world.pane(title))


def resume_button(world, name):
    """The Resume button of the transfer row of `name`, or None."""
    return world.app.driver.execute_script(
        FIND_ROW + " return row ? [...row.querySelectorAll('button')]"
        ".find((b) => b.textContent.trim() === 'Resume') ?? null : null;", name)


def test_a_folder_sent_or_fetched_is_refused_in_the_row_and_can_be_resumed(world):
    app = world.app
    since = world.zvd.clear()
    # A folder selected on either side: the button starts a copy, which the native side refuses;
    # the row says so in the native side's words and offers Resume, as every failed copy does.
    for title, folder in (("This computer", "Projects"), (MAC_NAME, "Documents")):
        world.row(title, folder).click()
        button, unavailable, why = pane_button(world, title)
        assert (unavailable, why) == (False, None), title
        button.click()
        assert world.wait_transfer_end(folder) == ["error", "Failed", FOLDER_REFUSAL], folder
        assert resume_button(world, folder) is not None, folder
    # Nothing was put on the Mac for the folder sent.
    assert [r for r in world.zvd.requests(since, peer="home-mac") if route(r).startswith("/v1/files/upload")] == []

    # Resume starts the same request again as a new row in place of the old one.
    app.driver.execute_script(FIND_ROW + " row.dataset.before = 'yes';", "Projects")
    resume_button(world, "Projects").click()
    app.wait_for("return !document.querySelector('li.transfer[data-before]')")
    assert world.wait_transfer_end("Projects") == ["error", "Failed", FOLDER_REFUSAL]
    names = app.driver.execute_script(
        "return [...document.querySelectorAll('li.transfer .file-name')].map((n) => n.textContent)")
    assert names[:2] == ["Projects", "Documents"] and names.count("Projects") == 1, names

    # A file that became a folder after it was listed is refused the same way, and written nowhere.
    app.driver.execute_script("arguments[0].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))",
                              world.row(MAC_NAME, "Documents"))
    world.wait_listed(MAC_NAME, LATER_FOLDER)
    world.row(MAC_NAME, LATER_FOLDER).click()
    later = os.path.join(world.remote_home, "Documents", LATER_FOLDER)
    os.remove(later)
    os.mkdir(later)
    button, unavailable, _ = pane_button(world, MAC_NAME)
    assert not unavailable
    button.click()
    assert world.wait_transfer_end(LATER_FOLDER) == ["error", "Failed", FOLDER_REFUSAL]
    assert resume_button(world, LATER_FOLDER) is not None
    assert not os.path.exists(os.path.join(world.local_home, LATER_FOLDER))
