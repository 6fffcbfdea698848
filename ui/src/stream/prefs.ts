// The pieces of stream state that several screens share: the quality presets, the stored preset
// and screen choice, the names shown for a computer's screens, and the short-lived cache of each
// computer's screen list.
import { loadPref, removePref, savePref } from "../platform/storage";
import { rewriteProductNames } from "../copy/streams";
import { facade } from "../model/store";
import type { DisplayEntry } from "../model/streams";

export interface StreamPreset {
  id: string;
  label: string;
  detail: string;
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
}

export const streamPresets: readonly StreamPreset[] = [
  {
    id: "1080p60",
    label: "1080p · 60 FPS",
    detail: "Lowest latency, 20 Mbps",
    width: 1920,
    height: 1080,
    fps: 60,
    bitrateKbps: 20000,
  },
  {
    id: "1440p120",
    label: "1440p · 120 FPS",
    detail: "Smooth motion, 50 Mbps",
    width: 2560,
    height: 1440,
    fps: 120,
    bitrateKbps: 50000,
  },
  {
    id: "4k60",
    label: "4K · 60 FPS",
    detail: "Sharpest image, 80 Mbps",
    width: 3840,
    height: 2160,
    fps: 60,
    bitrateKbps: 80000,
  },
];

export const DEFAULT_PRESET = "1080p60";

export function presetById(id: string): StreamPreset {
  return streamPresets.find((p) => p.id === id) ?? streamPresets[0];
}

/** "1080p", "1440p", "4K": the label before its " · ". */
export function shortPresetName(id: string): string {
  return presetById(id).label.split(" · ")[0];
}

export function readPreset(): string {
  const stored = loadPref("preset");
  return streamPresets.some((p) => p.id === stored) ? (stored as string) : DEFAULT_PRESET;
}

export function writePreset(id: string): void {
  savePref("preset", id);
}

export function readChosenScreen(deviceId: string): string {
  return loadPref(`display.${deviceId}`) ?? "";
}

/** The empty choice ("let the computer choose") is stored as no key at all. */
export function writeChosenScreen(deviceId: string, streamId: string): void {
  if (streamId === "") removePref(`display.${deviceId}`);
  else savePref(`display.${deviceId}`, streamId);
}

export function presetFor(width: number, height: number, fps: number): string | null {
  return streamPresets.find((p) => p.width === width && p.height === height && p.fps === fps)?.id ?? null;
}

/** Texts from the stream host or viewer never name the open-source programs behind them. */
export const renameStreamNames = rewriteProductNames;

// ---- screens -----------------------------------------------------------------------------------

export function streamableDisplays(list: readonly DisplayEntry[]): DisplayEntry[] {
  return list.filter((d) => typeof d.stream_id === "string" && d.stream_id !== "");
}

export function screenLabel(display: DisplayEntry, list: readonly DisplayEntry[]): string {
  if (display.primary) return "Main screen";
  const at = streamableDisplays(list).findIndex((d) => d.stream_id === display.stream_id);
  return (at === -1 ? "Screen" : `Screen ${at + 1}`).trim();
}

export function screenDetail(display: DisplayEntry): string {
  const name = display.name.replace(/^\\\\\.\\/, "");
  const hz = display.refresh_hz ? ` · ${Math.round(display.refresh_hz)} Hz` : "";
  return `${name} · ${display.w}×${display.h}${hz}`;
}

// ---- the screen-list cache ---------------------------------------------------------------------

const displayCache = new Map<string, { at: number; list: DisplayEntry[] }>();
const displaysInFlight = new Map<string, Promise<DisplayEntry[]>>();

/** @internal For tests. */
export function resetDisplayCache(): void {
  displayCache.clear();
  displaysInFlight.clear();
}

/** The computer's screens, reused while younger than `maxAgeMs`; one request per computer at a time. */
export function cachedDisplays(deviceId: string, maxAgeMs = 10_000): Promise<DisplayEntry[]> {
  const cached = displayCache.get(deviceId);
  if (cached && Date.now() - cached.at < maxAgeMs) return Promise.resolve(cached.list);
  const running = displaysInFlight.get(deviceId);
  if (running) return running;
  const request = facade.displays(deviceId).then(
    (list) => {
      displayCache.set(deviceId, { at: Date.now(), list });
      displaysInFlight.delete(deviceId);
      return list;
    },
    (error: unknown) => {
      displaysInFlight.delete(deviceId);
      throw error;
    },
  );
  displaysInFlight.set(deviceId, request);
  return request;
}
