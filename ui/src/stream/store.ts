// The running streams to other computers and the voice and clipboard helper sessions, fed by the
// native side's viewer and helper events. Every change is a pure function of the previous snapshot,
// so a launch that finishes while events arrive never loses either's change.
//
// A computer can have an old viewer still closing while a new one starts, so viewer events are
// matched to the stream record by process id as well as by computer. Events of a viewer whose
// process id is not known yet (stream_start has not answered) are kept and replayed when the
// stream is registered; events of viewers that were already let go are dropped.
import { useSyncExternalStore } from "react";
import { command } from "../ipc/commands";
import { insideApp } from "../ipc/core";
import { isObject, nonEmptyText } from "../base/coerce";
import { createStore } from "../base/store";
import { listen } from "../platform/event";
import { toApiError } from "../model/errors";
import { cachedDisplays, presetFor, readChosenScreen, renameStreamNames, writeChosenScreen } from "./prefs";
import type { DisplayEntry } from "../model/streams";

export type StreamPhase = "starting" | "connected" | "reconnecting";

export interface StreamSettings {
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
  codec: string;
  fullscreen: boolean;
}

export interface StreamStats {
  fps: number;
  bitrateKbps: number;
  rttMs: number;
  latencyMs: number;
  decodeMs: number;
  droppedFrames: number;
  width: number;
  height: number;
  codec: string;
}

export interface StreamNotice {
  text: string;
  tone: "ok" | "warn";
  at: number;
}

export interface StreamRecord {
  device: string;
  preset: string;
  /** The viewer's process id; 0 when stream_start answered none, and then events match by computer alone. */
  pid: number;
  startedAt: number;
  phase: StreamPhase;
  display: string;
  settings?: StreamSettings;
  displaySupported?: boolean;
  reconnect?: { reason?: string; attempt: number; since: number };
  recoveredAt?: number;
  switching?: string;
  notice?: StreamNotice;
  displays?: DisplayEntry[];
  stats?: StreamStats;
}

export type HelperKind = "voice" | "clip";
export type VoiceMode = "mic" | "speaker" | "duplex";
export type HelperStatus = "starting" | "running" | "reconnecting" | "ended" | "error";

export interface HelperRecord {
  kind: HelperKind;
  device: string;
  mode?: VoiceMode;
  noImages?: boolean;
  status: HelperStatus;
  startedAt: number;
  id: number | null;
  reason?: string;
  last?: string;
}

export interface EndedEntry {
  reason: string;
  message?: string;
  at: number;
}

export interface StreamSnapshot {
  streams: Readonly<Record<string, StreamRecord>>;
  helpers: Readonly<Record<string, HelperRecord>>;
  dismissed: Readonly<Record<string, boolean>>;
  ended: Readonly<Record<string, EndedEntry>>;
}

export const EMPTY_STREAMS: StreamSnapshot = Object.freeze({ streams: {}, helpers: {}, dismissed: {}, ended: {} });

export const helperKey = (kind: HelperKind, deviceId: string) => `${kind}:${deviceId}`;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : undefined);

function put<K extends keyof StreamSnapshot>(
  snap: StreamSnapshot,
  map: K,
  key: string,
  value: StreamSnapshot[K][string] | undefined,
): StreamSnapshot {
  const next = { ...snap[map] } as Record<string, unknown>;
  if (value === undefined) delete next[key];
  else next[key] = value;
  return { ...snap, [map]: next };
}

// ---- pure transitions --------------------------------------------------------------------------

export function withStream(
  snap: StreamSnapshot,
  deviceId: string,
  change: (record: StreamRecord) => StreamRecord,
): StreamSnapshot {
  const record = snap.streams[deviceId];
  return record ? put(snap, "streams", deviceId, change(record)) : snap;
}

export function registered(
  snap: StreamSnapshot,
  deviceId: string,
  preset: string,
  pid: number,
  display: string,
  now: number,
): StreamSnapshot {
  let next = put(snap, "streams", deviceId, {
    device: deviceId,
    preset,
    pid,
    startedAt: now,
    phase: "starting",
    display,
  });
  next = put(next, "ended", deviceId, undefined);
  return put(next, "dismissed", deviceId, false);
}

