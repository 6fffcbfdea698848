// Streaming: whether someone streams this computer (and stopping it), starting a stream of another
// computer, and the stream host's own settings on a computer.
import { command } from "../ipc/commands";
import { asList, isObject } from "../base/coerce";
import { loadPref } from "../app/storage";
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

export async function displays(id: string): Promise<unknown[]> {
  return asList(await deviceJson(id, "GET", "/v1/displays", { timeout_s: 10 }), "displays");
}

export async function streamClients(id: string): Promise<unknown[]> {
  return asList(await deviceJson(id, "GET", "/v1/stream/clients", { timeout_s: 10 }), "clients");
}

export async function streamRemoveClient(id: string, uuid: string, name: string): Promise<void> {
  await daemonRequest(id, "DELETE", `/v1/stream/clients/${encodeURIComponent(uuid)}` + queryString([["name", name]]), { timeout_s: 200 });
}
