"""Tests of the stand-ins themselves: that the answers a test scripts are the bytes a client
receives, that the log tells exactly what arrived, and that websockets behave as scripted.

Runs inside a private network namespace (tests/standins/netns-run), because it binds the fixed
ports 7313 and 7314 and tailnet addresses.
"""

import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from standin_daemon import ControlError, StandinDaemon  # noqa: E402


def _only_loopback():
    with open("/proc/self/net/dev", encoding="ascii") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


if not _only_loopback():
    raise RuntimeError("run these tests through tests/standins/netns-run: they bind fixed ports and tailnet addresses")

PEER_A = "100.101.102.103"
PEER_B = "fd7a:115c:a1e0::1"
LISTEN = (("local", "127.0.0.1:7313"), ("connect", "127.0.0.1:7314"), ("peer-a", f"{PEER_A}:7313"),
          ("peer-b", f"[{PEER_B}]:7313"))


# How long a reply may take before the stand-in counts as hung: a loaded machine may take seconds to
# make a large answer (the tests that want silence set short limits of their own).
PATIENCE = 60


@pytest.fixture(scope="module")
def zvd():
    with StandinDaemon(listen=LISTEN) as daemon:
        yield daemon


@pytest.fixture
def fresh(zvd):
    """The shared stand-in with the built-in answers only, and the log position before the test."""
    zvd.set_scenario({})
    return zvd, zvd.clear()


