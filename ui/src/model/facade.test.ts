import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliver } from "../ipc/core";
import { removeNative, settle } from "../test/native";
import { accountOf, resp, scriptedNative } from "../test/daemons";
import { resetDeviceModel } from "./devices";
import type { ApiError } from "./errors";
import {
  HostingNotifier,
  REDACTED_SUMMARY,
  approvalMatches,
  asList,
  asNumber,
  asText,
  asTime,
  base64ToBytes,
  bytesToBase64,
  clockText,
  daemonFacade as facade,
  decidableHere,
  hostingShort,
  parseHosting,
  queryString,
  resetFacade,
  scopeLabel,
  secondsLeft,
  type Approval,
} from "./facade";

const T0 = Date.parse("2025-03-01T12:00:00Z");

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["Date"] });
  resetDeviceModel();
  resetFacade();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  removeNative();
});

function account() {
  const native = scriptedNative();
  native.command(
    "direct_devices",
    accountOf([
        { id: "studio", name: "Studio", os: "macos", lan_address: "192.168.1.20" },
        { id: "box", name: "Box", os: "windows", lan_address: null },
        { id: "old", name: "Old", os: "linux", lan_address: null },
    ]),
  );
  for (const ip of ["local", "connect:studio", "connect:box"]) native.route("GET", ip, "/v1/info", () => resp({ status: 200, json: {} }));
  native.route("GET", "connect:old", "/v1/info", () => resp({ status: 501 }));
  return native;
}

