// Streaming: whether someone streams this computer (and stopping it), starting a stream of another
// computer, and the stream host's own settings on a computer.
import { command } from "../ipc/commands";
import { asList, asNumber, isObject } from "../base/coerce";
import { ApiError, withApiError } from "./errors";
import { cachedDevices, type Device } from "./devices";
import { daemonRequest, deviceJson, queryString } from "./daemon";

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
  for (const name of (list ?? []).map(cleanName))
    if (name !== "" && !names.includes(name) && names.length < 8) names.push(name);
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
export function resetHosting(): void {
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

// Stops the stream this computer hosts (another computer watching this screen), through this
// computer's daemon; it names no stream because a computer hosts one at a time. A stream this
// window watches of another computer is stopped by its viewer's pid (stopStreamSession).
export async function stopStream(): Promise<void> {
  const self = await thisComputer();
  if (!self) throw new ApiError(0, "no_device", "ZV cannot find this computer.", "");
  await daemonRequest(self.id, "POST", "/v1/stream/stop", { timeout_s: 20 });
}

// ---- the stream host on a computer -------------------------------------------------------------

export function streamStatus(id: string): Promise<unknown> {
  return deviceJson(id, "GET", "/v1/stream/status");
}

export function streamSetupStatus(): Promise<unknown> {
  return withApiError(command("stream_setup_status"));
}

export function streamSetupEnable(): Promise<unknown> {
  return withApiError(command("stream_setup_enable"));
}

/** One screen of a computer, as its daemon lists it. */
export interface DisplayEntry {
  id: string | number;
  name: string;
  x: number;
  y: number;
  w: number;
  h: number;
  primary: boolean;
  scale_factor: number;
  refresh_hz: number | null;
  stream_id: string | null;
}

const textOr = <T>(value: unknown, fallback: T): string | T => (typeof value === "string" ? value : fallback);

export function displayEntry(value: unknown): DisplayEntry {
  const e = isObject(value) ? value : {};
  return {
    id: typeof e.id === "string" ? e.id : asNumber(e.id),
    name: textOr(e.name, "Display"),
    x: asNumber(e.x),
    y: asNumber(e.y),
    w: asNumber(e.w),
    h: asNumber(e.h),
    primary: e.primary === true,
    scale_factor: asNumber(e.scale_factor, 1),
    refresh_hz: e.refresh_hz === undefined || e.refresh_hz === null ? null : asNumber(e.refresh_hz),
    stream_id: textOr(e.stream_id, null),
  };
}

/** A viewer the stream host on a computer knows; `enabled` is absent when the host does not say. */
export interface StreamClient {
  name: string;
  uuid: string;
  enabled?: boolean;
}

export function streamClientEntries(list: unknown[]): StreamClient[] {
  const out: StreamClient[] = [];
  for (const value of list) {
    const e = isObject(value) ? value : {};
    const uuid = textOr(e.uuid, "");
    if (uuid === "") continue;
    out.push({ name: textOr(e.name, ""), uuid, ...(e.enabled === undefined ? {} : { enabled: e.enabled === true }) });
  }
  return out;
}

export async function displays(id: string): Promise<DisplayEntry[]> {
  return asList(await deviceJson(id, "GET", "/v1/displays", { timeout_s: 10 }), "displays").map(displayEntry);
}

export async function streamClients(id: string): Promise<StreamClient[]> {
  return streamClientEntries(asList(await deviceJson(id, "GET", "/v1/stream/clients", { timeout_s: 10 }), "clients"));
}

/**
 * Asks computer `id` to forget the viewer `uuid`. The uuid becomes a path segment, and the native
 * side refuses any "%" before the query; an id that would need encoding is refused here, by name,
 * instead of reaching the daemon as a path error.
 */
export async function streamRemoveClient(id: string, uuid: string, name: string): Promise<void> {
  if (uuid === "" || uuid === "." || uuid === ".." || encodeURIComponent(uuid) !== uuid)
    throw new ApiError(
      0,
      "bad_request",
      `${id} lists a paired device under an id RI Vidovo cannot send back, so it cannot be removed from here.`,
      id,
    );
  await daemonRequest(id, "DELETE", `/v1/stream/clients/${uuid}` + queryString([["name", name]]), { timeout_s: 200 });
}