def get(host, port, target, method="GET", headers=None, body=None):
    conn = http.client.HTTPConnection(host, port, timeout=PATIENCE)
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def exchange(port, raw, host="127.0.0.1", timeout=PATIENCE):
    """Sends raw request bytes and reads until the stand-in closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


# -------------------------------------------------------------------------------------------------
# Scripted answers
# -------------------------------------------------------------------------------------------------

ANSWERS = [
    ("json with an error status",
     {"status": 404, "json": {"error": "nope", "n": 1}},
     lambda r, d: r.status == 404 and r.getheader("Content-Type") == "application/json"
     and json.loads(d) == {"error": "nope", "n": 1}),
    ("text",
     {"text": "plain words"},
     lambda r, d: r.status == 200 and d == b"plain words" and r.getheader("Content-Type").startswith("text/plain")),
    ("bytes that are not UTF-8",
     {"body_b64": base64.b64encode(b"\xff\x00\xfe").decode(), "status": 201},
     lambda r, d: r.status == 201 and d == b"\xff\x00\xfe" and r.getheader("Content-Type") is None),
    ("repeated headers in order",
     {"headers": [["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"], ["X-Tab", "a\tb"]]},
     lambda r, d: [v for k, v in r.getheaders() if k == "Set-Cookie"] == ["a=1", "b=2"]
     and r.getheader("X-Tab") == "a\tb"),
    ("chunked body",
     {"text": "x" * 3000, "chunked": True},
     lambda r, d: r.getheader("Transfer-Encoding") == "chunked" and d == b"x" * 3000),
    ("repeated unit",
     {"repeat": {"text": "abc", "size": 3 * 700000 + 2}},
     lambda r, d: d == (b"abc" * 700001)[:2100002]),
    ("status with a reason of its own",
     {"status": 599, "reason": "Odd Status"},
     lambda r, d: r.status == 599 and r.reason == "Odd Status"),
    ("content type left out",
     {"json": [1], "content_type": None},
     lambda r, d: r.getheader("Content-Type") is None and d == b"[1]"),
]


@pytest.mark.parametrize("name,reply,check", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_scripted_answer_reaches_the_client(fresh, name, reply, check):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/scripted", "reply": reply}]})
    resp, data = get("127.0.0.1", 7313, "/v1/scripted")
    assert check(resp, data), (resp.status, resp.getheaders(), data[:200])


def test_raw_head_and_raw_header_bytes_are_sent_as_they_stand(fresh):
    zvd, _ = fresh
    odd = b"X-High: caf\x80\r\nX-Ctl: a\x01b\r\n"
    whole = b"HTTP/1.1 200 OK\r\nX-Only: this\r\nContent-Length: 2\r\n\r\n"
    zvd.set_scenario({"rules": [
        {"path": "/v1/odd", "reply": {"raw_headers_b64": base64.b64encode(odd).decode(), "text": "ok"}},
        {"path": "/v1/whole", "reply": {"raw_head_b64": base64.b64encode(whole).decode(), "text": "hi"}},
    ]})
    answer = exchange(7313, b"GET /v1/odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert odd in head + b"\r\n" and body == b"ok"
    assert exchange(7313, b"GET /v1/whole HTTP/1.1\r\nHost: x\r\n\r\n") == whole + b"hi"


def test_file_body_streams_the_range_asked_for(fresh, tmp_path):
    zvd, _ = fresh
    data = os.urandom(3 * 1024 * 1024 + 17)
    path = tmp_path / "blob"
    path.write_bytes(data)
    zvd.set_scenario({"rules": [
        {"path": "/v1/whole", "reply": {"file": str(path)}},
        {"path": "/v1/part", "reply": {"file": {"path": str(path), "offset": 1000, "length": 2 * 1024 * 1024}}},
        {"path": "/v1/gone", "reply": {"file": str(tmp_path / "missing")}},
    ]})
    assert get("127.0.0.1", 7313, "/v1/whole")[1] == data
    assert get("127.0.0.1", 7313, "/v1/part")[1] == data[1000:1000 + 2 * 1024 * 1024]
    resp, body = get("127.0.0.1", 7313, "/v1/gone")
    assert resp.status == 500 and json.loads(body)["error"] == "standin_error"


def test_keep_alive_serves_several_answers_on_one_connection(fresh):
    zvd, since = fresh
    conn = http.client.HTTPConnection("127.0.0.1", 7313, timeout=PATIENCE)
    for _ in range(3):
        conn.request("GET", "/v1/info")
        assert conn.getresponse().read()
    conn.close()
    assert len({e["conn"] for e in zvd.requests(since)}) == 1


# -------------------------------------------------------------------------------------------------
# Connections that misbehave on purpose
# -------------------------------------------------------------------------------------------------

def test_silent_socket_takes_the_request_and_never_answers(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/info", "reply": {"silent": True}}]})
    with socket.create_connection(("127.0.0.1", 7313), timeout=0.5) as s:
        s.sendall(b"GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n")
        assert zvd.wait("request", since)[0]["target"] == "/v1/info"
        with pytest.raises(socket.timeout):
            s.recv(1)
    closed = zvd.wait("closed", since)
    assert closed[0]["conn"] == zvd.requests(since)[0]["conn"]


@pytest.mark.parametrize("how,outcome", [("close", "eof"), ("reset", "reset")])
def test_connection_ends_without_an_answer(fresh, how, outcome):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/info", "reply": {how: True}}]})
    with socket.create_connection(("127.0.0.1", 7313), timeout=PATIENCE) as s:
        s.sendall(b"GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            got = "eof" if s.recv(1) == b"" else "bytes"
        except ConnectionResetError:
            got = "reset"
    assert got == outcome


@pytest.mark.parametrize("reply,head_early", [({"delay_head_ms": 2500}, False), ({"delay_body_ms": 2500}, True)])
def test_delays_hold_back_the_head_or_only_the_body(fresh, reply, head_early):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/slow", "reply": dict(reply, text="late")}]})
    # The early part is what came within a second: on a busy machine an undelayed head may take a
    # while, but never the 2.5 s of the delay.
    with socket.create_connection(("127.0.0.1", 7313), timeout=1.0) as s:
        s.sendall(b"GET /v1/slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        early = b""
        try:
            while not early.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                if not chunk:
                    break
                early += chunk
        except socket.timeout:
            pass
        assert early.startswith(b"HTTP/1.1 200") == head_early
        s.settimeout(PATIENCE)
        rest = b""
        while chunk := s.recv(65536):
            rest += chunk
    assert (early + rest).endswith(b"\r\n\r\nlate")


def test_cut_body_ends_the_answer_short(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/cut", "reply": {"text": "0123456789", "cut_body_at": 4}}]})
    conn = http.client.HTTPConnection("127.0.0.1", 7313, timeout=PATIENCE)
    conn.request("GET", "/v1/cut")
    resp = conn.getresponse()
    assert resp.getheader("Content-Length") == "10"
    with pytest.raises(http.client.IncompleteRead) as cut:
        resp.read()
    assert cut.value.partial == b"0123"


# -------------------------------------------------------------------------------------------------
# Who answers: rules, the dial route, the built-in answers
# -------------------------------------------------------------------------------------------------

def marked(mark, **match):
    return dict(match, reply={"text": mark})


ROUTING = [
    # (host, port, method, target, expected text or status)
    ("127.0.0.1", 7313, "GET", "/v1/which", "local rule"),
    ("127.0.0.1", 7314, "GET", "/v1/which", "connect rule"),
    (PEER_A, 7313, "GET", "/v1/which", "peer-a direct"),
    ("127.0.0.1", 7314, "GET", "/v1/connect/dial/peer-a/v1/which", "peer-a by dial"),
    ("127.0.0.1", 7314, "GET", "/v1/connect/dial/office/v1/which", "alias to peer-b"),
    (PEER_B, 7313, "GET", "/v1/which", "any peer"),
    ("127.0.0.1", 7314, "GET", "/v1/connect/dial/down/v1/which", "connect answers for down"),
    ("127.0.0.1", 7313, "POST", "/v1/which", "post anywhere"),
    ("127.0.0.1", 7313, "GET", "/v1/files/list?path=/a", "prefix"),
    ("127.0.0.1", 7313, "GET", "/v1/exact?q=1", "whole target"),
    ("127.0.0.1", 7313, "GET", "/v1/exact?q=2", 404),
    ("127.0.0.1", 7314, "GET", "/v1/connect/dial/bad.id/v1/which", 400),
    ("127.0.0.1", 7314, "GET", "/v1/connect/dial/peer-a", 400),
]


@pytest.mark.parametrize("host,port,method,target,expected", ROUTING, ids=[r[3] + "@" + r[0] for r in ROUTING])
def test_rules_choose_by_role_peer_route_and_target(fresh, host, port, method, target, expected):
    zvd, since = fresh
    zvd.set_scenario({"dial": {"office": "peer-b"}, "rules": [
        marked("post anywhere", method="POST"),
        marked("connect answers for down", role="connect", path="/v1/connect/dial/down/*"),
        marked("local rule", role="local", path="/v1/which"),
        marked("connect rule", role="connect", path="/v1/which"),
        marked("peer-a direct", peer="peer-a", via="direct", path="/v1/which"),
        marked("peer-a by dial", peer="peer-a", via="dial", path="/v1/which"),
        marked("alias to peer-b", peer="peer-b", via="dial"),
        marked("any peer", role="peer", path="/v1/which"),
        marked("prefix", path="/v1/files/*"),
        marked("whole target", target="/v1/exact?q=1"),
    ]})
    resp, body = get(host, port, target, method=method)
    if isinstance(expected, int):
        assert resp.status == expected
    else:
        assert (resp.status, body.decode()) == (200, expected)


def test_a_rule_with_times_gives_way_after_its_count(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/info", "times": 2, "reply": {"status": 503}}]})
    statuses = [get("127.0.0.1", 7313, "/v1/info")[0].status for _ in range(3)]
    assert statuses == [503, 503, 200]


def test_built_in_answers_let_the_connect_gate_and_device_list_pass(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"self": {"id": "me-1", "name": "Desk"}})
    daemon = json.loads(get("127.0.0.1", 7313, "/v1/connect")[1])
    service = json.loads(get("127.0.0.1", 7314, "/v1/connect/status")[1])
    assert daemon["state"] == service["state"] == "up" and daemon["device_id"] == service["device_id"] == "me-1"
    devices = json.loads(get("127.0.0.1", 7314, "/v1/connect/devices")[1])
    assert devices["self"] == {"id": "me-1", "name": "Desk"}
    assert [d["id"] for d in devices["devices"]] == ["peer-a", "peer-b"]
    account = json.loads(get("127.0.0.1", 7313, "/v1/account/status")[1])
    assert account["signed_in"] is True and account["account_id"]
    info = json.loads(get("127.0.0.1", 7314, "/v1/connect/dial/peer-a/v1/info")[1])
    assert info["name"] == "peer-a"
    assert json.loads(get(PEER_B, 7313, "/v1/info")[1])["name"] == "peer-b"


def test_scripted_device_list_and_no_defaults(fresh):
    zvd, _ = fresh
    odd = [{"id": "x" * 65}, {"name": "no id"}, "not an object"]
    zvd.set_scenario({"devices": odd})
    assert json.loads(get("127.0.0.1", 7314, "/v1/connect/devices")[1])["devices"] == odd
    zvd.set_scenario({"defaults": False})
    for port, target in ((7313, "/v1/info"), (7314, "/v1/connect/status"), (7313, "/v1/connect")):
        assert get("127.0.0.1", port, target)[0].status == 404


# -------------------------------------------------------------------------------------------------
# The log
# -------------------------------------------------------------------------------------------------

def test_log_tells_exactly_what_arrived(fresh):
    zvd, since = fresh
    body = b"\x00\xffraw body"
    raw = (b"purge /v1/a%2Eb/../c?x=1&y=%00 HTTP/1.1\r\nHost: 127.0.0.1:7314\r\nX-Twice: 1\r\nX-Twice: 2\r\n"
           b"x-lower: Keep Case\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + body)
    wire = b"/v1/connect/dial/peer-a/v1/a%2Eb/../c?x=1&y=%00"
    exchange(7314, raw.replace(b"/v1/a%2Eb/../c?x=1&y=%00", wire))
    [entry] = zvd.requests(since)
    assert entry["method"] == "purge"
    assert entry["target"] == "/v1/a%2Eb/../c?x=1&y=%00"
    assert entry["wire_target"] == wire.decode()
    assert (entry["role"], entry["peer"], entry["via"], entry["listener"]) == ("peer", "peer-a", "dial", "connect")
    assert ["X-Twice", "1"] in entry["headers"] and ["X-Twice", "2"] in entry["headers"]
    assert ["x-lower", "Keep Case"] in entry["headers"]
    assert base64.b64decode(entry["body_b64"]) == body and entry["body_size"] == 10
    assert entry["answer"]["by"] == "none"


def test_bytes_that_are_not_utf8_are_answered_and_logged_exactly(fresh):
    zvd, since = fresh
    target = b"/v1/caf\xc3\xa9/\x80"
    answer = exchange(7313, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nX-Odd: a\x80b\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 404 ")
    [entry] = zvd.requests(since)
    assert base64.b64decode(entry["target_b64"]) == target
    odd = [h for h in entry["headers"] if h[0] == "X-Odd"][0]
    assert base64.b64decode(odd[2]) == b"X-Odd: a\x80b"


def test_log_file_and_control_agree_and_long_bodies_are_cut(tmp_path):
    with StandinDaemon(listen=(("local", "127.0.0.1:0"),), extra_args=["--log-body-limit", "4"]) as zvd:
        host, port = zvd.addresses["local"]
        get(host, port, "/v1/upload", method="POST", body=b"0123456789")
        get(host, port, "/v1/info")
        zvd.wait("request", count=2)
        from_control = zvd.log()
        with open(zvd.log_path, encoding="utf-8") as f:
            from_file = [json.loads(line) for line in f]
    assert from_file == from_control
    upload = [e for e in from_control if e.get("target") == "/v1/upload"][0]
    assert (upload["body_size"], base64.b64decode(upload["body_b64"]), upload["body_truncated"]) == (10, b"0123", True)


def test_control_refuses_a_bad_scenario_and_keeps_the_old_one(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/info", "reply": {"status": 418}}]})
    for bad, words in [({"rules": [{"path": "/v1/info", "reply": {"stauts": 200}}]}, "stauts"),
                       ({"rules": [{"path": "/v1/info"}]}, "no 'reply'"),
                       ({"rules": [{"reply": {"json": 1, "text": "x"}}]}, "one body"),
                       ({"rules": [{"role": "server", "reply": {}}]}, "role"),
                       ({"rules": [{"reply": {"websocket": {"prompt": "$ ", "cat": 4}}}]}, "'prompt'")]:
        with pytest.raises(ControlError, match=words):
            zvd.set_scenario(bad)
    with pytest.raises(ControlError, match="unknown op"):
        zvd.control("frobnicate")
    assert get("127.0.0.1", 7313, "/v1/info")[0].status == 418


# -------------------------------------------------------------------------------------------------
# Approval requests and signed decisions
# -------------------------------------------------------------------------------------------------

WAITING = {"id": "req-1", "caller": "ci-bot", "scope": "run", "endpoint": "/v1/run", "summary": "run the tests"}


def post_json(host, port, target, body):
    resp, data = get(host, port, target, method="POST", body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
    return resp.status, json.loads(data)


def v2_decision(key, target, entry, decision="approve", remember=False, ts=None):
    ts = int(time.time()) if ts is None else ts
    digest = hashlib.sha256("\n".join(entry.get(k, "") for k in ("caller", "scope", "endpoint", "summary"))
                            .encode()).hexdigest()
    text = f"zv-approval-v2|{target}|{entry['id']}|{decision}|{str(remember).lower()}|{ts}|{digest}"
    sig = base64.b64encode(key.sign(text.encode())).decode()
    return {"decision": decision, "remember": remember, "v": 2, "ts": ts, "sig": sig}


def test_approval_lists_belong_to_each_listener(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"dial": {"office": "peer-a"},
                      "approvals": {"lists": {"local": [{"id": "mine"}], "peer-a": [WAITING, "odd entry"]}}})
    assert json.loads(get("127.0.0.1", 7313, "/v1/approvals")[1]) == [{"id": "mine"}]
    assert json.loads(get(PEER_A, 7313, "/v1/approvals")[1]) == [WAITING, "odd entry"]
    assert json.loads(get("127.0.0.1", 7314, "/v1/connect/dial/office/v1/approvals")[1]) == [WAITING, "odd entry"]
    assert json.loads(get(PEER_B, 7313, "/v1/approvals")[1]) == []


def test_version_2_decisions_verify_against_the_registered_approvers(fresh):
    ed25519 = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
    from cryptography.hazmat.primitives import serialization
    zvd, since = fresh
    key, stranger = ed25519.Ed25519PrivateKey.generate(), ed25519.Ed25519PrivateKey.generate()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    other = dict(WAITING, id="req-2")
    zvd.set_scenario({"approvals": {"lists": {"peer-a": [WAITING, other]},
                                    "approvers": [base64.b64encode(raw).decode()]}})
    since = zvd.clear()
    refused = [v2_decision(stranger, PEER_A, WAITING),                          # another key
               v2_decision(key, "100.64.0.9", WAITING),                          # another target
               v2_decision(key, PEER_A, dict(WAITING, summary="something else")),  # another request
               v2_decision(key, PEER_A, WAITING, remember=True) | {"remember": False},
               v2_decision(key, PEER_A, WAITING, ts=int(time.time()) - 3600)]   # too old
    for body in refused:
        assert post_json(PEER_A, 7313, "/v1/approvals/req-1", body)[0] == 403
    status, answer = post_json(PEER_A, 7313, "/v1/approvals/req-1", v2_decision(key, PEER_A, WAITING))
    assert (status, answer["signature"]) == (200, "v2")
    assert post_json(PEER_A, 7313, "/v1/approvals/req-1", {"decision": "deny", "remember": False})[0] == 409
    assert post_json(PEER_A, 7313, "/v1/approvals/nope", {"decision": "deny", "remember": False})[0] == 404
    assert post_json(PEER_A, 7313, "/v1/approvals/req-2", {"decision": "maybe", "remember": False})[0] == 400
    assert json.loads(get(PEER_A, 7313, "/v1/approvals")[1]) == [other]
    verdicts = [e["verdict"] for e in zvd.log("approval", since)]
    assert verdicts == ["bad_signature"] * 4 + ["stale", "accepted", "decided", "unknown", "bad_request"]


def test_version_3_decisions_carry_what_this_computers_daemon_signed(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"dial": {"office": "peer-a"}, "approvals": {"lists": {"peer-a": [WAITING]}}})
    since = zvd.clear()
    assert post_json("127.0.0.1", 7313, "/v1/account/sign-approval",
                     {"device": "office", "approval_id": "req-9", "decision": "approve"})[0] == 404
    status, signed = post_json("127.0.0.1", 7313, "/v1/account/sign-approval",
                               {"device": "office", "approval_id": "req-1", "decision": "approve"})
    assert status == 200 and signed["v"] == 3 and isinstance(signed["ts"], int)
    decision = {"decision": "approve", "remember": False, "v": 3, "ts": signed["ts"], "sig": signed["sig"]}
    dial = "/v1/connect/dial/office/v1/approvals/req-1"
    assert post_json("127.0.0.1", 7314, dial, dict(decision, decision="deny"))[0] == 403
    assert post_json("127.0.0.1", 7314, dial, dict(decision, remember=True))[0] == 400
    status, answer = post_json("127.0.0.1", 7314, dial, decision)
    assert (status, answer["signature"]) == (200, "v3")
    assert [e["verdict"] for e in zvd.log("sign_approval", since)] == ["unknown", "signed"]
    assert [e["verdict"] for e in zvd.log("approval", since)] == ["bad_signature", "bad_request", "accepted"]


def utc_seconds(text):
    return int(time.mktime(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))) - time.timezone


def test_a_request_with_a_lifetime_is_asked_again_each_time_it_expires_until_decided(fresh):
    zvd, _ = fresh
    lasting = dict(WAITING, lifetime_s=2)
    zvd.set_scenario({"approvals": {"lists": {"peer-a": [lasting, dict(WAITING, id="req-2")]}}})
    [first, plain] = json.loads(get(PEER_A, 7313, "/v1/approvals")[1])
    assert plain == dict(WAITING, id="req-2")  # an entry without a lifetime is listed as given
    assert "lifetime_s" not in first and {k: v for k, v in first.items() if not k.endswith("_at")} == WAITING
    asked, expires = utc_seconds(first["created_at"]), utc_seconds(first["expires_at"])
    assert expires - asked == 2 and asked - 1 <= time.time() < expires + 1

    def listed_again():
        end = time.monotonic() + 10
        while time.monotonic() < end:
            entry = json.loads(get(PEER_A, 7313, "/v1/approvals")[1])[0]
            if entry["created_at"] != first["created_at"]:
                return entry
            time.sleep(0.1)
        raise AssertionError("the request was not asked again after it expired")

    again = listed_again()
    assert (again["id"], utc_seconds(again["created_at"]), utc_seconds(again["expires_at"])) == \
        ("req-1", expires, expires + 2)
    assert post_json(PEER_A, 7313, "/v1/approvals/req-1", {"decision": "deny", "remember": False})[0] == 200
    assert json.loads(get(PEER_A, 7313, "/v1/approvals")[1]) == [plain]


def test_a_bad_approvals_scenario_is_refused(fresh):
    zvd, _ = fresh
    for bad, words in [({"approvals": {"approvers": ["c2hvcnQ="]}}, "32-byte"),
                       ({"approvals": {"lists": {"peer-a": {}}}}, "must be a list"),
                       ({"approvals": {"lists": {"peer-a": [dict(WAITING, lifetime_s=0)]}}}, "lifetime_s"),
                       ({"approvals": {"lists": {"peer-a": [dict(WAITING, lifetime_s="2")]}}}, "lifetime_s"),
                       ({"approvals": {"lsits": {}}}, "lsits")]:
        with pytest.raises(ControlError, match=words):
            zvd.set_scenario(bad)


# -------------------------------------------------------------------------------------------------
# Websockets
# -------------------------------------------------------------------------------------------------

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsClient:
    """A small RFC 6455 client: enough to see exactly what the stand-in sends."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=PATIENCE)
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + f"{host}:{port}".encode() +
                          b"\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if self.status == 101:
            expected = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
            assert self.headers["sec-websocket-accept"] == expected

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def body_after_refusal(self):
        length = int(self.headers.get("content-length", "0"))
        return self._read(length)

    def frame_header(self):
        b0, b1 = self._read(2)
        assert not b1 & 0x80, "a server never masks"
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x80 != 0, b0 & 0x0F, length

    def frame(self):
        fin, opcode, length = self.frame_header()
        return fin, opcode, self._read(length)

    def message(self):
        """(opcode, payload) of the next whole message, control frames included."""
        fin, opcode, data = self.frame()
        while not fin:
            fin, more, chunk = self.frame()
            assert more == 0
            data += chunk
        return opcode, data

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else (bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536
                                                   else bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


TEXT, BINARY, CLOSE, PING = 1, 2, 8, 9


@pytest.mark.parametrize("host,port,path", [("127.0.0.1", 7313, "/v1/terminal?cols=80&rows=24"),
                                            ("127.0.0.1", 7314, "/v1/connect/dial/peer-a/v1/terminal"),
                                            (PEER_B, 7313, "/v1/terminal")])
def test_websocket_echo_by_default(fresh, host, port, path):
    zvd, since = fresh
    ws = WsClient(host, port, path)
    assert ws.status == 101
    ws.send(TEXT, "héllo".encode())
    ws.send(BINARY, b"\x00\x01\xff")
    assert ws.message() == (TEXT, "héllo".encode())
    assert ws.message() == (BINARY, b"\x00\x01\xff")
    ws.send(CLOSE, struct.pack(">H", 1000) + b"done")
    assert ws.message()[0] == CLOSE
    ws.close()
    end = zvd.wait("ws_end", since)[0]
    assert (end["code"], end["reason"]) == (1000, "done")
    frames = zvd.log("ws", since)
    for direction in ("in", "out"):  # each direction in order; the two interleave as they happen
        assert [(f["type"], base64.b64decode(f["data_b64"])) for f in frames if f["dir"] == direction] == \
            [("text", "héllo".encode()), ("binary", b"\x00\x01\xff")]


def test_websocket_script_runs_its_steps_in_order(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "headers": {"X-Extra": "yes"},
        "steps": [{"text": "first"}, {"binary_b64": base64.b64encode(b"\x10\x20").decode()},
                  {"text": "abcdefghijklmnopqrstuvwxyz", "fragment": 10}, {"ping": "p"},
                  {"await_message": True}, {"close": {"code": 4001, "reason": "bye now"}}]}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.headers["x-extra"] == "yes"
    assert ws.message() == (TEXT, b"first")
    assert ws.message() == (BINARY, b"\x10\x20")
    fin, opcode, first = ws.frame()
    assert (fin, opcode, len(first)) == (False, TEXT, 10)
    data = first
    while not fin:
        fin, _, more = ws.frame()
        data += more
    assert data == b"abcdefghijklmnopqrstuvwxyz"
    assert ws.message() == (PING, b"p")
    ws.send(TEXT, b"go on")  # the script waits for this before it closes
    opcode, payload = ws.message()
    assert (opcode, struct.unpack(">H", payload[:2])[0], payload[2:]) == (CLOSE, 4001, b"bye now")
    ws.close()
    assert zvd.wait("ws_end", since)


def test_websocket_cat_sends_back_each_piece_it_reads(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "steps": [{"text": "ready"}], "cat": 4}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.message() == (TEXT, b"ready")
    ws.send(BINARY, b"0123456789")
    ws.send(BINARY, b"")
    ws.send(TEXT, b"ok")
    pieces = [ws.message() for _ in range(5)]
    assert all(opcode == BINARY and len(data) <= 4 for opcode, data in pieces[:4])
    assert b"".join(data for _, data in pieces[:3]) == b"0123456789"
    assert pieces[3:] == [(BINARY, b""), (TEXT, b"ok")]
    ws.close()
    assert zvd.wait("ws_end", since)
    sizes = [(f["dir"], f["type"], f["data_size"]) for f in zvd.log("ws", since) if "data_size" in f]
    assert [s for s in sizes if s[0] == "in"] == [("in", "binary", 4), ("in", "binary", 4), ("in", "binary", 2),
                                                  ("in", "binary", 0), ("in", "text", 2)]


def test_a_deaf_websocket_reads_nothing_until_released(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "steps": [{"text": "ready"}], "deaf": True}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.message() == (TEXT, b"ready")
    ws.send(BINARY, b"first")
    ws.send(TEXT, b"second")
    # The echo of a message sent after these coming back proves the ones before it were read.
    assert zvd.control("ws_release")["released"] == 1
    ws.send(TEXT, b"third")
    assert [ws.message() for _ in range(3)] == [(BINARY, b"first"), (TEXT, b"second"), (TEXT, b"third")]
    ws.close()
    assert zvd.wait("ws_end", since)


def test_websocket_lines_carry_the_echo_of_what_arrives_between_their_messages(fresh):
    zvd, since = fresh
    lines = 1 << 18  # 16 MiB: more than the sockets between hold, so what is sent arrives mid-flood
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "steps": [{"lines": lines, "echo": True}, {"text": "done"}]}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    opcode, first = ws.message()  # the flood has begun
    assert opcode == BINARY
    ws.send(BINARY, b"k")
    ws.send(TEXT, b"t")
    flood, echoes = len(first), []
    while (message := ws.message()) != (TEXT, b"done"):
        if message[0] == BINARY and len(message[1]) == 65536:
            flood += len(message[1])
        else:
            echoes.append((flood, message))
    ws.close()
    assert flood == lines * 64
    assert [m for _, m in echoes] == [(BINARY, b"k"), (TEXT, b"t")]
    assert 0 < echoes[0][0] < flood, "the echo did not go out in the middle of the flood"
    # The stand-in's log has the flood's messages by size and the echoes whole, in the order sent.
    out = [f for f in zvd.log("ws", since) if f["dir"] == "out"]
    first = next(i for i, f in enumerate(out) if "data_b64" in f)
    assert sum(f["data_size"] for f in out[:first]) == echoes[0][0]
    assert base64.b64decode(out[first]["data_b64"]) == b"k"