/** The closing of a stream that this page knows about, as the viewer reported it. */
export function ended(
  snap: StreamSnapshot,
  deviceId: string,
  reason: string,
  message: string | undefined,
  now: number,
): StreamSnapshot {
  const next = put(snap, "streams", deviceId, undefined);
  return put(next, "ended", deviceId, { reason, ...(message !== undefined ? { message } : {}), at: now });
}

function screenName(id: string, list: readonly DisplayEntry[] | undefined): string {
  if (id === "") return "the default screen";
  const found = (list ?? []).find((d) => d.stream_id === id);
  if (!found) return id;
  return found.primary ? "the main screen" : found.name;
}

function refusedSwitchText(device: string, message: string): string {
  if (/unknown display/i.test(message))
    return `${device} no longer lists that screen. Wait a moment for the list to refresh and pick again.`;
  if (/cannot switch|not support/i.test(message))
    return `${device}'s stream service cannot switch screens yet. Update the RI Vidovo host there.`;
  if (/not streaming/i.test(message)) return "The stream is not running.";
  return "The stream would not switch screens.";
}

/** One event of the viewer showing `deviceId`, already matched to its record. */
export function viewerEvent(
  snap: StreamSnapshot,
  deviceId: string,
  event: Record<string, unknown>,
  now: number,
): StreamSnapshot {
  switch (event.event) {
    case "connected":
    case "settings_changed": {
      const width = num(event.width);
      const height = num(event.height);
      const fps = num(event.fps);
      const settings: StreamSettings = {
        width,
        height,
        fps,
        bitrateKbps: num(event.bitrate_kbps),
        codec: text(event.active_codec) ?? text(event.codec) ?? "auto",
        fullscreen: event.fullscreen === true,
      };
      return withStream(snap, deviceId, (r) => {
        const next: StreamRecord = {
          ...r,
          phase: "connected",
          settings,
          preset: presetFor(width, height, fps) ?? r.preset,
        };
        if (typeof event.display === "string") next.display = event.display;
        if (typeof event.display_supported === "boolean") next.displaySupported = event.display_supported;
        if (r.reconnect?.reason !== undefined) next.recoveredAt = now;
        delete next.reconnect;
        return next;
      });
    }
    case "reconnecting":
      return withStream(snap, deviceId, (r) => {
        const reason = text(event.reason);
        const next: StreamRecord = {
          ...r,
          phase: "reconnecting",
          reconnect: {
            ...(reason !== undefined ? { reason } : {}),
            attempt: num(event.attempt),
            since: r.reconnect?.since ?? now,
          },
        };
        if (typeof event.display === "string" && reason === undefined) next.switching = event.display;
        return next;
      });
    case "display_changed":
      return withStream(snap, deviceId, (r) => {
        const display = text(event.display) ?? "";
        const applied = event.applied !== false;
        const notice: StreamNotice = applied
          ? { text: `Now showing ${screenName(display, r.displays)}.`, tone: "ok", at: now }
          : {
              text: `${deviceId} would not switch to ${screenName(text(event.requested) ?? "", r.displays)}, so ZV went back to ${screenName(display, r.displays)}.`,
              tone: "warn",
              at: now,
            };
        const next: StreamRecord = { ...r, display, notice };
        delete next.switching;
        return next;
      });
    case "ack":
      if (event.cmd !== "set_display" || event.ok !== false) return snap;
      return withStream(snap, deviceId, (r) => {
        const next: StreamRecord = {
          ...r,
          notice: { text: refusedSwitchText(deviceId, text(event.message) ?? ""), tone: "warn", at: now },
        };
        delete next.switching;
        return next;
      });
    case "stats":
      return withStream(snap, deviceId, (r) => ({
        ...r,
        stats: {
          fps: num(event.fps),
          bitrateKbps: num(event.bitrate_kbps),
          rttMs: num(event.rtt_ms),
          latencyMs: num(event.latency_ms),
          decodeMs: num(event.decode_ms),
          droppedFrames: num(event.dropped_frames),
          width: num(event.width),
          height: num(event.height),
          codec: text(event.codec) ?? "",
        },
      }));
    case "disconnected":
      return ended(snap, deviceId, text(event.reason) ?? "ended", text(event.message), now);
    default:
      return snap;
  }
}

