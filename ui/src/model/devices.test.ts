import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeNative } from "../test/native";
import { accountOf, deviceRecord, resp, scriptedNative } from "../test/daemons";
import {
  cachedDevices,
  computerAvailability,
  isPrivateIPv4,
  listDevices,
  machineKind,
  osLabel,
  readMacs,
  resetDeviceModel,
  resolveDevice,
  streamAddress,
  streamTarget,
  timeAgo,
  type Device,
} from "./devices";

const T0 = Date.parse("2025-03-01T12:00:00Z");

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  resetDeviceModel();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  removeNative();
});

const info = (extra: Record<string, unknown> = {}) =>
  resp({ status: 200, json: { os: "Ubuntu 24.04", arch: "x86_64", ...extra } });

function directAccount() {
  const native = scriptedNative();
  native.command(
    "direct_devices",
    accountOf([
      { id: "me", name: "Desk", os: "linux", lan_address: "192.168.1.10" },
      { id: "studio", name: "Studio", os: "Darwin 24", lan_address: "192.168.1.20" },
      { id: "box", name: "Box", os: "Windows 11", lan_address: "10.0.0.01" },
      { id: "gone", name: "Gone", os: "", lan_address: null },
    ]),
  );
  native.route("GET", "local", "/v1/info", () => info({ lan: [{ ip: "192.168.1.10", mac: "aa:aa:aa:aa:aa:01" }] }));
  native.route("GET", "connect:studio", "/v1/info", () =>
    resp({
      status: 200,
      json: {
        os: "macOS 15.1",
        capabilities: ["stream_control"],
        lan: [{ ip: "192.168.1.20", mac: "aa:aa:aa:aa:aa:02" }],
      },
    }),
  );
  native.route("GET", "connect:studio", "/v1/stream/status", () =>
    resp({ status: 200, json: { bind_mode: "direct", bind_address: "192.168.1.20" } }),
  );
  native.route("GET", "connect:box", "/v1/info", () => resp({ status: 404, text: "no route" }));
  native.route("GET", "connect:gone", "/v1/info", () => {
    throw "timeout: no answer in 6 s";
  });
  return native;
}

const byId = (devices: Device[]) => Object.fromEntries(devices.map((d) => [d.id, d]));

