// The front end's one picture of the user's computers: built from the connect service's device list
// (the direct route) or, when that is not available, from Tailscale's status (the tailnet route),
// and enriched by probes of each computer's daemon and stream host. Everything here runs on the
// page's one thread; the module state lives for the page.
import { command } from "../ipc/commands";
import { gatherCalls } from "../ipc/core";
import { asArray, isMissingRoute, isObject, statusOf, stringOrEmpty, thrownText, timeMs } from "../base/coerce";
import { loadPref, savePref } from "../platform/storage";
import { currentOs, type OsKey } from "../platform/os";
import { LIST_PROBLEM_HERE_TEXT } from "../copy/computers";
import { ApiError, errorView, toApiError } from "./errors";

export interface LanEntry {
  ip: string;
  mac: string;
  [member: string]: unknown;
}

export interface DisplayInfo {
  name?: string;
  w?: number;
  h?: number;
  refresh_hz?: number;
  primary?: boolean;
}

/** The daemon's GET /v1/info answer; only these members are read. */
export interface DeviceInfo {
  os?: string;
  arch?: string;
  battery?: unknown;
  kill_switch?: unknown;
  capabilities?: unknown;
  lan?: unknown;
  displays?: unknown;
  awake?: { enabled?: unknown };
  [member: string]: unknown;
}

export type ProbeState = "ok" | "forbidden" | "unreachable";
export type DaemonState = ProbeState | "checking";
export type Connection = "local" | "direct" | "peer-relay" | "relay" | "unknown";
export type StreamWhy = "checking" | "no_lan" | "no_host" | "host_not_direct";

export interface Device {
  id: string;
  name: string;
  ip: string;
  route?: "direct";
  connectId?: string;
  streamIp?: string | null;
  streamWhy?: StreamWhy;
  os: OsKey;
  osVersion: string;
  online: boolean;
  connection: Connection;
  isThisMachine: boolean;
  /** ISO time; null when never seen or the time was unusable. */
  lastSeen: string | null;
  daemon: DaemonState;
  info?: DeviceInfo;
  macs: LanEntry[];
}

export type ProblemKind = "direct_down" | "direct_off" | "error" | "tailscale_missing" | "tailscale_stopped";

export interface DeviceProblem {
  kind: ProblemKind;
  message: string;
}

export interface DeviceList {
  devices: Device[];
  problem?: DeviceProblem;
}

interface ConnectDevice {
  id: string;
  name: string;
  os: string;
  lan_address: string | null;
}

interface DirectAnswer {
  available: boolean;
  reason: string;
  detail: string;
  self_id: string;
  self_name: string;
  devices: ConnectDevice[];
}

interface TailnetDevice {
  name: string;
  ip: string;
  os: OsKey;
  online: boolean;
  connection: Connection;
  is_self: boolean;
  last_seen: string | null;
}

export const INFO_TIMEOUT_S = 6;
export const PROBE_PERIOD_MS = 30_000;
/** A failed call is recorded this far in the past, so it is due again 5 s later. */
const RETRY_BACKDATE_MS = 25_000;
export const STREAM_STATUS_TIMEOUT_S = 5;
export const TAILSCALE_REREAD_MS = 450;
export const LIST_REUSE_MS = 20_000;

interface Probe {
  at: number;
  state: ProbeState;
  info?: DeviceInfo;
}

interface StreamStatusEntry {
  at: number;
  lan: string;
  status: Record<string, unknown> | null;
}

const probes = new Map<string, Probe>();
const streamStatuses = new Map<string, StreamStatusEntry>();
let remembered: { devices: Device[]; at: number } | null = null;
let building: Promise<DeviceList> | null = null;

/** @internal Forgets everything, for tests. */
export function resetDeviceModel(): void {
  probes.clear();
  streamStatuses.clear();
  remembered = null;
  building = null;
}

// ---- small rules -------------------------------------------------------------------------------

