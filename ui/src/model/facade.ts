// The one front-end object through which screens reach the daemons of the user's computers and the
// native commands around them. Each operation resolves a device id to its record, calls daemon_call
// or a native command, and turns every failure into an ApiError.
import { command, type DaemonRequest, type DaemonResp, type TransferMessage, type WsEvent } from "../ipc/commands";
import { Channel } from "../ipc/core";
import { loadPref } from "../shell/storage";
import { thisMachineLabelCap } from "../shell/copy";
import { ApiError, deviceIssue, quietly, toApiError, withApiError, type DeviceIssue } from "./errors";
import { cachedDevices, listDevices, resolveDevice, timeAgo, timeMs, type Device } from "./devices";
import { parentPath } from "./paths";

// ---- coercions ---------------------------------------------------------------------------------

export function asText(value: unknown, fallback = ""): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return fallback;
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

export function asNumber(value: unknown, fallback = 0): number {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  const n = Number(value);
  return n === 0 || Number.isNaN(n) ? fallback : n;
}

/** A daemon's time as ISO text: numbers below 10^12 are seconds, others milliseconds. */
export function asTime(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  if (typeof value === "number") {
    const date = new Date(value < 1_000_000_000_000 ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
  }
  return asText(value);
}

export function asList(value: unknown, member: string): unknown[] {
  if (Array.isArray(value)) return value;
  if (isObject(value) && Array.isArray(value[member])) return value[member] as unknown[];
  return [];
}

export function queryString(members: [string, unknown][]): string {
  const parts = members
    .filter(([, v]) => v !== undefined && v !== "")
    .map(([k, v]) => `${k}=${encodeURIComponent(v === null ? "null" : asText(v))}`);
  return parts.length === 0 ? "" : `?${parts.join("&")}`;
}

const SLICE = 32_768;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += SLICE) binary += String.fromCharCode(...bytes.subarray(i, i + SLICE));
  return btoa(binary);
}