describe("the direct route", () => {
  it("builds this computer first, then the account's computers with their probes and stream addresses", async () => {
    const native = directAccount();
    const { devices, problem } = await listDevices();
    expect(problem).toBeUndefined();
    expect(devices.map((d) => d.id)).toEqual(["acct.me", "acct.studio", "acct.box", "acct.gone"]);
    const d = byId(devices);
    expect(d["acct.me"]).toMatchObject({
      name: "Desk",
      ip: "local",
      route: "direct",
      connectId: "me",
      streamIp: null,
      os: "linux",
      osVersion: "Ubuntu 24.04",
      online: true,
      connection: "local",
      isThisMachine: true,
      daemon: "ok",
    });
    expect(d["acct.studio"]).toMatchObject({
      ip: "connect:studio",
      os: "macos",
      streamIp: "192.168.1.20",
      connection: "direct",
      daemon: "ok",
    });
    expect(d["acct.studio"].streamWhy).toBeUndefined();
    expect(streamTarget(d["acct.studio"])).toEqual({ ip: "192.168.1.20", connectId: "studio" });
    // 404 still means a daemon answers; a LAN address with a leading zero is no private address.
    expect(d["acct.box"]).toMatchObject({
      os: "windows",
      daemon: "ok",
      online: true,
      connection: "unknown",
      streamIp: null,
      streamWhy: "no_lan",
    });
    expect(d["acct.box"].info).toBeUndefined();
    expect(d["acct.gone"]).toMatchObject({ os: "linux", daemon: "unreachable", online: false, streamWhy: "no_lan" });
    // One re-read of the list after the probes; the box's host is not asked (no stream_control).
    expect(native.count("direct_devices")).toBe(2);
    expect(native.daemonCalls("/v1/stream/status").map((r) => r.ip)).toEqual(["connect:studio"]);
    expect(native.daemonCalls("/v1/info").every((r) => r.timeout_s === 6 && r.method === "GET")).toBe(true);
  });

  it("names this computer itself when the service does not", async () => {
    const native = scriptedNative();
    native.command("direct_devices", () => ({ available: true, devices: [] }));
    native.route("GET", "local", "/v1/info", () => resp({ status: 200, json: {} }));
    const { devices } = await listDevices();
    expect(devices).toHaveLength(1);
    expect(devices[0]).toMatchObject({ id: "this-computer", name: "This computer", ip: "local" });
    expect(devices[0].connectId).toBeUndefined();
  });

  it.each([
    [{ bind_mode: "direct", bind_address: "0.0.0.0" }, "host_not_direct"],
    [{ bind_mode: "any", bind_address: "192.168.1.20" }, "host_not_direct"],
    [null, "no_host"],
  ])("a stream host answering %j gives no address (%s)", async (status, why) => {
    const native = directAccount();
    native.route("GET", "connect:studio", "/v1/stream/status", () =>
      status ? resp({ status: 200, json: status }) : resp({ status: 500 }),
    );
    const studio = byId((await listDevices()).devices)["acct.studio"];
    expect([studio.streamIp, studio.streamWhy, studio.connection]).toEqual([null, why, "direct"]);
  });

  it("probes a daemon once per 30 s, a failed one again after 5 s, an HTTP error only after 30 s", async () => {
    const native = directAccount();
    native.route("GET", "connect:box", "/v1/info", () => resp({ status: 500 }));
    await listDevices();
    const asked = (ip: string) => native.daemonCalls("/v1/info").filter((r) => r.ip === ip).length;
    expect([asked("local"), asked("connect:box"), asked("connect:gone")]).toEqual([1, 1, 1]);

    vi.setSystemTime(T0 + 4_000);
    await listDevices();
    expect([asked("local"), asked("connect:box"), asked("connect:gone")]).toEqual([1, 1, 1]);
    expect(native.count("direct_devices")).toBe(3); // nothing due: no re-read

    vi.setSystemTime(T0 + 5_000);
    await listDevices();
    expect([asked("local"), asked("connect:box"), asked("connect:gone")]).toEqual([1, 1, 2]);

    vi.setSystemTime(T0 + 30_000);
    const { devices } = await listDevices();
    expect([asked("local"), asked("connect:box"), asked("connect:gone")]).toEqual([2, 2, 3]);
    expect(byId(devices)["acct.box"]).toMatchObject({ daemon: "unreachable", online: false });
  });

  it("keeps the last good info when later probes fail", async () => {
    const native = directAccount();
    await listDevices();
    native.route("GET", "connect:studio", "/v1/info", () => {
      throw "unreachable: gone";
    });
    vi.setSystemTime(T0 + 31_000);
    const studio = byId((await listDevices()).devices)["acct.studio"];
    expect(studio).toMatchObject({ daemon: "unreachable", online: false, osVersion: "macOS 15.1" });
  });

  // Whatever this computer's own failure ends says nothing of the other computer: what was last
  // learnt of it stands (or it is still being checked), it is asked again as after a failure, and
  // that answer counts.
  const SHORT_HERE = "io: this computer has too many open files to connect to zvd (Too many open files)";
  const after403 = { daemon: "forbidden" };
  const after500 = { streamIp: null, streamWhy: "no_host" };
  it.each([
    [
      "its daemon, after a good answer",
      "/v1/info",
      true,
      { daemon: "ok", online: true, osVersion: "macOS 15.1" },
      403,
      after403,
    ],
    ["its daemon, before any answer", "/v1/info", false, { daemon: "checking", online: true }, 403, after403],
    ["its stream host, after a good answer", "/v1/stream/status", true, { streamIp: "192.168.1.20" }, 500, after500],
    [
      "its stream host, before any answer",
      "/v1/stream/status",
      false,
      { streamIp: null, streamWhy: "checking" },
      500,
      after500,
    ],
  ])(
    "takes a probe of %s that this computer's own failure ended as no word of it",
    async (_, path, answered, seen, status, then) => {
      const native = directAccount();
      if (answered) await listDevices();
      native.route("GET", "connect:studio", path, () => {
        throw SHORT_HERE;
      });
      vi.setSystemTime(T0 + 31_000);
      expect(byId((await listDevices()).devices)["acct.studio"]).toMatchObject(seen);
      native.route("GET", "connect:studio", path, () => resp({ status }));
      vi.setSystemTime(T0 + 37_000);
      expect(byId((await listDevices()).devices)["acct.studio"]).toMatchObject(then);
    },
  );

  it("marks a computer that first appears in the re-read list as still being checked", async () => {
    const native = directAccount();
    let reads = 0;
    native.command("direct_devices", () => ({
      available: true,
      self_id: "me",
      devices: reads++ === 0 ? [] : [{ id: "new", name: "New", os: "linux", lan_address: "192.168.1.30" }],
    }));
    const fresh = byId((await listDevices()).devices)["acct.new"];
    expect(fresh).toMatchObject({ daemon: "checking", online: true, streamIp: null, streamWhy: "checking" });
    expect(computerAvailability(fresh, T0).note?.text).toBe("Checking ZV on this computer.");
  });
});