/** The viewer `pid` has ended: its record goes; how it ended comes with "stream-ended". */
export function viewerExited(snap: StreamSnapshot, pid: number): StreamSnapshot {
  const found = Object.values(snap.streams).find((r) => r.pid === pid);
  return found ? put(snap, "streams", found.device, undefined) : snap;
}

export const ENDED_KEEP_MS = 3000;

/** A "disconnected" that came just before says more than the exit code, so it stays. */
export function viewerEnded(
  snap: StreamSnapshot,
  deviceId: string,
  code: number | null,
  message: string | undefined,
  now: number,
): StreamSnapshot {
  const last = snap.ended[deviceId];
  if (last && now - last.at < ENDED_KEEP_MS) return snap;
  const reason = code === 2 ? "not_paired" : code === 3 ? "connect_failed" : "ended";
  return put(snap, "ended", deviceId, { reason, ...(message !== undefined ? { message } : {}), at: now });
}

export function withHelper(snap: StreamSnapshot, record: HelperRecord | undefined, key: string): StreamSnapshot {
  return put(snap, "helpers", key, record);
}

function helperById(snap: StreamSnapshot, id: number): [string, HelperRecord] | undefined {
  return Object.entries(snap.helpers).find(([, r]) => r.id === id);
}

export function helperStarted(
  snap: StreamSnapshot,
  p: { id: number; kind: HelperKind; device: string; mode?: VoiceMode; noImages?: boolean },
  now: number,
): StreamSnapshot {
  const key = helperKey(p.kind, p.device);
  if (snap.helpers[key]?.id === p.id) return snap;
  return withHelper(
    snap,
    {
      kind: p.kind,
      device: p.device,
      mode: p.mode,
      noImages: p.noImages,
      status: "starting",
      startedAt: now,
      id: p.id,
    },
    key,
  );
}

export function helperFailed(
  snap: StreamSnapshot,
  kind: HelperKind,
  deviceId: string,
  reason: string,
  now: number,
): StreamSnapshot {
  return withHelper(
    snap,
    { kind, device: deviceId, status: "error", reason, startedAt: now, id: null },
    helperKey(kind, deviceId),
  );
}

const LIVE = { voice: /^voice session/i, clip: /^(connected to|clipboard sync: reconnected to)/i };
const TROUBLE = /reconnecting|cannot reconnect|connection lost/i;

export function helperLine(snap: StreamSnapshot, id: number, raw: string): StreamSnapshot {
  const found = helperById(snap, id);
  if (!found) return snap;
  const [key, r] = found;
  const line = raw.trim();
  const live = LIVE[r.kind].test(line.replace(/^[^\p{L}\p{N}_]+/u, ""));
  const trouble = TROUBLE.test(line);
  let status = r.status;
  if (live && (r.status === "starting" || r.status === "reconnecting")) status = "running";
  else if (trouble && r.status !== "starting") status = "reconnecting";
  return withHelper(snap, { ...r, status, ...(line !== "" ? { last: renameStreamNames(line) } : {}) }, key);
}

export function helperExited(snap: StreamSnapshot, id: number, code: number | null, signal: boolean): StreamSnapshot {
  const found = helperById(snap, id);
  if (!found) return snap;
  const [key, r] = found;
  const next: HelperRecord = { ...r };
  if (code === 0 || signal) {
    next.status = "ended";
    delete next.reason;
  } else {
    next.status = "error";
    next.reason = r.last ?? `zv stopped with code ${code === null ? "?" : code}`;
  }
  return withHelper(snap, next, key);
}

// ---- which record an event of a viewer belongs to ----------------------------------------------

export type Disposition = "apply" | "keep" | "drop";

