// A scripted native side for the device model and the facade: answers per command, and per
// daemon target and path for daemon_call. A handler returns the value, or throws the error text.
import { afterEach, beforeEach, vi } from "vitest";
import { resetDeviceModel, type Device } from "../model/devices";
import { daemonFacade, resetFacade, type DaemonFacade } from "../model/facade";
import { setActiveFacade } from "../model/store";
import { errReply, fakeNative, okReply, removeNative, type Call } from "./native";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Resp {
  status: number;
  json?: unknown;
  text?: string | null;
  headers?: Record<string, string>;
  b64?: string | null;
}

/** A DaemonResp as daemon_call answers it. */
export const resp = ({ status, json = null, text = null, headers = {}, b64 = null }: Resp) => ({
  status,
  headers,
  json,
  text,
  b64,
  ms: 3,
});

/** The screens' facade with these members in place of the real ones. */
export function withFacade(over: Partial<DaemonFacade>): void {
  setActiveFacade({ ...daemonFacade, ...over });
}

export function scriptedNative() {
  const commands = new Map<string, Handler>();
  const routes = new Map<string, Handler>();
  // A handler may answer with a promise, so a test can hold a command open.
  const native = fakeNative(async (call: Call) => {
    try {
      if (call.cmd === "daemon_call") {
        const req = call.args.req as { ip: string; method: string; path: string };
        const handler = routes.get(`${req.method} ${req.ip} ${req.path}`) ?? routes.get(`${req.method} ${req.ip} *`);
        if (!handler) return errReply(`unreachable: nothing at ${req.ip} ${req.path}`);
        return okReply(await handler(call.args.req as Record<string, unknown>));
      }
      const handler = commands.get(call.cmd);
      if (!handler) return errReply("unsupported: not available in this build yet");
      const value = await handler(call.args);
      return okReply(value === undefined ? null : value);
    } catch (e) {
      return errReply(String(e));
    }
  });
  return {
    ...native,
    command(cmd: string, handler: Handler) {
      commands.set(cmd, handler);
    },
    /** `route("GET", "local", "/v1/info", ...)`; path "*" matches any path of that target. */
    route(method: string, ip: string, path: string, handler: Handler) {
      routes.set(`${method} ${ip} ${path}`, handler);
    },
    daemonCalls(path?: string) {
      return native.calls
        .filter((c) => c.cmd === "daemon_call")
        .map((c) => c.args.req as { ip: string; method: string; path: string; body?: unknown; timeout_s?: number })
        .filter((r) => path === undefined || r.path === path);
    },
    count(cmd: string) {
      return native.calls.filter((c) => c.cmd === cmd).length;
    },
  };
}

/** The connect service's answer for an account whose own computer is "me" ("Desk"). */
export const accountOf = (devices: { id: string; name: string; os: string; lan_address: string | null }[]) => () => ({
  available: true,
  self_id: "me",
  self_name: "Desk",
  devices,
});

/** A device record of an online computer on the tailnet route, changed by `over`. */
export const deviceRecord = (over: Partial<Device>): Device => ({
  id: "x",
  name: "box",
  ip: "100.64.0.9",
  os: "linux",
  osVersion: "",
  online: true,
  connection: "direct",
  isThisMachine: false,
  lastSeen: null,
  daemon: "ok",
  macs: [],
  ...over,
});

/** "Studio", a Mac reached directly through the connect service, changed by `over`. */
export const studioRecord = (over: Partial<Device>): Device =>
  deviceRecord({
    id: "acct.x",
    name: "Studio",
    ip: "connect:x",
    route: "direct",
    connectId: "x",
    streamIp: "192.168.1.20",
    os: "macos",
    ...over,
  });

/** "Studio", reached directly through the connect service as "acct.studio", changed by `over`. */
export const connectStudio = (over: Partial<Device> = {}): Device =>
  deviceRecord({
    id: "acct.studio",
    name: "Studio",
    ip: "connect:studio",
    route: "direct",
    connectId: "studio",
    ...over,
  });

/** "Studio" as the pairing tests see it: its stream host able to pair. */
export const pairableStudio = connectStudio({ streamIp: "192.168.1.20", info: { capabilities: ["stream_pairing"] } });

/** The time at which every model test starts. */
export const T0 = Date.parse("2025-03-01T12:00:00Z");

/** Starts each test of the file at T0 with no device list, no hosting back-off and empty storage. */
export function withFreshModel(): void {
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
}

/** An account on the direct route: this computer, Studio and Box answer their probes; Old's daemon lacks /v1/info. */
export function sampleAccount() {
  const native = scriptedNative();
  native.command(
    "direct_devices",
    accountOf([
      { id: "studio", name: "Studio", os: "macos", lan_address: "192.168.1.20" },
      { id: "box", name: "Box", os: "windows", lan_address: null },
      { id: "old", name: "Old", os: "linux", lan_address: null },
    ]),
  );
  for (const ip of ["local", "connect:studio", "connect:box"])
    native.route("GET", ip, "/v1/info", () => resp({ status: 200, json: {} }));
  native.route("GET", "connect:old", "/v1/info", () => resp({ status: 501 }));
  return native;
}