describe("coercions", () => {
  it("reads values the way every record needs", () => {
    expect([asText("a"), asText(null, "d"), asText(undefined), asText(5), asText(true), asText({ a: 1 })]).toEqual(["a", "d", "", "5", "true", '{"a":1}']);
    expect([asNumber(3), asNumber("4"), asNumber("x", 7), asNumber(0, 9), asNumber(Infinity, 2), asNumber(null, 1)]).toEqual([3, 4, 7, 0, Infinity, 1]);
    expect(asTime(1_700_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect(asTime(1_700_000_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect([asTime(null), asTime(undefined), asTime("")]).toEqual([undefined, undefined, undefined]);
    expect(asTime("2025-01-01T00:00:00Z")).toBe("2025-01-01T00:00:00Z");
    expect([asList([1], "x"), asList({ x: [2] }, "x"), asList({ x: 3 }, "x"), asList("no", "x")]).toEqual([[1], [2], [], []]);
  });

  it("builds query strings, leaving out absent and empty members but keeping null", () => {
    expect(queryString([["scale", 0.5], ["format", "jpeg"], ["display", undefined]])).toBe("?scale=0.5&format=jpeg");
    expect(queryString([["path", "/a b&c"], ["x", ""], ["n", null]])).toBe("?path=%2Fa%20b%26c&n=null");
    expect(queryString([])).toBe("");
  });

  it("round-trips Base64 across slice boundaries", () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });
});

describe("daemon calls and their errors", () => {
  it.each([
    [{ status: 403, json: { error: "approval_denied", message: "no", pane: "screen" } }, 403, "approval_denied", "no", "forbidden"],
    [{ status: 500, text: "boom happened" }, 500, "http_500", "boom happened", "error"],
    [{ status: 500 }, 500, "http_500", "zvd answered 500", "error"],
    [{ status: 503, json: { message: "Sunshine is down" } }, 503, "http_503", "DU Zozidi host is down", "dependency"],
  ])("a daemon answering %j", async (answer, status, code, message, kind) => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/clipboard", () => resp(answer));
    const error = (await facade.clipboardGet("acct.studio").then(() => null, (e: unknown) => e)) as ApiError;
    expect(error).toMatchObject({ name: "ApiError", status, code, message, kind, device: "acct.studio" });
    if (status === 403) expect(error.extra).toEqual({ pane: "screen" });
  });

  it("maps a failing daemon_call and refuses unknown and offline computers before calling", async () => {
    const native = account();
    native.route("GET", "connect:box", "*", () => {
      throw "http_423:locked: the computer is locked";
    });
    await expect(facade.voiceInfo("acct.box")).rejects.toMatchObject({ status: 423, code: "locked", kind: "locked", device: "acct.box" });
    await expect(facade.voiceInfo("acct.none")).rejects.toMatchObject({ code: "no_device" });
    native.route("GET", "connect:box", "/v1/info", () => {
      throw "unreachable: asleep";
    });
    vi.setSystemTime(T0 + 30_000);
    await facade.listDevices();
    const before = native.daemonCalls("/v1/voice").length;
    await expect(facade.voiceInfo("acct.box")).rejects.toMatchObject({ code: "unreachable", message: "Box is offline." });
    expect(native.daemonCalls("/v1/voice").length).toBe(before);
  });

  it("sends wake with its body and time limit to the chosen computer", async () => {
    const native = account();
    native.route("POST", "connect:studio", "/v1/wake", () => resp({ status: 200, json: { sent: true } }));
    expect(await facade.wake("acct.studio", "aa:bb:cc:dd:ee:ff")).toEqual({ sent: true });
    expect(native.daemonCalls("/v1/wake")[0]).toMatchObject({ ip: "connect:studio", method: "POST", body: { mac: "aa:bb:cc:dd:ee:ff" }, timeout_s: 150 });
  });

  it("names a remote listing's folder from its entries when the daemon does not", async () => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/files/list?path=%2Fsrv", () =>
      resp({ status: 200, json: [{ path: "/srv/a", name: "a", kind: "dir", size: 0 }, { path: "/srv/b", name: "b", kind: "weird", size: "12", modified: 1_700_000_000 }] }),
    );
    const listing = await facade.listFiles("acct.studio", "/srv");
    expect(listing.path).toBe("/srv");
    expect(listing.entries).toEqual([
      { name: "a", kind: "dir", size: 0, modified: undefined },
      { name: "b", kind: "file", size: 12, modified: "2023-11-14T22:13:20.000Z" },
    ]);
  });

  it("takes a screenshot's type from its header, else from the format asked", async () => {
    const native = account();
    native.route("GET", "connect:studio", "*", () => resp({ status: 200, b64: "AAAA", headers: { "x-zv-width": "800" } }));
    const shot = await facade.screenshot("acct.studio");
    expect(native.daemonCalls().pop()).toMatchObject({ path: "/v1/screenshot?scale=0.5&format=jpeg", binary: true, timeout_s: 150 });
    expect(shot).toMatchObject({ mime: "image/jpeg", url: "data:image/jpeg;base64,AAAA", bytes: 3, width: 800, height: 0, scale: 0.5 });
    native.route("GET", "connect:studio", "*", () => resp({ status: 200, b64: "", headers: { "content-type": "image/webp; q=1" } }));
    expect((await facade.screenshot("acct.studio", { format: "png", display: "2" })).mime).toBe("image/webp");
  });

  it("collects approvals from every usable computer and turns failures into issues", async () => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/approvals", () =>
      resp({ status: 200, json: { approvals: [{ id: "r1", caller: "Laptop", scope: "run", endpoint: "POST /v1/run", summary: "ls", created_at: 1_740_830_000, requester_device: "me" }] } }),
    );
    native.route("GET", "local", "/v1/approvals", () => resp({ status: 200, json: [{ id: "r2", caller: "desk", scope: "view" }] }));
    native.route("GET", "connect:box", "/v1/approvals", () => resp({ status: 404 }));
    const { items, issues } = await facade.listApprovals();
    expect(items.map((a) => [a.uid, a.deviceName, a.direct, a.mine])).toEqual([
      ["acct.me/r2", "Desk", undefined, true],
      ["acct.studio/r1", "Studio", true, true],
    ]);
    expect(items[0].expires_at).toBe(new Date(T0 + 120_000).toISOString());
    expect(issues).toEqual([
      { device: "acct.box", kind: "unavailable", message: "zvd answered 404" },
      { device: "acct.old", kind: "unreachable", message: "nothing at connect:old /v1/approvals" },
    ]);
    // A computer whose daemon lacks the info route still counts as usable; an old daemon's failure is its issue.
    expect(native.daemonCalls("/v1/approvals").map((r) => r.ip).sort()).toEqual(["connect:box", "connect:old", "connect:studio", "local"]);
  });

  it("explains a refused decision when this computer's key is not registered there", async () => {
    const native = account();
    native.command("approver_decide", () => resp({ status: 403, json: { error: "forbidden", message: "unsigned" } }));
    native.command("approver_info", () => ({ pubkey: "k", fingerprint: "abcd" }));
    native.route("GET", "connect:studio", "/v1/approvers", () => resp({ status: 200, json: { approvers: [{ fingerprint: "other" }] } }));
    await expect(facade.decideApproval("acct.studio", "r1", "approve")).rejects.toMatchObject({
      status: 403,
      code: "approver_not_registered",
      message: "This computer's approver key is not registered on acct.studio. Open Settings, Account, and run the one command shown there on acct.studio, once.",
    });
    expect(native.calls.find((c) => c.cmd === "approver_decide")?.args).toEqual({ ip: "connect:studio", id: "r1", decision: "approve", remember: false, signed: true });
    native.command("approver_info", () => {
      throw "keychain: locked";
    });
    await expect(facade.decideApproval("acct.studio", "r1", "deny")).rejects.toMatchObject({ code: "forbidden", message: "unsigned" });
  });

  it("stops this computer's stream, or says it cannot find this computer", async () => {
    const native = scriptedNative();
    native.command("direct_devices", () => ({ available: false, reason: "error" }));
    native.command("tailscale_status", () => ({ devices: [] }));
    await expect(facade.stopStream()).rejects.toMatchObject({ code: "no_device", message: "ZV cannot find this computer.", device: "" });
  });
});