/**
 * Whether an event of viewer `pid` for `deviceId` changes the record now, waits for its viewer to
 * be registered, or is an old viewer's. A closing report ("disconnected", "stream-ended") with no
 * record to belong to is applied at once, since it says how the last stream ended.
 */
export function disposition(
  snap: StreamSnapshot,
  retired: ReadonlySet<number>,
  pid: number,
  deviceId: string,
  closing: boolean,
): Disposition {
  const record = snap.streams[deviceId];
  if (record && (record.pid === pid || record.pid === 0)) return "apply";
  if (!record && closing) return "apply";
  return retired.has(pid) ? "drop" : "keep";
}

// ---- the store ---------------------------------------------------------------------------------

const streams = createStore<StreamSnapshot>(EMPTY_STREAMS);

export const streamSnapshot = streams.get;

export function replaceStreams(change: (snap: StreamSnapshot) => StreamSnapshot): void {
  streams.set(change(streams.get()));
}

export const subscribeStreams = streams.subscribe;

export function useStreamStore(): StreamSnapshot {
  return useSyncExternalStore(subscribeStreams, streamSnapshot);
}

export function updateStream(deviceId: string, change: (record: StreamRecord) => StreamRecord): void {
  replaceStreams((s) => withStream(s, deviceId, change));
}

// Viewers this page has let go of, and what not-yet-registered viewers reported, both bounded: a
// viewer that is never registered must not make the page hold its events for ever.
const MAX_RETIRED = 256;
const MAX_EARLY_VIEWERS = 8;
const MAX_EARLY_EVENTS = 64;
type Early =
  | { kind: "event"; device: string; event: Record<string, unknown> }
  | { kind: "exit" }
  | { kind: "ended"; device: string; code: number | null; message?: string };
const retired = new Set<number>();
const early = new Map<number, Early[]>();
const refreshTimers = new Map<string, ReturnType<typeof setInterval>>();

function retire(pid: number): void {
  if (pid === 0) return;
  early.delete(pid);
  retired.delete(pid);
  retired.add(pid);
  if (retired.size > MAX_RETIRED) retired.delete(retired.values().next().value as number);
}

function keep(pid: number, item: Early): void {
  let list = early.get(pid);
  if (!list) {
    if (early.size >= MAX_EARLY_VIEWERS) early.delete(early.keys().next().value as number);
    early.set(pid, (list = []));
  }
  if (list.length < MAX_EARLY_EVENTS) list.push(item);
}

/** Forgets viewer `pid`: its late events change nothing (a cancelled launch's viewer). */
export function forgetViewer(pid: number): void {
  retire(pid);
}

// Helper starts switched off before their id was known. The id is stopped as soon as the start's
// answer or its "helper-started" event brings it, whichever comes first, and neither puts the
// session back on: `unclaimed` counts such starts per helper key whose id is still unknown,
// `stoppedIds` holds the ids stopped this way (so the other of the two changes nothing).
const abandoned = new Set<HelperRecord>();
const unclaimed = new Map<string, number>();
const stoppedIds = new Set<number>();

/** Remembers that the pending start `record` (its id still unknown) was switched off. */
export function abandonStart(key: string, record: HelperRecord): void {
  if (abandoned.has(record)) return;
  abandoned.add(record);
  unclaimed.set(key, (unclaimed.get(key) ?? 0) + 1);
}

function releaseUnclaimed(key: string): void {
  const left = (unclaimed.get(key) ?? 1) - 1;
  if (left > 0) unclaimed.set(key, left);
  else unclaimed.delete(key);
}

function claimAbandoned(key: string, id: number): void {
  if (stoppedIds.has(id)) return;
  stoppedIds.add(id);
  if (stoppedIds.size > MAX_RETIRED) stoppedIds.delete(stoppedIds.values().next().value as number);
  releaseUnclaimed(key);
  replaceStreams((s) => (s.helpers[key]?.id === id ? withHelper(s, undefined, key) : s));
  void command("helper_stop", { id }).catch(() => undefined);
}

/**
 * The start of `record` answered: `id` when it started, null when it failed. Answers whether the
 * start was switched off meanwhile (its session, if any, is then being stopped).
 */