def test_websocket_with_a_prompt_echoes_typing_as_a_terminal_shows_it(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "steps": [{"text": "hello"}], "prompt": "sam % "}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.message() == (TEXT, b"hello")
    assert ws.message() == (BINARY, b"sam % ")
    # (typed, echoed): each binary message gets one answer, the terminal's echo of it.
    for typed, echoed in [
            (b"ls -la\r", b"ls -la\r\nsam % "),             # Enter starts a new line under a new prompt
            (b"pwd", b"pwd"), (b"\r", b"\r\nsam % "),
            (b"ab\x7f\x7fc", b"ab" + b"\b \b" * 2 + b"c"),   # Backspace rubs out what was typed...
            (b"\x7f\x7f", b"\b \b"),                         # ...and never the prompt
            (b"\xc3", b"\xc3"), (b"\xa9\x7f", b"\xa9\b \b"),  # a character in two messages is one
            (b"\x1b[A", b"^[[A"), (b"\x7f\x7f", b"\b \b" + b"\b \b"),
            (b"\x7f", b"\b \b" * 2),                        # "^[" takes two columns
            (b"x\x03", b"x^C\r\nsam % "),
            (b"a\nb", b"a\r\nsam % b")]:
        ws.send(BINARY, typed)
        assert ws.message() == (BINARY, echoed), typed
    # The terminal's size is taken without an answer: the next answer is the echo of what follows it.
    ws.send(TEXT, b'{"type":"resize","cols":100,"rows":30}')
    ws.send(BINARY, b"z")
    assert ws.message() == (BINARY, b"z")
    ws.close()
    assert zvd.wait("ws_end", since)