export function base64ToBytes(b64: string): Uint8Array {
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// ---- daemon calls ------------------------------------------------------------------------------

export type { DaemonResp, TransferMessage, WsEvent };

export type RequestOptions = Pick<DaemonRequest, "body" | "raw" | "timeout_s" | "binary">;
const REQUEST_OPTIONS = ["body", "raw", "timeout_s", "binary"] as const;

/** The ApiError of a daemon's answer with status 400 or more. */
export function httpError(resp: Pick<DaemonResp, "status" | "json" | "text">, device?: string): ApiError {
  const { error, message, ...extra } = isObject(resp.json) ? resp.json : ({} as Record<string, unknown>);
  const code = typeof error === "string" && error !== "" ? error : `http_${resp.status}`;
  const text =
    typeof message === "string" && message !== ""
      ? message
      : typeof resp.text === "string" && resp.text !== ""
        ? resp.text
        : `zvd answered ${resp.status}`;
  return new ApiError(resp.status, code, text, device, extra);
}

export async function daemonRequest(id: string, method: string, path: string, options: RequestOptions = {}): Promise<DaemonResp> {
  const device = await resolveDevice(id);
  const req: DaemonRequest = { ip: device.ip, method, path };
  for (const key of REQUEST_OPTIONS) if (options[key] !== undefined) Object.assign(req, { [key]: options[key] });
  const resp = await withApiError(command("daemon_call", { req }), id);
  if (!isObject(resp) || typeof resp.status !== "number") throw new ApiError(0, "bad_response", "ZV gave an answer RI Vidovo cannot read.", id);
  if (resp.status >= 400) throw httpError(resp, id);
  return resp;
}

async function deviceJson(id: string, method: string, path: string, options?: RequestOptions): Promise<unknown> {
  return (await daemonRequest(id, method, path, options)).json;
}

export interface FanOut<T> {
  items: T[];
  issues: DeviceIssue[];
}

/** Runs a call on every usable computer at once; a computer's failure becomes an issue. */
export async function acrossDevices<T>(call: (device: Device) => Promise<T[]>): Promise<FanOut<T>> {
  const usable = (await cachedDevices()).filter((d) => d.online && d.daemon === "ok");
  const results = await Promise.allSettled(usable.map(call));
  const out: FanOut<T> = { items: [], issues: [] };
  results.forEach((r, i) => {
    if (r.status === "fulfilled") out.items.push(...r.value);
    else out.issues.push(deviceIssue(usable[i].id, r.reason));
  });
  return out;
}

// ---- approvals ---------------------------------------------------------------------------------

export const REDACTED_SUMMARY = "(only this machine and its registered approvers can read what is being asked)";

export interface Approval {
  uid: string;
  id: string;
  caller: string;
  scope: string;
  endpoint: string;
  summary: string;
  device: string;
  created_at: string;
  expires_at: string;
  redacted?: true;
  mine?: true;
  direct?: true;
  deviceName?: string;
}

export function approvalRecord(entry: unknown, device: Device, self: Device | undefined, now = Date.now()): Approval {
  const e = isObject(entry) ? entry : {};
  const direct = device.route === "direct" && !device.isThisMachine;
  const summary = asText(e.summary);
  const caller = asText(e.caller);
  const mine = direct
    ? self?.connectId !== undefined && self.connectId !== "" && self.connectId === e.requester_device
    : self !== undefined && self.name !== "" && self.name.toLowerCase() === caller.toLowerCase();
  return {
    uid: `${device.id}/${asText(e.id)}`,
    id: asText(e.id),
    caller,
    scope: asText(e.scope),
    endpoint: asText(e.endpoint),
    summary,
    device: device.id,
    created_at: asTime(e.created_at) ?? new Date(now).toISOString(),
    expires_at: asTime(e.expires_at) ?? new Date(now + 120_000).toISOString(),
    ...(summary === REDACTED_SUMMARY ? { redacted: true as const } : {}),
    ...(mine ? { mine: true as const } : {}),
    ...(direct ? { direct: true as const } : {}),
    deviceName: device.name,
  };
}

export async function listApprovals(): Promise<FanOut<Approval>> {
  const self = (await cachedDevices()).find((d) => d.isThisMachine);
  return acrossDevices(async (device) =>
    asList(await deviceJson(device.id, "GET", "/v1/approvals"), "approvals").map((e) => approvalRecord(e, device, self)),
  );
}

export async function decideApproval(id: string, approvalId: string, decision: "approve" | "deny", remember = false): Promise<void> {
  const device = await resolveDevice(id);
  const signed = !device.isThisMachine;
  const resp = await withApiError(
    command("approver_decide", { ip: device.ip, id: approvalId, decision, remember: Boolean(remember), signed }),
    id,
  );
  if (!isObject(resp) || typeof resp.status !== "number") throw new ApiError(0, "bad_response", "ZV gave an answer RI Vidovo cannot read.", id);
  if (resp.status < 400) return;
  if (signed && resp.status === 403) {
    const [me, approvers] = await Promise.all([
      command("approver_info").catch(() => null),
      listApprovers(id).catch(() => null),
    ]);
    if (me && approvers && !approvers.some((a) => isObject(a) && a.fingerprint === me.fingerprint))
      throw new ApiError(
        403,
        "approver_not_registered",
        `${thisMachineLabelCap()}'s approver key is not registered on ${id}. Open Settings, Account, and run the one command shown there on ${id}, once.`,
        id,
      );
  }
  throw httpError(resp, id);
}

export async function listApprovers(id: string): Promise<unknown[]> {
  return asList(await deviceJson(id, "GET", "/v1/approvers"), "approvers");
}

export function scopeLabel(scope: string, endpoint: string): string {
  if (scope === "files" && /^(PUT|POST|PATCH|DELETE)\b/i.test(endpoint.trim())) return "Change files";
  const labels: Record<string, string> = {
    view: "See the screen or clipboard",
    files: "Read files",
    run: "Run a command",
    control: "Control the mouse and keyboard",
    agents: "Run an AI agent",
    admin: "Change security settings",
  };
  return labels[scope] ?? "Do something on this computer";
}

export function askedText(time: unknown, now = Date.now()): string {
  return `Asked ${timeAgo(time, now) ?? "a while ago"}`;
}

/** Whole seconds until the time, never below 0; 0 for a time that cannot be read. */
export function secondsLeft(time: unknown, now = Date.now()): number {
  const at = timeMs(time);
  return at === null ? 0 : Math.max(0, Math.round((at - now) / 1000));
}

/** The time of day in the user's locale, with the short month and day when it is not today. */
export function clockText(time: unknown, now = Date.now()): string {
  const at = timeMs(time);
  if (at === null) return "";
  const date = new Date(at);
  const clock = date.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  if (date.toDateString() === new Date(now).toDateString()) return clock;
  return `${date.toLocaleDateString(undefined, { month: "short", day: "numeric" })} ${clock}`;
}

export function isRedacted(approval: Pick<Approval, "summary">): boolean {
  return approval.summary === REDACTED_SUMMARY;
}

/**
 * Whether an approval is the one a screen waits for. A redacted approval hides its endpoint, so it
 * can only be matched by being this computer's own request (and by scope when one is given).
 */
export function approvalMatches(approval: Approval, deviceId: string, pattern?: RegExp | null, scope?: string | null): boolean {
  if (approval.device !== deviceId) return false;
  if (isRedacted(approval)) return approval.mine === true && (scope === undefined || scope === null || approval.scope === scope);
  // search() ignores lastIndex, so a global pattern gives the same answer every time.
  return pattern === undefined || pattern === null || approval.endpoint.search(pattern) >= 0;
}

/** A redacted approval on another computer's direct route can only be decided on that computer. */
export function decidableHere(approval: Pick<Approval, "summary" | "direct">): boolean {
  return !(isRedacted(approval) && approval.direct === true);
}

// ---- hosting: is someone streaming this computer? ----------------------------------------------

export interface HostingState {
  active: boolean | null;
  names: string[] | null;
}

const MAX_NAME = 64;

function cleanName(value: unknown): string {
  if (typeof value !== "string") return "";
  return [...value.replace(/[\p{Cc}\p{Cf}]/gu, "").trim()].slice(0, MAX_NAME).join("");
}

export function parseHosting(answer: unknown): HostingState {
  const a = isObject(answer) ? answer : {};
  const list = Array.isArray(a.streaming_now) ? a.streaming_now : null;
  const names: string[] = [];
  for (const name of (list ?? []).map(cleanName)) if (name !== "" && !names.includes(name) && names.length < 8) names.push(name);
  const session = typeof a.session_active === "boolean" ? a.session_active : null;
  if (names.length > 0) return { active: true, names };
  if (session === true) return { active: true, names: null };
  if (session === false || (list !== null && list.length === 0)) return { active: false, names: [] };
  return { active: null, names: null };
}

export function hostingText(state: HostingState): string {
  const names = state.names ?? [];
  if (names.length === 0) return "Someone is streaming this computer.";
  if (names.length === 1) return `${names[0]} is streaming this computer.`;
  if (names.length === 2) return `${names[0]} and ${names[1]} are streaming this computer.`;
  return `${names.length} computers are streaming this computer.`;
}

export function hostingShort(state: HostingState | null | undefined): string | null {
  return state?.active === true ? hostingText(state).replace(/\.$/, "") : null;
}

export const STOP_LABEL = "Stop";
export const STOP_EXPLANATION = "Ends the stream now. The other computer can start it again.";

/** Says once when someone starts streaming this computer, and again for each newcomer. */
export class HostingNotifier {
  private on = false;
  private told = new Set<string>();

  step(state: HostingState | null | undefined): string | null {
    if (!state || state.active === null) return null;
    if (state.active === false) {
      this.on = false;
      this.told.clear();
      return null;
    }
    const names = state.names ?? [];
    if (!this.on) {
      this.on = true;
      this.told = new Set(names);
      return hostingText(state);
    }
    const fresh = names.filter((n) => !this.told.has(n));
    const wasEmpty = this.told.size === 0;
    for (const n of fresh) this.told.add(n);
    if (fresh.length === 0 || (wasEmpty && this.told.size === fresh.length)) return null;
    return hostingText({ active: true, names: fresh });
  }
}

const HOSTING_BACKOFF_MS = 60_000;
let hostingBackoffUntil = 0;

/** @internal For tests. */
export function resetFacade(): void {
  hostingBackoffUntil = 0;
}

async function thisComputer(): Promise<Device | undefined> {
  return (await cachedDevices()).find((d) => d.isThisMachine);
}

export async function hostStreaming(): Promise<HostingState | null> {
  if (Date.now() < hostingBackoffUntil) return null;
  const self = await thisComputer();
  if (!self || !self.online || self.daemon !== "ok") return null;
  const json = await deviceJson(self.id, "GET", "/v1/stream/status", { timeout_s: 8 });
  if (!isObject(json) || json.installed === false) {
    hostingBackoffUntil = Date.now() + HOSTING_BACKOFF_MS;
    return null;
  }
  return parseHosting(json);
}

const PRESETS = ["1080p60", "1440p120", "4k60"];

/** Starts streaming `device` from `target` (its stream address) with the stored preset. */
export async function startStream(device: Device, target: { ip: string; connectId?: string }): Promise<void> {
  const stored = loadPref("preset");
  await withApiError(
    command("stream_start", {
      ip: target.ip,
      preset: stored && PRESETS.includes(stored) ? stored : PRESETS[0],
      device: device.id,
      name: device.name,
      connectId: target.connectId ?? null,
    }),
    device.id,
  );
}

export async function stopStream(): Promise<void> {
  const self = await thisComputer();
  if (!self) throw new ApiError(0, "no_device", "ZV cannot find this computer.", "");
  await daemonRequest(self.id, "POST", "/v1/stream/stop", { timeout_s: 20 });
}

// ---- the rest of the operations ----------------------------------------------------------------

export interface FileEntry {
  name: string;
  kind: "dir" | "symlink" | "file";
  size: number;
  modified?: string | null;
}

async function listFiles(location: string, path: string): Promise<{ path: string; entries: FileEntry[]; truncated?: unknown }> {
  if (location === "local") {
    const list = await withApiError(command("local_list", { path }));
    const entries = (Array.isArray(list) ? list : []).filter(isObject).map((e) => ({
      name: e.name as string,
      kind: e.kind as FileEntry["kind"],
      size: e.size as number,
      modified: e.modified as string | null,
    }));
    return { path, entries };
  }
  const json = await deviceJson(location, "GET", "/v1/files/list" + queryString([["path", path]]), { timeout_s: 150 });
  const raw = asList(json, "entries");
  const first = raw[0];
  const fallback = isObject(first) && typeof first.path === "string" ? parentPath(first.path) ?? "/" : null;
  const own = isObject(json) && typeof json.path === "string" && json.path !== "" ? json.path : null;
  const entries = raw.filter(isObject).map((e) => ({
    name: asText(e.name),
    kind: (e.kind === "dir" || e.kind === "symlink" ? e.kind : "file") as FileEntry["kind"],
    size: asNumber(e.size),
    modified: asTime(e.modified),
  }));
  return { path: own ?? fallback ?? path, entries, ...(isObject(json) ? { truncated: json.truncated } : {}) };
}

async function screenshot(id: string, options: { scale?: number; format?: string; display?: string } = {}) {
  const scale = options.scale ?? 0.5;
  const format = options.format ?? "jpeg";
  const query = queryString([["scale", scale], ["format", format], ["display", options.display]]);
  const resp = await daemonRequest(id, "GET", "/v1/screenshot" + query, { binary: true, timeout_s: 150 });
  const type = (resp.headers?.["content-type"] ?? "").split(";")[0].trim();
  const mime = type !== "" ? type : format === "png" ? "image/png" : "image/jpeg";
  const b64 = resp.b64 ?? "";
  return {
    deviceId: id,
    url: `data:${mime};base64,${b64}`,
    mime,
    bytes: Math.floor((b64.length * 3) / 4),
    width: asNumber(resp.headers?.["x-zv-width"]),
    height: asNumber(resp.headers?.["x-zv-height"]),
    scale: asNumber(resp.headers?.["x-zv-scale"], scale),
    takenAt: new Date().toISOString(),
  };
}

export interface Capture {
  id: string;
  kind: "recording" | "screenshot";
  created_at: string;
  mime: string;
  bytes: number;
  width?: number;
  height?: number;
  display: unknown;
  window: unknown;
  seconds?: number;
  caller: string;
  note: string | null;
}

function optionalNumber(value: unknown): number | undefined {
  return value === null || value === undefined ? undefined : asNumber(value);
}

export function captureRecord(answer: unknown, now = Date.now()): Capture {
  const a = isObject(answer) ? answer : {};
  const record: Capture = {
    id: asText(a.id),
    kind: a.kind === "recording" ? "recording" : "screenshot",
    created_at: asTime(a.created_at) ?? new Date(now).toISOString(),
    mime: asText(a.mime) || "image/png",
    bytes: asNumber(a.bytes),
    display: a.display ?? null,
    window: a.window ?? null,
    caller: asText(a.caller),
    note: a.note === null || a.note === undefined ? null : asText(a.note),
  };
  for (const key of ["width", "height", "seconds"] as const) {
    const n = optionalNumber(a[key]);
    if (n !== undefined) record[key] = n;
  }
  return record;
}

async function captureCreate(id: string, options: { format?: string; scale?: number; note?: string } = {}): Promise<Capture> {
  const body = { format: options.format ?? "png", scale: options.scale, note: options.note };
  return captureRecord(await deviceJson(id, "POST", "/v1/captures", { body, timeout_s: 150 }));
}

async function wake(id: string, mac: string): Promise<unknown> {
  return deviceJson(id, "POST", "/v1/wake", { body: { mac }, timeout_s: 150 });
}

function transfer(
  request: { direction: "up" | "down"; deviceId: string; localPath: string; zaduzuPath: string; name: string },
  handler: (message: TransferMessage) => void,
): { id: string; cancel: () => void } {
  const id = crypto.randomUUID();
  const channel = new Channel<TransferMessage>(handler);
  void (async () => {
    try {
      const device = await resolveDevice(request.deviceId);
      if (request.direction === "up")
        await command("files_upload", { id, ip: device.ip, localPath: request.localPath, zaduzuPath: request.zaduzuPath, onEvent: channel });
      else
        await command("files_download", { id, ip: device.ip, zaduzuPath: request.zaduzuPath, localDir: request.localPath, name: request.name, onEvent: channel });
    } catch (e) {
      const error = toApiError(e, request.deviceId);
      handler({ type: "error", code: error.code, message: error.message });
    }
  })();
  return { id, cancel: () => quietly(command("transfer_cancel", { id })) };
}

export interface TerminalHandlers {
  onData?: (bytes: Uint8Array) => void;
  onExit?: (code: number | null) => void;
  onClose?: (reason: string) => void;
}

export interface TerminalSession {
  send: (data: string | Uint8Array) => void;
  resize: (cols: number, rows: number) => void;
  close: () => void;
}

function terminalMessage(event: WsEvent, handlers: TerminalHandlers): void {
  if (event.kind === "binary") {
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(event.data);
    } catch {
      return;
    }
    handlers.onData?.(bytes);
  } else if (event.kind === "text") {
    let message: unknown;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (isObject(message) && message.type === "exit") handlers.onExit?.(typeof message.code === "number" ? message.code : null);
  } else if (event.kind === "close") {
    handlers.onClose?.(asText(event.reason));
  }
}