export function isPrivateIPv4(value: unknown): boolean {
  if (typeof value !== "string") return false;
  const parts = value.split(".");
  if (parts.length !== 4) return false;
  const nums: number[] = [];
  for (const part of parts) {
    if (!/^[0-9]{1,3}$/.test(part) || String(Number(part)) !== part || Number(part) > 255) return false;
    nums.push(Number(part));
  }
  const [a, b] = nums;
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

export function guessOs(value: string): OsKey {
  const lower = value.toLowerCase();
  if (lower.includes("mac") || lower.includes("darwin")) return "macos";
  if (lower.includes("win")) return "windows";
  return "linux";
}

/** "just now", "2 minutes ago"...; null when the time is unusable. */
export function timeAgo(time: unknown, now: number = Date.now()): string | null {
  const at = timeMs(time);
  if (at === null) return null;
  const s = Math.max(0, (now - at) / 1000);
  if (s < 45) return "just now";
  const [n, unit] =
    s < 3600
      ? [Math.max(1, Math.round(s / 60)), "minute"]
      : s < 86400
        ? [Math.round(s / 3600), "hour"]
        : [Math.round(s / 86400), "day"];
  return `${n} ${unit}${n === 1 ? "" : "s"} ago`;
}

const OS_NAMES: Record<OsKey, string> = { macos: "macOS", windows: "Windows", linux: "Linux" };

export function osLabel(device: Pick<Device, "os" | "osVersion">): string {
  const name = OS_NAMES[device.os];
  return device.osVersion !== "" && device.osVersion.toLowerCase() !== name.toLowerCase() ? device.osVersion : name;
}

export type MachineKind = "laptop" | "mini" | "server" | "desktop";

export function machineKind(device: Pick<Device, "name" | "info" | "os" | "isThisMachine">): MachineKind {
  const name = device.name.toLowerCase();
  if (device.info?.battery || /book|laptop|notebook/.test(name)) return "laptop";
  if (/(^|[^a-z0-9])(mini|nuc)([^a-z0-9]|$)/.test(name)) return "mini";
  if (device.os === "linux") return "server";
  if (device.os === "macos" && device.isThisMachine) return "laptop";
  return "desktop";
}

export function onlineSummary(devices: Device[]): string {
  return `${devices.filter((d) => d.online).length} of ${devices.length} online`;
}

export function hasCapability(device: Pick<Device, "info">, capability: string): boolean {
  const caps = device.info?.capabilities;
  return asArray(caps).includes(capability);
}

/** The LAN entries of an info answer that carry a MAC address. */
export function lanEntries(info: DeviceInfo | undefined): LanEntry[] {
  return asArray(info?.lan).filter(
    (e): e is LanEntry => isObject(e) && typeof e.ip === "string" && typeof e.mac === "string",
  );
}

// ---- MAC cache ---------------------------------------------------------------------------------

export function readMacs(): Record<string, LanEntry[]> {
  const raw = loadPref("macs");
  if (raw === null) return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!isObject(parsed)) return {};
    const out: Record<string, LanEntry[]> = {};
    for (const [id, list] of Object.entries(parsed)) {
      const entries = lanEntries({ lan: list }).filter((e) => e.mac !== "");
      if (entries.length > 0) out[id] = entries;
    }
    return out;
  } catch {
    return {};
  }
}

export function writeMacs(map: Record<string, LanEntry[]>): void {
  // Every list build writes the cache back; what is unchanged stays unwritten, as a write goes to
  // the engine's storage process even when it changes nothing.
  const text = JSON.stringify(map);
  if (loadPref("macs") !== text) savePref("macs", text);
}

function cacheMacs(cache: Record<string, LanEntry[]>, id: string, info: DeviceInfo | undefined): void {
  const withMac = lanEntries(info).filter((e) => e.mac !== "");
  if (withMac.length > 0) cache[id] = withMac;
}

// ---- probes ------------------------------------------------------------------------------------

export interface ProbeTarget {
  id: string;
  ip: string;
}

function due(id: string, now: number): boolean {
  const probe = probes.get(id);
  return probe === undefined || now - probe.at >= PROBE_PERIOD_MS;
}

export async function probeInfo(target: ProbeTarget): Promise<void> {
  const previous = probes.get(target.id);
  try {
    const resp = await command("daemon_call", {
      req: { ip: target.ip, method: "GET", path: "/v1/info", timeout_s: INFO_TIMEOUT_S },
    });
    const status = statusOf(resp) ?? -1;
    let state: ProbeState = "unreachable";
    let info = previous?.info;
    if (status === 200 && isObject(resp.json)) {
      state = "ok";
      info = resp.json as DeviceInfo;
    } else if (status === 403) state = "forbidden";
    else if (isMissingRoute(status)) state = "ok";
    probes.set(target.id, { at: Date.now(), state, info });
  } catch (e) {
    // A failure of this computer's own (no descriptor to spare, no turn in time) says nothing of
    // that computer or its ZV: what was learnt of it last stands, and it is asked again soon.
    const own = toApiError(e).ownFailure;
    if (own && previous === undefined) return;
    const state = own && previous ? previous.state : "unreachable";
    probes.set(target.id, { at: Date.now() - RETRY_BACKDATE_MS, state, info: previous?.info });
  }
}