def test_websocket_text_lines_then_a_close_that_reads_no_answer(fresh):
    zvd, since = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "reply": {"websocket": {
        "steps": [{"lines": 3, "message": 128, "type": "text"},
                  {"close": {"code": 1000, "reason": "bye"}, "linger_ms": 300}]}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    first, second = ws.message(), ws.message()
    assert (first[0], second[0]) == (TEXT, TEXT)
    assert first[1] + second[1] == b"".join(b"%08d abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ\r\n" % i
                                            for i in range(1, 4))
    opcode, payload = ws.message()
    closed_at = time.monotonic()
    assert (opcode, struct.unpack(">H", payload[:2])[0], payload[2:]) == (CLOSE, 1000, b"bye")
    ws.send(CLOSE, payload[:2])  # never read: the connection ends with it unread
    with pytest.raises((EOFError, ConnectionResetError)):
        ws.message()
    assert time.monotonic() - closed_at >= 0.25
    ws.close()
    sizes = [(f["dir"], f["type"], f["data_size"]) for f in zvd.log("ws", since) if "data_size" in f]
    assert sizes == [("out", "text", 128), ("out", "text", 64)]
    assert not [f for f in zvd.log("ws", since) if f["dir"] == "in"]


def test_websocket_refusal_answers_status_and_body(fresh):
    zvd, _ = fresh
    zvd.set_scenario({"rules": [{"path": "/v1/terminal", "upgrade": True,
                                 "reply": {"status": 403, "json": {"error": "forbidden", "message": "no"}}}]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.status == 403
    assert json.loads(ws.body_after_refusal()) == {"error": "forbidden", "message": "no"}
    ws.close()
    # A plain GET of the websocket route is not an upgrade: the built-in answer refuses it.
    assert get("127.0.0.1", 7313, "/v1/terminal")[0].status == 404


def test_websocket_oversized_message_and_dropped_connection(fresh):
    zvd, _ = fresh
    size = 64 * 1024 * 1024 + 1
    zvd.set_scenario({"rules": [
        {"path": "/v1/terminal", "reply": {"websocket": {"steps": [{"binary_size": size}]}}},
        {"path": "/v1/dropped", "upgrade": True, "reply": {"websocket": {"steps": [{"text": "x"}, {"drop": True}]}}},
    ]})
    ws = WsClient("127.0.0.1", 7313, "/v1/terminal")
    assert ws.frame_header() == (True, BINARY, size)
    ws.close()
    ws = WsClient("127.0.0.1", 7313, "/v1/dropped")
    assert ws.message() == (TEXT, b"x")
    with pytest.raises(EOFError):
        ws.frame()  # the connection ends with no close frame
    ws.close()


# -------------------------------------------------------------------------------------------------
# The stand-in tailscale and the namespace runner
# -------------------------------------------------------------------------------------------------

TAILSCALE = os.path.join(STANDINS, "tailscale")
STATUS = {"BackendState": "Running", "Self": {"DNSName": "me.tail.ts.net.", "TailscaleIPs": ["100.101.102.103"]}}


@pytest.mark.parametrize("scenario,rc,out,err", [
    ({"status": {"json": STATUS}}, 0, STATUS, ""),
    ({"status": {"fail": "not logged in"}}, 1, None, "not logged in\n"),
    ({"status": {"stdout": "not json", "stderr": "oops", "exit": 3}}, 3, "not json", "oops"),
    ({"status": {"json": STATUS, "exit": 5}}, 5, STATUS, ""),
    ({"*": {"json": {}}}, 0, {}, ""),
    ({"ping": {"json": {}}}, 1, None, "tailscale stand-in: nothing scripted for 'status'\n"),
])
def test_tailscale_answers_as_scripted_and_logs_its_arguments(tmp_path, scenario, rc, out, err):
    (tmp_path / "ts.json").write_text(json.dumps(scenario))
    env = dict(os.environ, ZV_STANDIN_TAILSCALE_SCENARIO=str(tmp_path / "ts.json"),
               ZV_STANDIN_TAILSCALE_LOG=str(tmp_path / "ts.log"))
    run = subprocess.run([TAILSCALE, "status", "--json"], env=env, capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == rc and run.stderr == err
    if isinstance(out, (dict, list)):
        assert json.loads(run.stdout) == out
    elif out is not None:
        assert run.stdout == out
    logged = [json.loads(line) for line in (tmp_path / "ts.log").read_text().splitlines()]
    assert [e["argv"] for e in logged] == [["status", "--json"]]


def test_tailscale_can_hang(tmp_path):
    (tmp_path / "ts.json").write_text(json.dumps({"status": {"hang": True}}))
    env = dict(os.environ, ZV_STANDIN_TAILSCALE_SCENARIO=str(tmp_path / "ts.json"))
    with pytest.raises(subprocess.TimeoutExpired):
        subprocess.run([TAILSCALE, "status", "--json"], env=env, capture_output=True, timeout=1)


def test_netns_run_refuses_the_namespace_it_started_in():
    here = os.readlink("/proc/self/ns/net")
    env = dict(os.environ, VIDOVO_NETNS_INSIDE="1", VIDOVO_NETNS_OUTER=here)
    run = subprocess.run([os.path.join(STANDINS, "netns-run"), "true"], env=env, capture_output=True, text=True)
    assert run.returncode == 1 and "refusing" in run.stderr
    nested = subprocess.run([os.path.join(STANDINS, "netns-run"), "ip", "-br", "addr"], capture_output=True,
                            text=True)
    assert nested.returncode == 0 and PEER_A in nested.stdout and "fd7a:115c:a1e0::1" in nested.stdout