describe("hosting", () => {
  it("parses who streams this computer", () => {
    expect(parseHosting({ streaming_now: [" Studio ", "Studio", "", 7, "A\u200bB\u0007"] })).toEqual({ active: true, names: ["Studio", "AB"] });
    expect(parseHosting({ streaming_now: [] })).toEqual({ active: false, names: [] });
    expect(parseHosting({ session_active: true })).toEqual({ active: true, names: null });
    expect(parseHosting({ session_active: false, streaming_now: "x" })).toEqual({ active: false, names: [] });
    expect(parseHosting({})).toEqual({ active: null, names: null });
    expect(parseHosting({ streaming_now: Array.from({ length: 12 }, (_, i) => `n${i}`) }).names).toHaveLength(8);
    expect(hostingShort({ active: true, names: ["A", "B"] })).toBe("A and B are streaming this computer");
    expect(hostingShort({ active: true, names: ["A", "B", "C"] })).toBe("3 computers are streaming this computer");
    expect(hostingShort({ active: false, names: [] })).toBeNull();
  });

  it("announces a stream once and each newcomer after", () => {
    const n = new HostingNotifier();
    expect(n.step({ active: true, names: null })).toBe("Someone is streaming this computer.");
    expect(n.step({ active: true, names: ["A"] })).toBeNull();
    expect(n.step({ active: true, names: ["A", "B"] })).toBe("B is streaming this computer.");
    expect(n.step({ active: null, names: null })).toBeNull();
    expect(n.step({ active: false, names: [] })).toBeNull();
    expect(n.step({ active: true, names: ["A"] })).toBe("A is streaming this computer.");
  });

  it("backs off for a minute from a computer without a stream host", async () => {
    const native = account();
    native.route("GET", "local", "/v1/stream/status", () => resp({ status: 200, json: { installed: false } }));
    expect(await facade.hostStreaming()).toBeNull();
    expect(await facade.hostStreaming()).toBeNull();
    expect(native.daemonCalls("/v1/stream/status").filter((r) => r.ip === "local")).toHaveLength(1);
    vi.setSystemTime(T0 + 60_001);
    native.route("GET", "local", "/v1/stream/status", () => resp({ status: 200, json: { installed: true, streaming_now: ["Studio"] } }));
    expect(await facade.hostStreaming()).toEqual({ active: true, names: ["Studio"] });
  });

  it.each([
    ["files", " post /x", "Change files"],
    ["files", "GET /x", "Read files"],
    ["files", "POSTAL", "Read files"],
    ["control", "", "Control the mouse and keyboard"],
    ["nope", "", "Do something on this computer"],
  ])("scopeLabel(%s, %s)", (scope, endpoint, label) => {
    expect(scopeLabel(scope, endpoint)).toBe(label);
  });
});

