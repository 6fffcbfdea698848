// What the stream controls do: commands to a running viewer, the voice and clipboard helper
// sessions, the round trip to a computer, and the microphone permission of this computer.
import { command, type HelperSpec } from "../ipc/commands";
import { insideApp } from "../ipc/core";
import type { Device } from "../model/devices";
import { ApiError, toApiError, withApiError } from "../model/errors";
import { facade } from "../model/store";
import { presetById, writeChosenScreen } from "./prefs";
import {
  abandonStart,
  helperKey,
  listenStreamEvents,
  replaceStreams,
  startAnswered,
  streamSnapshot,
  updateStream,
  withHelper,
  type HelperKind,
  type HelperRecord,
  type StreamSnapshot,
  type VoiceMode,
} from "./store";

function runningPid(deviceId: string): number | null {
  const record = streamSnapshot().streams[deviceId];
  return record && record.pid !== 0 ? record.pid : null;
}

export async function setStreamQuality(deviceId: string, presetId: string): Promise<void> {
  const pid = runningPid(deviceId);
  if (pid === null) return;
  const p = presetById(presetId);
  await withApiError(
    command("stream_command", {
      pid,
      command: { cmd: "set_quality", width: p.width, height: p.height, fps: p.fps, bitrate_kbps: p.bitrateKbps },
    }),
    deviceId,
  );
}

export async function setStreamFullscreen(deviceId: string, on: boolean): Promise<void> {
  const pid = runningPid(deviceId);
  if (pid === null) return;
  await withApiError(command("stream_command", { pid, command: { cmd: "set_fullscreen", fullscreen: on } }), deviceId);
}

/** Asks the running viewer for another screen; the outcome comes back as a viewer event. */
export async function chooseStreamDisplay(deviceId: string, streamId: string): Promise<void> {
  const record = streamSnapshot().streams[deviceId];
  if (!record) return;
  if (record.displaySupported === false)
    throw new ApiError(
      0,
      "unsupported",
      `${deviceId}'s stream service cannot switch displays. Update the RI Vidovo host there.`,
      deviceId,
    );
  writeChosenScreen(deviceId, streamId);
  updateStream(deviceId, (r) => {
    const next = { ...r, switching: streamId };
    delete next.notice;
    return next;
  });
  try {
    await command("stream_command", { pid: record.pid, command: { cmd: "set_display", display: streamId } });
  } catch (e) {
    updateStream(deviceId, (r) => {
      const next = { ...r };
      delete next.switching;
      return next;
    });
    throw toApiError(e, deviceId);
  }
}

function setDismissed(deviceId: string, value: boolean): void {
  replaceStreams((s) => ({ ...s, dismissed: { ...s.dismissed, [deviceId]: value } }));
}

export const hideStreamControls = (deviceId: string) => setDismissed(deviceId, true);
export const showStreamControls = (deviceId: string) => setDismissed(deviceId, false);

// ---- helper sessions ---------------------------------------------------------------------------

export function helperState(snap: StreamSnapshot, kind: HelperKind, deviceId: string): HelperRecord | undefined {
  return snap.helpers[helperKey(kind, deviceId)];
}

export async function stopHelper(kind: HelperKind, deviceId: string): Promise<void> {
  const key = helperKey(kind, deviceId);
  const record = streamSnapshot().helpers[key];
  if (!record) return;
  replaceStreams((s) => (s.helpers[key] === record ? withHelper(s, undefined, key) : s));
  // A start still under way is stopped once its id arrives; until then the native side may
  // already run it.
  if (record.id === null) {
    if (record.status === "starting") abandonStart(key, record);
    return;
  }
  await command("helper_stop", { id: record.id }).catch(() => undefined);
}

export async function startHelper(
  kind: HelperKind,
  device: Device,
  options: { mode?: VoiceMode; noImages?: boolean },
): Promise<void> {
  listenStreamEvents();
  await stopHelper(kind, device.id);
  const key = helperKey(kind, device.id);
  const record: HelperRecord = {
    kind,
    device: device.id,
    ...(kind === "voice" ? { mode: options.mode } : { noImages: options.noImages === true }),
    status: "starting",
    startedAt: Date.now(),
    id: null,
  };
  replaceStreams((s) => withHelper(s, record, key));
  const spec: HelperSpec = { kind, device: device.id };
  if (kind === "voice" && options.mode) spec.mode = options.mode;
  if (kind === "clip") spec.no_images = options.noImages === true;
  if (device.connectId) spec.connect_id = device.connectId;
  try {
    const answer = await command("helper_start", { spec });
    const id = typeof answer === "number" ? answer : null;
    if (startAnswered(key, record, id)) return;
    // A "helper-started" event may already have put its own record there; either carries the id.
    if (id !== null) replaceStreams((s) => (s.helpers[key] === record ? withHelper(s, { ...record, id }, key) : s));
  } catch (e) {
    if (startAnswered(key, record, null)) return;
    const reason = toApiError(e, device.id).message;
    replaceStreams((s) => (s.helpers[key] === record ? withHelper(s, { ...record, status: "error", reason }, key) : s));
  }
}

export const startVoice = (device: Device, mode: VoiceMode) => startHelper("voice", device, { mode });
export const startClipboardSync = (device: Device, noImages = false) => startHelper("clip", device, { noImages });

// ---- the computer and this computer ------------------------------------------------------------

export async function pingDevice(deviceId: string): Promise<number | null> {
  try {
    return await facade.pingMs(deviceId);
  } catch {
    return null;
  }
}

export type MicrophoneState = "granted" | "denied" | "unknown";

export async function microphoneStatus(): Promise<MicrophoneState> {
  try {
    const answer = await command("microphone_status");
    return answer === "granted" || answer === "denied" ? answer : "unknown";
  } catch {
    return "unknown";
  }
}

export async function requestMicrophone(): Promise<void> {
  await withApiError(command("microphone_request"));
}

export async function openPrivacyPane(pane: string): Promise<void> {
  if (insideApp()) await withApiError(command("open_privacy_pane", { pane }));
}