async function probeStreamStatus(target: ProbeTarget & { connectId: string }, lan: string): Promise<void> {
  const entry = streamStatuses.get(target.id);
  if (entry && entry.lan === lan && Date.now() - entry.at < PROBE_PERIOD_MS) return;
  try {
    const resp = await command("daemon_call", {
      req: {
        ip: `connect:${target.connectId}`,
        method: "GET",
        path: "/v1/stream/status",
        timeout_s: STREAM_STATUS_TIMEOUT_S,
      },
    });
    const status = statusOf(resp) === 200 && isObject(resp.json) ? resp.json : null;
    streamStatuses.set(target.id, { at: Date.now(), lan, status });
  } catch (e) {
    // As for the daemon's probe: this computer's own failure says nothing of that computer's host.
    const known = entry && entry.lan === lan ? entry : undefined;
    if (toApiError(e).ownFailure) {
      if (known) streamStatuses.set(target.id, { ...known, at: Date.now() - RETRY_BACKDATE_MS });
      return;
    }
    streamStatuses.set(target.id, { at: Date.now() - RETRY_BACKDATE_MS, lan, status: null });
  }
}

export function streamAddress(
  lan: unknown,
  status: Record<string, unknown> | null,
): { ip: string | null; why?: Exclude<StreamWhy, "checking"> } {
  if (!isPrivateIPv4(lan)) return { ip: null, why: "no_lan" };
  if (status === null) return { ip: null, why: "no_host" };
  if (status.bind_mode === "direct" && status.bind_address === lan) return { ip: lan as string };
  return { ip: null, why: "host_not_direct" };
}

// ---- the direct route --------------------------------------------------------------------------

function readDirect(value: unknown): DirectAnswer {
  const a = isObject(value) ? value : {};
  const devices = asArray(a.devices)
    .filter(isObject)
    .map((d) => ({
      id: stringOrEmpty(d.id),
      name: stringOrEmpty(d.name),
      os: stringOrEmpty(d.os),
      lan_address: typeof d.lan_address === "string" ? d.lan_address : null,
    }))
    .filter((d) => d.id !== "");
  return {
    available: a.available === true,
    reason: stringOrEmpty(a.reason),
    detail: stringOrEmpty(a.detail),
    self_id: stringOrEmpty(a.self_id),
    self_name: stringOrEmpty(a.self_name),
    devices,
  };
}

async function readDirectDevices(): Promise<DirectAnswer> {
  try {
    return readDirect(await command("direct_devices"));
  } catch (e) {
    return {
      available: false,
      reason: "error",
      detail: toApiError(e).message,
      self_id: "",
      self_name: "",
      devices: [],
    };
  }
}

export function directProblem(answer: Pick<DirectAnswer, "reason" | "detail">): DeviceProblem {
  const kind = answer.reason === "zvd_down" ? "direct_down" : answer.reason === "connect_off" ? "direct_off" : "error";
  return { kind, message: answer.detail !== "" ? answer.detail : "ZV could not read your account." };
}

/**
 * The failure of this computer's own behind a list problem (no descriptor to spare, no turn in
 * time, an answer it did not read), or null: the connect gate reports one as "zvd_down" though
 * nothing was learnt of ZV on this computer, which a failure to reach it says instead. The gate's
 * failure ("<kind>: <message>") follows the sentence that opens the problem's message.
 */
function failureHere(problem: DeviceProblem): ApiError | null {
  if (problem.kind !== "direct_down") return null;
  const sentence = problem.message.indexOf(". ");
  const error = toApiError(sentence < 0 ? problem.message : problem.message.slice(sentence + 2));
  return error.ownFailure ? error : null;
}