describe("approval helpers", () => {
  const base: Approval = {
    uid: "acct.studio/r1",
    id: "r1",
    caller: "Desk",
    scope: "run",
    endpoint: "POST /v1/run",
    summary: "ls -l",
    device: "acct.studio",
    created_at: "2025-03-01T11:59:00.000Z",
    expires_at: "2025-03-01T12:02:00.000Z",
  };
  const hidden: Approval = { ...base, summary: REDACTED_SUMMARY, redacted: true };

  it.each([
    ["another device", base, "acct.box", /run/, undefined, false],
    ["no pattern", base, "acct.studio", undefined, undefined, true],
    ["pattern found", base, "acct.studio", /\/v1\/run$/, "view", true],
    ["pattern not found", base, "acct.studio", /clipboard/, undefined, false],
    ["redacted, not mine", hidden, "acct.studio", undefined, undefined, false],
    ["redacted, mine, any scope", { ...hidden, mine: true }, "acct.studio", /clipboard/, undefined, true],
    ["redacted, mine, same scope", { ...hidden, mine: true }, "acct.studio", null, "run", true],
    ["redacted, mine, other scope", { ...hidden, mine: true }, "acct.studio", /run/, "view", false],
  ] as const)("approvalMatches: %s", (_, approval, device, pattern, scope, expected) => {
    expect(approvalMatches(approval, device, pattern, scope)).toBe(expected);
  });

  it("gives the same answer for a global pattern asked twice", () => {
    const pattern = /run/g;
    expect([approvalMatches(base, "acct.studio", pattern), approvalMatches(base, "acct.studio", pattern)]).toEqual([true, true]);
  });

  it("leaves only redacted approvals of a direct computer to be decided there", () => {
    expect([decidableHere(base), decidableHere({ ...base, direct: true }), decidableHere(hidden), decidableHere({ ...hidden, direct: true })]).toEqual([
      true,
      true,
      true,
      false,
    ]);
  });

  it("counts the seconds left, rounded and never negative", () => {
    expect(secondsLeft(base.expires_at)).toBe(120);
    expect(secondsLeft(T0 + 1_600)).toBe(2);
    expect(secondsLeft(T0 / 1000 + 30)).toBe(30);
    expect(secondsLeft(T0 - 5_000)).toBe(0);
    expect(secondsLeft("not a time")).toBe(0);
  });

  it("shows a clock time, with the day when it is not today's date", () => {
    const now = new Date(2025, 2, 1, 0, 30).getTime();
    const later = clockText(new Date(2025, 2, 1, 21, 5).getTime(), now);
    const lastNight = clockText(new Date(2025, 1, 28, 21, 5).getTime(), now);
    expect(later).toMatch(/^\D*9\D*05|21\D*05/);
    expect(later).not.toMatch(/Feb|Mar/);
    // Only an hour earlier, but on yesterday's date.
    expect(lastNight).toMatch(/Feb\D*28/);
    expect(lastNight.endsWith(` ${later}`)).toBe(true);
  });
});

describe("captures", () => {
  it("asks for a capture and reads its record", async () => {
    const native = account();
    native.route("POST", "connect:studio", "/v1/captures", () =>
      resp({ status: 200, json: { id: 42, kind: "recording", created_at: 1_740_830_400, bytes: "2048", width: 1280, seconds: 3.5, display: 1, caller: "Desk", note: "demo" } }),
    );
    expect(await facade.captureCreate("acct.studio", { scale: 0.5, note: "demo" })).toEqual({
      id: "42",
      kind: "recording",
      created_at: "2025-03-01T12:00:00.000Z",
      mime: "image/png",
      bytes: 2048,
      width: 1280,
      display: 1,
      window: null,
      seconds: 3.5,
      caller: "Desk",
      note: "demo",
    });
    expect(native.daemonCalls("/v1/captures")[0]).toMatchObject({ method: "POST", body: { format: "png", scale: 0.5, note: "demo" }, timeout_s: 150 });

    native.route("POST", "connect:studio", "/v1/captures", () => resp({ status: 200, json: { id: "c", kind: "video", mime: "image/jpeg", height: null } }));
    const shot = await facade.captureCreate("acct.studio", { format: "jpeg" });
    expect(shot).toMatchObject({ kind: "screenshot", mime: "image/jpeg", created_at: new Date(T0).toISOString(), note: null, display: null });
    expect(shot).not.toHaveProperty("height");
    expect(shot).not.toHaveProperty("seconds");
  });
});