describe("the tailnet route", () => {
  function tailnet(connection = "relay") {
    const native = scriptedNative();
    native.command("direct_devices", () => ({ available: false, reason: "connect_off", detail: "not joined" }));
    let reads = 0;
    native.command("tailscale_status", () => ({
      devices: [
        {
          name: "desk",
          ip: "100.64.0.1",
          os: "linux",
          online: true,
          connection: "local",
          is_self: true,
          last_seen: null,
        },
        {
          name: "studio",
          ip: "100.64.0.2",
          os: "macos",
          online: true,
          connection: reads++ === 0 ? connection : "direct",
          is_self: false,
          last_seen: null,
        },
        {
          name: "nas",
          ip: "100.64.0.3",
          os: "linux",
          online: false,
          connection: "offline",
          is_self: false,
          last_seen: "2025-03-01T09:00:00Z",
        },
        { name: "noaddr", ip: null, os: "linux", online: true, connection: "direct", is_self: false, last_seen: null },
        {
          name: "never",
          ip: "100.64.0.4",
          os: "windows",
          online: false,
          connection: "offline",
          is_self: false,
          last_seen: "0001-01-01T00:00:00Z",
        },
      ],
    }));
    native.route("GET", "100.64.0.1", "/v1/info", () => info());
    native.route("GET", "100.64.0.2", "/v1/info", () => resp({ status: 403 }));
    return native;
  }

  it("falls back to Tailscale, probes online computers and re-reads once after a relayed probe", async () => {
    const native = tailnet();
    const pending = listDevices();
    await vi.advanceTimersByTimeAsync(450);
    const { devices, problem } = await pending;
    expect(problem).toBeUndefined();
    expect(devices.map((d) => d.id)).toEqual(["desk", "studio", "nas", "never"]);
    const d = byId(devices);
    expect(d.desk).toMatchObject({ ip: "100.64.0.1", isThisMachine: true, daemon: "ok", osVersion: "Ubuntu 24.04" });
    expect(d.desk.route).toBeUndefined();
    expect(d.studio).toMatchObject({ daemon: "forbidden", connection: "direct" });
    expect(d.nas).toMatchObject({
      online: false,
      daemon: "unreachable",
      connection: "unknown",
      lastSeen: "2025-03-01T09:00:00.000Z",
    });
    expect(native.count("tailscale_status")).toBe(2);
    expect(native.daemonCalls("/v1/info").map((r) => r.ip)).toEqual(["100.64.0.1", "100.64.0.2"]);
    expect(streamTarget(d.studio)).toEqual({ ip: "100.64.0.2" });
    expect(computerAvailability(d.nas, T0).sub).toBe("Last seen 3 hours ago");
    // Tailscale's "never seen" time reads as not seen, not as two thousand years.
    expect(d.never.lastSeen).toBeNull();
    expect(computerAvailability(d.never, T0).sub).toBe("Not seen recently");
  });

  it("does not re-read when every probed peer is direct", async () => {
    const native = tailnet("direct");
    await listDevices();
    expect(native.count("tailscale_status")).toBe(1);
  });

  it("reports the connect service's problem when both routes fail", async () => {
    const native = scriptedNative();
    native.command("tailscale_status", () => {
      throw "tailscale_missing: tailscale is not installed";
    });
    for (const [answer, kind, message] of [
      [{ available: false, reason: "zvd_down", detail: "zvd is not running" }, "direct_down", "zvd is not running"],
      [{ available: false, reason: "connect_off", detail: "" }, "direct_off", "ZV could not read your account."],
      [{ available: false, reason: "weird" }, "error", "ZV could not read your account."],
    ] as const) {
      native.command("direct_devices", () => answer);
      expect(await listDevices()).toEqual({ devices: [], problem: { kind, message } });
    }
    native.command("direct_devices", () => {
      throw "unreachable: the connect service did not answer";
    });
    expect((await listDevices()).problem).toEqual({ kind: "error", message: "the connect service did not answer" });
  });
});