/**
 * What every screen says of a list problem that a failure of this computer's own stands behind:
 * that failure's title, and that the list comes back by itself (ZV on this computer may well run,
 * so nothing asks to open it); null for any other problem, which each screen words as its own.
 */
export function problemHere(problem: DeviceProblem): { title: string; text: string } | null {
  const here = failureHere(problem);
  return here ? { title: errorView(here).title, text: LIST_PROBLEM_HERE_TEXT } : null;
}

const selfId = (a: DirectAnswer) => (a.self_id !== "" ? `acct.${a.self_id}` : "this-computer");
const others = (a: DirectAnswer) => a.devices.filter((d) => d.id !== a.self_id);

function probeOf(id: string): { daemon: DaemonState; info?: DeviceInfo } {
  const probe = probes.get(id);
  return probe ? { daemon: probe.state, info: probe.info } : { daemon: "checking" };
}

function buildDirectList(a: DirectAnswer): Device[] {
  const self = probeOf(selfId(a));
  const list: Device[] = [
    {
      id: selfId(a),
      name: a.self_name !== "" ? a.self_name : "This computer",
      ip: "local",
      route: "direct",
      ...(a.self_id !== "" ? { connectId: a.self_id } : {}),
      streamIp: null,
      os: currentOs(),
      osVersion: stringOrEmpty(self.info?.os),
      online: true,
      connection: "local",
      isThisMachine: true,
      lastSeen: null,
      daemon: self.daemon,
      ...(self.info ? { info: self.info } : {}),
      macs: [],
    },
  ];
  for (const d of others(a)) {
    const id = `acct.${d.id}`;
    const probe = probeOf(id);
    const online = probe.daemon !== "unreachable";
    let streamIp: string | null = null;
    let streamWhy: StreamWhy | undefined;
    if (online) {
      const entry = streamStatuses.get(id);
      const known = entry !== undefined && entry.lan === d.lan_address;
      const address = streamAddress(d.lan_address, known ? entry.status : null);
      streamIp = address.ip;
      // Its host not asked yet at this address (or asked only to fail here): nothing is known of it.
      streamWhy = address.why === "no_host" && !known ? "checking" : address.why;
    } else streamWhy = "no_lan";
    if (probe.daemon === "checking" && streamIp === null) streamWhy = "checking";
    list.push({
      id,
      name: d.name,
      ip: `connect:${d.id}`,
      route: "direct",
      connectId: d.id,
      streamIp,
      ...(streamIp === null && streamWhy ? { streamWhy } : {}),
      os: guessOs(d.os),
      osVersion: stringOrEmpty(probe.info?.os),
      online,
      connection: online && isPrivateIPv4(d.lan_address) ? "direct" : "unknown",
      isThisMachine: false,
      lastSeen: null,
      daemon: probe.daemon,
      ...(probe.info ? { info: probe.info } : {}),
      macs: [],
    });
  }
  return list;
}

function applyMacCache(list: Device[]): void {
  const cache = readMacs();
  for (const d of list) cacheMacs(cache, d.id, d.info);
  for (const d of list) d.macs = cache[d.id] ?? [];
  writeMacs(cache);
}

async function refreshDirectList(first: DirectAnswer): Promise<DeviceList> {
  let a = first;
  const targets: ProbeTarget[] = [
    { id: selfId(a), ip: "local" },
    ...others(a).map((d) => ({ id: `acct.${d.id}`, ip: `connect:${d.id}` })),
  ];
  const now = Date.now();
  const dueTargets = targets.filter((t) => due(t.id, now));
  gatherCalls();
  await Promise.all(dueTargets.map(probeInfo));
  if (dueTargets.length > 0) {
    const again = await readDirectDevices();
    if (again.available) a = again;
  }
  gatherCalls();
  await Promise.all(
    others(a)
      .filter((d) => {
        const probe = probes.get(`acct.${d.id}`);
        return isPrivateIPv4(d.lan_address) && probe?.state === "ok" && hasCapability(probe, "stream_control");
      })
      .map((d) =>
        probeStreamStatus({ id: `acct.${d.id}`, ip: `connect:${d.id}`, connectId: d.id }, d.lan_address as string),
      ),
  );
  const list = buildDirectList(a);
  applyMacCache(list);
  remembered = { devices: list, at: Date.now() };
  return { devices: list };
}

// ---- the tailnet route -------------------------------------------------------------------------