export function startAnswered(key: string, record: HelperRecord, id: number | null): boolean {
  if (!abandoned.delete(record)) return false;
  if (id !== null) claimAbandoned(key, id);
  else releaseUnclaimed(key);
  return true;
}

/** A started session whose id no live record waits for, while a switched-off start has no id yet, is that start's. */
function startedAbandoned(key: string, id: number): boolean {
  if (stoppedIds.has(id)) return true;
  const current = streamSnapshot().helpers[key];
  const pending = current !== undefined && current.id === null && current.status === "starting";
  if ((unclaimed.get(key) ?? 0) === 0 || pending) return false;
  claimAbandoned(key, id);
  return true;
}

/** @internal For tests. */
export function resetStreams(): void {
  streams.reset();
  retired.clear();
  early.clear();
  abandoned.clear();
  unclaimed.clear();
  stoppedIds.clear();
  for (const timer of refreshTimers.values()) clearInterval(timer);
  refreshTimers.clear();
}

function onViewerEvent(pid: number, deviceId: string, event: Record<string, unknown>): void {
  const closing = event.event === "disconnected";
  const how = disposition(streamSnapshot(), retired, pid, deviceId, closing);
  if (how === "drop") return;
  if (how === "keep" || (closing && !streamSnapshot().streams[deviceId] && !retired.has(pid)))
    keep(pid, { kind: "event", device: deviceId, event });
  if (how !== "apply") return;
  const record = streamSnapshot().streams[deviceId];
  replaceStreams((s) => viewerEvent(s, deviceId, event, Date.now()));
  if (closing && record) retire(record.pid);
  // A screen the viewer switched to is the one the next launch asks for.
  if (event.event === "display_changed" && event.applied !== false && record)
    writeChosenScreen(deviceId, text(event.display) ?? "");
  if (event.event === "connected") void pushDisplays(deviceId);
  if (event.event === "ack" && event.cmd === "set_display" && event.ok === false && record)
    void pushDisplays(deviceId, 0);
}

function onViewerExit(pid: number): void {
  if (Object.values(streamSnapshot().streams).some((r) => r.pid === pid)) {
    replaceStreams((s) => viewerExited(s, pid));
    retire(pid);
  } else if (!retired.has(pid)) keep(pid, { kind: "exit" });
}

function onViewerEnded(pid: number, deviceId: string, code: number | null, message: string | undefined): void {
  const how = disposition(streamSnapshot(), retired, pid, deviceId, true);
  if (how === "drop") return;
  if (how === "keep" || (!streamSnapshot().streams[deviceId] && !retired.has(pid)))
    keep(pid, { kind: "ended", device: deviceId, code, message });
  if (how === "apply") replaceStreams((s) => viewerEnded(s, deviceId, code, message, Date.now()));
}

function replayEarly(pid: number, deviceId: string): void {
  const list = early.get(pid);
  early.delete(pid);
  for (const item of list ?? []) {
    if (item.kind === "exit") onViewerExit(pid);
    else if (item.device !== deviceId) continue;
    else if (item.kind === "event") onViewerEvent(pid, deviceId, item.event);
    else onViewerEnded(pid, deviceId, item.code, item.message);
  }
}

// ---- payloads from the native side -------------------------------------------------------------

const isPid = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const isId = isPid;
const HELPER_KINDS: readonly unknown[] = ["voice", "clip"];
const MODES: readonly unknown[] = ["mic", "speaker", "duplex"];