describe("list sharing and resolution", () => {
  it("gives concurrent callers the same build and reuses a recent list", async () => {
    const native = directAccount();
    const [a, b] = await Promise.all([listDevices(), listDevices()]);
    expect(a).toBe(b);
    expect(native.count("direct_devices")).toBe(2);
    await cachedDevices();
    expect(native.count("direct_devices")).toBe(2);
    vi.setSystemTime(T0 + 20_000);
    await cachedDevices();
    expect(native.count("direct_devices")).toBeGreaterThan(2);
  });

  it("resolves ids and refuses unknown and offline computers", async () => {
    directAccount();
    expect((await resolveDevice("acct.studio")).ip).toBe("connect:studio");
    await expect(resolveDevice("acct.nope")).rejects.toMatchObject({
      status: 0,
      code: "no_device",
      message: "No machine named acct.nope.",
      device: "acct.nope",
    });
    await expect(resolveDevice("acct.gone")).rejects.toMatchObject({
      code: "unreachable",
      message: "Gone is offline.",
      kind: "unreachable",
    });
  });
});

describe("MAC cache", () => {
  it("stores LAN entries with a MAC and keeps them for a computer that went offline", async () => {
    const native = directAccount();
    await listDevices();
    expect(readMacs()).toEqual({
      "acct.me": [{ ip: "192.168.1.10", mac: "aa:aa:aa:aa:aa:01" }],
      "acct.studio": [{ ip: "192.168.1.20", mac: "aa:aa:aa:aa:aa:02" }],
    });
    resetDeviceModel(); // a new page load: only the stored cache remains
    native.route("GET", "connect:studio", "/v1/info", () => {
      throw "unreachable: asleep";
    });
    const studio = byId((await listDevices()).devices)["acct.studio"];
    expect(studio.online).toBe(false);
    expect(studio.macs).toEqual([{ ip: "192.168.1.20", mac: "aa:aa:aa:aa:aa:02" }]);
  });

  it("writes the cache only when a list build changes it", async () => {
    const native = directAccount();
    await listDevices();
    const writes = vi.spyOn(localStorage, "setItem");
    vi.setSystemTime(Date.now() + 60_000); // every computer is due for a probe again
    await listDevices();
    expect(writes).not.toHaveBeenCalled();
    native.route("GET", "connect:studio", "/v1/info", () =>
      resp({ status: 200, json: { lan: [{ ip: "192.168.1.21", mac: "aa:aa:aa:aa:aa:02" }] } }),
    );
    vi.setSystemTime(Date.now() + 60_000);
    await listDevices();
    expect(writes).toHaveBeenCalledTimes(1);
    expect(readMacs()["acct.studio"]).toEqual([{ ip: "192.168.1.21", mac: "aa:aa:aa:aa:aa:02" }]);
    writes.mockRestore();
  });

  it("reads a damaged cache as empty", () => {
    localStorage.setItem("zvstream.macs", "{not json");
    expect(readMacs()).toEqual({});
    localStorage.setItem("zvstream.macs", JSON.stringify({ a: [{ ip: "1.2.3.4", mac: "" }, "x"], b: 3 }));
    expect(readMacs()).toEqual({});
  });
});