const CONNECTIONS: Connection[] = ["direct", "peer-relay", "relay", "unknown"];

function readTailnet(value: unknown): TailnetDevice[] {
  const a = isObject(value) ? value : {};
  return asArray(a.devices)
    .filter(isObject)
    .map((d) => ({
      name: stringOrEmpty(d.name),
      ip: stringOrEmpty(d.ip),
      os: d.os === "macos" || d.os === "windows" || d.os === "linux" ? d.os : guessOs(stringOrEmpty(d.os)),
      online: d.online === true,
      connection: CONNECTIONS.includes(d.connection as Connection) ? (d.connection as Connection) : "unknown",
      is_self: d.is_self === true,
      last_seen: timeMs(d.last_seen) === null ? null : new Date(timeMs(d.last_seen) as number).toISOString(),
    }));
}

export function tailscaleProblem(error: unknown): DeviceProblem {
  const raw = thrownText(error);
  const match = /^(tailscale_missing|tailscale_stopped|tailscale_timeout|tailscale_error): ([\s\S]*)$/.exec(raw);
  if (!match) return { kind: "error", message: raw };
  const kind = match[1] === "tailscale_missing" || match[1] === "tailscale_stopped" ? match[1] : "error";
  return { kind, message: match[2] };
}

function tailnetDevices(answer: TailnetDevice[]): Device[] {
  const cache = readMacs();
  const list: Device[] = answer
    .filter((d) => d.ip !== "")
    .map((d) => {
      const probe = probeOf(d.name);
      cacheMacs(cache, d.name, probe.info);
      return {
        id: d.name,
        name: d.name,
        ip: d.ip,
        os: d.os,
        osVersion: stringOrEmpty(probe.info?.os),
        online: d.online,
        connection: d.connection,
        isThisMachine: d.is_self,
        lastSeen: d.last_seen,
        daemon: d.online ? probe.daemon : "unreachable",
        ...(probe.info ? { info: probe.info } : {}),
        macs: [],
      };
    });
  for (const d of list) d.macs = cache[d.id] ?? [];
  writeMacs(cache);
  return list;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function refreshTailnetList(): Promise<DeviceList> {
  let answer: TailnetDevice[];
  try {
    answer = readTailnet(await command("tailscale_status"));
  } catch (e) {
    return { devices: [], problem: tailscaleProblem(e) };
  }
  const now = Date.now();
  const dueRecords = tailnetDevices(answer).filter((d) => d.online && due(d.id, now));
  gatherCalls();
  await Promise.all(dueRecords.map((d) => probeInfo({ id: d.id, ip: d.ip })));
  if (dueRecords.some((d) => !d.isThisMachine && (d.connection === "relay" || d.connection === "unknown"))) {
    await pause(TAILSCALE_REREAD_MS);
    try {
      answer = readTailnet(await command("tailscale_status"));
    } catch {
      // The first answer stays.
    }
  }
  const list = tailnetDevices(answer);
  remembered = { devices: list, at: Date.now() };
  return { devices: list };
}

// ---- the list ----------------------------------------------------------------------------------

async function buildDeviceList(): Promise<DeviceList> {
  const direct = await readDirectDevices();
  if (direct.available) return refreshDirectList(direct);
  const tailnet = await refreshTailnetList();
  if (tailnet.problem) return { devices: [], problem: directProblem(direct) };
  return tailnet;
}

/** Builds the list; concurrent callers share the one build in flight. Never fails. */
export function listDevices(): Promise<DeviceList> {
  if (!building) {
    building = buildDeviceList()
      .catch((e): DeviceList => ({ devices: [], problem: { kind: "error", message: toApiError(e).message } }))
      .finally(() => {
        building = null;
      });
  }
  return building;
}

export async function cachedDevices(maxAgeMs: number = LIST_REUSE_MS): Promise<Device[]> {
  if (remembered && remembered.devices.length > 0 && Date.now() - remembered.at < maxAgeMs) return remembered.devices;
  return (await listDevices()).devices;
}

/** The last list built, whatever its age (empty before the first). */
export function rememberedDevices(): Device[] {
  return remembered?.devices ?? [];
}

export async function resolveDevice(id: string): Promise<Device> {
  let device = rememberedDevices().find((d) => d.id === id);
  if (!device) device = (await cachedDevices(0)).find((d) => d.id === id);
  if (!device) throw new ApiError(0, "no_device", `No machine named ${id}.`, id);
  if (!device.online) throw new ApiError(0, "unreachable", `${device.name} is offline.`, id);
  return device;
}

// ---- what the screens may offer ----------------------------------------------------------------

export type AvailabilityState = "this" | "offline" | "problem" | "relay" | "online";
export type NoteTone = "warn" | "neutral";
export type NoteIcon = "alert" | "lock" | "cloud" | "wait";

export interface Availability {
  state: AvailabilityState;
  online: boolean;
  sub: string;
  note: { text: string; tone: NoteTone; icon: NoteIcon } | null;
  stream: { show: boolean; reason: string | null };
  files: string | null;
  clipboard: string | null;
}

const NOT_ANSWERING = "ZV is not answering on this computer.";
const NOT_TRUSTED = "This computer does not trust this device.";
export const OFFLINE_TEXT = "This computer is offline.";

export function streamWhyText(device: Device): string | null {
  if (device.route !== "direct" || device.streamIp) return null;
  switch (device.streamWhy) {
    case "host_not_direct":
      return "The screen sharing on this computer is not set up for your home network yet. Update ZV there.";
    case "no_host":
      return "The screen sharing on this computer did not answer. Make sure it is installed and running there.";
    case "checking":
      return "Checking the connection to this computer.";
    default:
      return "ZV has not found this computer on your home network yet. Make sure it is on and on the same network.";
  }
}

export function streamBlockReason(device: Device): string | null {
  if (!device.online) return OFFLINE_TEXT;
  if (device.isThisMachine) return "You cannot stream the computer you are using.";
  if (device.connection === "relay")
    return "Streaming needs a direct connection. Video never goes through our servers.";
  if (device.daemon === "unreachable") return NOT_ANSWERING;
  if (device.daemon === "forbidden") return NOT_TRUSTED;
  return streamWhyText(device);
}

export function streamTarget(device: Device): { ip: string; connectId?: string } | null {
  if (device.route === "direct")
    return device.streamIp && device.connectId ? { ip: device.streamIp, connectId: device.connectId } : null;
  return device.ip !== "" ? { ip: device.ip } : null;
}

export function computerAvailability(device: Device, now: number = Date.now()): Availability {
  if (device.isThisMachine)
    return {
      state: "this",
      online: device.online,
      sub: "This computer",
      note: null,
      stream: { show: false, reason: null },
      files: null,
      clipboard: null,
    };
  if (!device.online) {
    const ago = timeAgo(device.lastSeen, now);
    return {
      state: "offline",
      online: false,
      sub: ago ? `Last seen ${ago}` : "Not seen recently",
      note: null,
      stream: { show: false, reason: null },
      files: OFFLINE_TEXT,
      clipboard: OFFLINE_TEXT,
    };
  }
  let state: AvailabilityState = "online";
  let note: Availability["note"] = null;
  if (device.daemon === "unreachable") {
    state = "problem";
    note = {
      text: "ZV is not answering on this computer. Open ZV there, then it appears here by itself.",
      tone: "warn",
      icon: "alert",
    };
  } else if (device.daemon === "forbidden") {
    state = "problem";
    note = {
      text: "This computer does not trust this device. ZV only talks to computers signed in as the same owner.",
      tone: "warn",
      icon: "lock",
    };
  } else if (device.connection === "relay") {
    state = "relay";
    note = {
      text: "Connected through the ZV relay. Streaming and Files need a direct connection.",
      tone: "neutral",
      icon: "cloud",
    };
  } else if (device.info?.kill_switch) {
    note = {
      text: "This computer is locked, so it refuses new requests. Unlock it there.",
      tone: "warn",
      icon: "lock",
    };
  } else if (device.daemon === "checking") {
    note = { text: "Checking ZV on this computer.", tone: "neutral", icon: "wait" };
  }
  const clipboard =
    device.daemon === "unreachable" ? NOT_ANSWERING : device.daemon === "forbidden" ? NOT_TRUSTED : null;
  const files =
    clipboard ?? (device.connection === "relay" && device.daemon === "ok" ? "Files need a direct connection." : null);
  return {
    state,
    online: true,
    sub: osLabel(device),
    note,
    stream: { show: true, reason: streamBlockReason(device) },
    files,
    clipboard,
  };
}