async function openTerminal(id: string, size: { cols: number; rows: number }, handlers: TerminalHandlers): Promise<TerminalSession> {
  const device = await resolveDevice(id);
  const channel: Channel<WsEvent> = new Channel<WsEvent>((event) => {
    terminalMessage(event, handlers);
    // Every socket ends with exactly one close message; nothing follows it.
    if (event.kind === "close") channel.close();
  });
  let socket: number;
  try {
    socket = await command("ws_open", {
      ip: device.ip,
      path: "/v1/terminal" + queryString([["cols", size.cols], ["rows", size.rows]]),
      onEvent: channel,
    });
  } catch (e) {
    channel.close();
    throw toApiError(e, id);
  }
  return {
    send: (data) =>
      quietly(command("ws_send", { id: socket, kind: "binary", data: bytesToBase64(typeof data === "string" ? new TextEncoder().encode(data) : data) })),
    resize: (cols, rows) => quietly(command("ws_send", { id: socket, kind: "text", data: JSON.stringify({ type: "resize", cols, rows }) })),
    close: () => quietly(command("ws_close", { id: socket })),
  };
}

/** The daemon facade: every operation the screens may ask of the computers. */
export const daemonFacade = {
  listDevices,
  screenshot,
  clipboardGet: (id: string) => deviceJson(id, "GET", "/v1/clipboard"),
  clipboardPut: async (id: string, body: unknown) => {
    await daemonRequest(id, "PUT", "/v1/clipboard", { body, timeout_s: 150 });
  },
  localHome: () => withApiError(command("local_home")),
  localName: () => withApiError(command("local_hostname")),
  listFiles,
  transfer,
  openTerminal,
  pingMs: async (id: string) => asNumber((await daemonRequest(id, "GET", "/v1/info", { timeout_s: 6 })).ms),
  voiceInfo: (id: string) => deviceJson(id, "GET", "/v1/voice"),
  listApprovals,
  decideApproval,
  listApprovers,
  wake,
  captureCreate,
  captureSave: async (id: string, captureId: string, then = "reveal") => {
    const device = await resolveDevice(id);
    return withApiError(command("capture_download", { ip: device.ip, device: id, id: captureId, dest: "downloads", then }), id);
  },
  streamStatus: (id: string) => deviceJson(id, "GET", "/v1/stream/status"),
  hostStreaming,
  startStream,
  stopStream,
  streamSetupStatus: () => withApiError(command("stream_setup_status")),
  streamSetupEnable: () => withApiError(command("stream_setup_enable")),
  displays: async (id: string) => asList(await deviceJson(id, "GET", "/v1/displays", { timeout_s: 10 }), "displays"),
  streamClients: async (id: string) => asList(await deviceJson(id, "GET", "/v1/stream/clients", { timeout_s: 10 }), "clients"),
  streamRemoveClient: async (id: string, uuid: string, name: string) => {
    await daemonRequest(id, "DELETE", `/v1/stream/clients/${encodeURIComponent(uuid)}` + queryString([["name", name]]), { timeout_s: 200 });
  },
};

export type DaemonFacade = typeof daemonFacade;