describe("rules and descriptions", () => {
  it.each([
    ["10.0.0.1", true],
    ["172.16.0.1", true],
    ["172.31.255.255", true],
    ["192.168.1.20", true],
    ["172.32.0.1", false],
    ["172.15.0.1", false],
    ["10.0.0.01", false],
    ["10.0.0.256", false],
    ["10.0.0", false],
    ["10.0.0.1.5", false],
    ["100.64.0.1", false],
    ["8.8.8.8", false],
    [" 10.0.0.1", false],
    [17, false],
  ])("isPrivateIPv4(%j) is %s", (value, expected) => {
    expect(isPrivateIPv4(value)).toBe(expected);
  });

  it("takes a stream address only from a host bound directly to that LAN address", () => {
    expect(streamAddress("192.168.1.20", { bind_mode: "direct", bind_address: "192.168.1.20" })).toEqual({
      ip: "192.168.1.20",
    });
    expect(streamAddress("172.32.0.1", { bind_mode: "direct", bind_address: "172.32.0.1" })).toEqual({
      ip: null,
      why: "no_lan",
    });
  });

  it.each([
    [44, "just now"],
    [90, "2 minutes ago"],
    [60, "1 minute ago"],
    [3590, "60 minutes ago"],
    [3600, "1 hour ago"],
    [7200, "2 hours ago"],
    [86400 * 3, "3 days ago"],
    [-500, "just now"],
  ])("timeAgo of %d s is %s", (seconds, text) => {
    expect(timeAgo(T0 - seconds * 1000, T0)).toBe(text);
  });

  it("reads daemon times as seconds or milliseconds and refuses unusable ones", () => {
    expect(timeAgo((T0 - 7200_000) / 1000, T0)).toBe("2 hours ago");
    expect(timeAgo(new Date(T0 - 7200_000).toISOString(), T0)).toBe("2 hours ago");
    for (const bad of [0, null, undefined, "", "yesterday", NaN, "0001-01-01T00:00:00Z"])
      expect(timeAgo(bad, T0)).toBeNull();
  });

  const rec = deviceRecord;

  it.each([
    [{ name: "build-mini", os: "linux" }, "mini"],
    [{ name: "NUC", os: "windows" }, "mini"],
    [{ name: "minimal", os: "windows" }, "desktop"],
    [{ name: "studio", os: "macos", isThisMachine: true }, "laptop"],
    [{ name: "studio", os: "macos" }, "desktop"],
    [{ name: "thinkpad", os: "linux", info: { battery: true } }, "laptop"],
    [{ name: "Ann's MacBook", os: "macos" }, "laptop"],
    [{ name: "rack", os: "linux" }, "server"],
  ] as const)("machineKind of %j is %s", (over, kind) => {
    expect(machineKind(rec(over as Partial<Device>))).toBe(kind);
  });

  it("labels the OS by its version unless that is only the OS name", () => {
    expect(osLabel(rec({ os: "macos", osVersion: "macOS" }))).toBe("macOS");
    expect(osLabel(rec({ os: "macos", osVersion: "macOS 15.1" }))).toBe("macOS 15.1");
    expect(osLabel(rec({ os: "windows", osVersion: "" }))).toBe("Windows");
  });

  it.each([
    // over, state, note, stream reason, files, clipboard
    [
      { connection: "relay" },
      "relay",
      "Connected through the ZV relay. Streaming and Files need a direct connection.",
      "Streaming needs a direct connection. Video never goes through our servers.",
      "Files need a direct connection.",
      null,
    ],
    [
      { daemon: "forbidden" },
      "problem",
      "This computer does not trust this device. ZV only talks to computers signed in as the same owner.",
      "This computer does not trust this device.",
      "This computer does not trust this device.",
      "This computer does not trust this device.",
    ],
    [
      { daemon: "unreachable" },
      "problem",
      "ZV is not answering on this computer. Open ZV there, then it appears here by itself.",
      "ZV is not answering on this computer.",
      "ZV is not answering on this computer.",
      "ZV is not answering on this computer.",
    ],
    [
      { info: { kill_switch: true } },
      "online",
      "This computer is locked, so it refuses new requests. Unlock it there.",
      null,
      null,
      null,
    ],
    [{}, "online", undefined, null, null, null],
    [
      { route: "direct", connectId: "x", streamIp: null, streamWhy: "no_host" },
      "online",
      undefined,
      "The screen sharing on this computer did not answer. Make sure it is installed and running there.",
      null,
      null,
    ],
    [{ online: false }, "offline", undefined, null, "This computer is offline.", "This computer is offline."],
  ] as const)("availability of %j", (over, state, note, reason, files, clipboard) => {
    const view = computerAvailability(rec(over as Partial<Device>), T0);
    expect(view.state).toBe(state);
    expect(view.note?.text).toBe(note);
    expect(view.stream.reason).toBe(reason);
    expect(view.stream.show).toBe(state !== "offline");
    expect([view.files, view.clipboard]).toEqual([files, clipboard]);
  });

  it("offers everything but streaming on this computer", () => {
    const view = computerAvailability(rec({ isThisMachine: true, daemon: "unreachable" }), T0);
    expect(view).toMatchObject({
      state: "this",
      sub: "This computer",
      note: null,
      stream: { show: false },
      files: null,
      clipboard: null,
    });
  });
});