describe("terminal", () => {
  function terminalNative() {
    const native = account();
    native.command("ws_open", () => 7);
    native.command("ws_send", () => null);
    native.command("ws_close", () => null);
    return native;
  }

  /** Sends the socket's messages on the channel given to ws_open, in order. */
  function socketEvents(native: ReturnType<typeof scriptedNative>) {
    const open = native.calls.find((c) => c.cmd === "ws_open");
    const channel = String(open?.args.onEvent).replace("__CHANNEL__:", "");
    let index = 0;
    return (...events: unknown[]) => events.forEach((e) => deliver("channel", channel, index++, JSON.stringify(e)));
  }

  it("opens a terminal on the computer and hands its output, exit and end to the handlers", async () => {
    const native = terminalNative();
    const seen: unknown[] = [];
    await facade.openTerminal("acct.studio", { cols: 120, rows: 40 }, {
      onData: (bytes) => seen.push(["data", new TextDecoder().decode(bytes)]),
      onExit: (code) => seen.push(["exit", code]),
      onClose: (reason) => seen.push(["close", reason]),
    });
    expect(native.calls.find((c) => c.cmd === "ws_open")?.args).toMatchObject({ ip: "connect:studio", path: "/v1/terminal?cols=120&rows=40" });
    socketEvents(native)(
      { kind: "open" },
      { kind: "binary", data: bytesToBase64(new TextEncoder().encode("héllo $ ")) },
      { kind: "binary", data: "not base64!" },
      { kind: "text", data: "{not json" },
      { kind: "text", data: '{"type":"title","text":"x"}' },
      { kind: "text", data: '{"type":"exit","code":3}' },
      { kind: "text", data: '{"type":"exit","code":"3"}' },
      { kind: "close", reason: "closed by remote" },
      { kind: "binary", data: "QQ==" },
    );
    expect(seen).toEqual([
      ["data", "héllo $ "],
      ["exit", 3],
      ["exit", null],
      ["close", "closed by remote"],
    ]);
  });

  it("sends keys as bytes and resizes as text, without waiting and ignoring failures", async () => {
    const native = terminalNative();
    const session = await facade.openTerminal("acct.studio", { cols: 80, rows: 24 }, {});
    native.command("ws_send", () => {
      throw "socket closed";
    });
    session.send("ls é\n");
    session.send(new Uint8Array([0, 255, 3]));
    session.resize(100, 30);
    session.close();
    await settle();
    const sent = native.calls.filter((c) => c.cmd === "ws_send" || c.cmd === "ws_close").map((c) => [c.cmd, c.args]);
    expect(sent).toEqual([
      ["ws_send", { id: 7, kind: "binary", data: bytesToBase64(new TextEncoder().encode("ls é\n")) }],
      ["ws_send", { id: 7, kind: "binary", data: "AP8D" }],
      ["ws_send", { id: 7, kind: "text", data: '{"type":"resize","cols":100,"rows":30}' }],
      ["ws_close", { id: 7 }],
    ]);
  });

  it("fails with the daemon's refusal, and refuses an offline computer before opening", async () => {
    const native = terminalNative();
    native.command("ws_open", () => {
      throw "http_403:approval_denied: no";
    });
    await expect(facade.openTerminal("acct.studio", { cols: 80, rows: 24 }, {})).rejects.toMatchObject({ status: 403, code: "approval_denied", message: "no", device: "acct.studio" });
    await expect(facade.openTerminal("acct.none", { cols: 80, rows: 24 }, {})).rejects.toMatchObject({ code: "no_device" });
    expect(native.count("ws_open")).toBe(1);
  });
});