/** Handlers of the seven native events by name; payloads of the wrong shape are ignored. */
export const streamEventHandlers: Record<string, (payload: unknown) => void> = {
  "stream-event"(p) {
    if (!isObject(p) || !isObject(p.event) || !isPid(p.pid) || !nonEmptyText(p.device)) return;
    onViewerEvent(p.pid, p.device as string, p.event);
  },
  "stream-exit"(p) {
    if (isPid(p)) onViewerExit(p);
  },
  "stream-ended"(p) {
    if (!isObject(p) || !isPid(p.pid) || !nonEmptyText(p.device)) return;
    onViewerEnded(p.pid, p.device as string, typeof p.code === "number" ? p.code : null, text(p.message));
  },
  "helper-started"(p) {
    if (!isObject(p) || !isId(p.id) || !HELPER_KINDS.includes(p.kind) || !nonEmptyText(p.device)) return;
    const started = {
      id: p.id,
      kind: p.kind as HelperKind,
      device: p.device as string,
      ...(MODES.includes(p.mode) ? { mode: p.mode as VoiceMode } : {}),
      ...(typeof p.no_images === "boolean" ? { noImages: p.no_images } : {}),
    };
    if (startedAbandoned(helperKey(started.kind, started.device), started.id)) return;
    replaceStreams((s) => helperStarted(s, started, Date.now()));
  },
  "helper-error"(p) {
    if (!isObject(p) || !HELPER_KINDS.includes(p.kind) || !nonEmptyText(p.device)) return;
    const device = p.device as string;
    const reason = toApiError(
      typeof p.error === "string" ? p.error : "error: the helper did not start",
      device,
    ).message;
    replaceStreams((s) => helperFailed(s, p.kind as HelperKind, device, reason, Date.now()));
  },
  "helper-line"(p) {
    if (!isObject(p) || !isId(p.id) || typeof p.line !== "string") return;
    replaceStreams((s) => helperLine(s, p.id as number, p.line as string));
  },
  "helper-exit"(p) {
    if (!isObject(p) || !isId(p.id)) return;
    replaceStreams((s) =>
      helperExited(s, p.id as number, typeof p.code === "number" ? p.code : null, p.signal === true),
    );
  },
};

let listening = false;

/** Registers the native event listeners once per page load; they are never removed. */
export function listenStreamEvents(): void {
  if (listening || !insideApp()) return;
  listening = true;
  for (const [name, handle] of Object.entries(streamEventHandlers))
    void listen(name, (e) => handle(e.payload)).catch(() => undefined);
}

// ---- streams started, refreshed and stopped ----------------------------------------------------

export const DISPLAY_REFRESH_MS = 20_000;

function clearRefresh(deviceId: string): void {
  const timer = refreshTimers.get(`displays:${deviceId}`);
  if (timer !== undefined) clearInterval(timer);
  refreshTimers.delete(`displays:${deviceId}`);
}

/** Sends the computer's screen list to its running viewer; failures change nothing. */
export async function pushDisplays(deviceId: string, maxAgeMs = 5000): Promise<void> {
  if (!streamSnapshot().streams[deviceId]) return;
  let list: DisplayEntry[];
  try {
    list = await cachedDisplays(deviceId, maxAgeMs);
  } catch {
    return;
  }
  updateStream(deviceId, (r) => ({ ...r, displays: list }));
  const pid = streamSnapshot().streams[deviceId]?.pid ?? 0;
  if (pid !== 0)
    await command("stream_command", { pid, command: { cmd: "set_displays", displays: list } }).catch(() => undefined);
}

export function registerStream(deviceId: string, preset: string, pid: number): void {
  listenStreamEvents();
  const old = streamSnapshot().streams[deviceId];
  if (old && old.pid !== pid) retire(old.pid);
  replaceStreams((s) => registered(s, deviceId, preset, pid, readChosenScreen(deviceId), Date.now()));
  clearRefresh(deviceId);
  const timer = setInterval(() => {
    if (streamSnapshot().streams[deviceId]) void pushDisplays(deviceId);
    else clearRefresh(deviceId);
  }, DISPLAY_REFRESH_MS);
  refreshTimers.set(`displays:${deviceId}`, timer);
  if (pid !== 0) replayEarly(pid, deviceId);
}

/** Ends the computer's stream and forgets it; how the viewer ends arrives later as events. */
export async function stopStreamSession(deviceId: string): Promise<void> {
  const record = streamSnapshot().streams[deviceId];
  if (!record) return;
  clearRefresh(deviceId);
  retire(record.pid);
  replaceStreams((s) => put(s, "streams", deviceId, undefined));
  if (record.pid !== 0) await command("stream_stop", { pid: record.pid }).catch(() => undefined);
}
