// The state of the stream controls of one other computer and of the screen picker inside them:
// the chosen quality, the launch in hand, the voice and clipboard helpers, the round trip and the
// other computer's screens, and the actions that change them.
import { useEffect, useState } from "react";
import { currentOs } from "../platform/os";
import { copy } from "../copy/os";
import { hasCapability, streamBlockReason, type Device } from "../model/devices";
import { toApiError } from "../model/errors";
import { useClock } from "../model/hooks/clock";
import type { Say } from "../model/say";
import { facade } from "../model/store";
import type { DisplayEntry } from "../model/streams";
import { isRunning, pairDevice, usePairing } from "./pairing";
import {
  chooseStreamDisplay,
  helperState,
  hideStreamControls,
  microphoneStatus,
  openPrivacyPane,
  pingDevice,
  requestMicrophone,
  setStreamFullscreen,
  setStreamQuality,
  startClipboardSync,
  startVoice,
  stopHelper,
} from "./actions";
import { openStream } from "./launch";
import {
  cachedDisplays,
  presetById,
  readChosenScreen,
  readPreset,
  screenDetail,
  screenLabel,
  streamableDisplays,
  writeChosenScreen,
  writePreset,
} from "./prefs";
import { listenStreamEvents, stopStreamSession, useStreamStore, type HelperRecord, type StreamRecord } from "./store";

// ---- polls -------------------------------------------------------------------------------------

export const PING_MS = 4000;
export const VOICE_INFO_MS = 2000;

/** Runs `look` now and every `periodMs` while enabled; a look that lands after a change is dropped. */
function usePoll(key: string, enabled: boolean, periodMs: number, look: (live: () => boolean) => void): void {
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    const run = () => look(() => live);
    run();
    const timer = setInterval(run, periodMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the look is fixed per key; a new closure each render must not restart the timer
  }, [key, enabled, periodMs]);
}

/** The round trip now and every few seconds while enabled; the last value stays when it is not. */
export function usePing(deviceId: string, enabled: boolean): number | null {
  const [ms, setMs] = useState<number | null>(null);
  usePoll(
    deviceId,
    enabled,
    PING_MS,
    (live) => void pingDevice(deviceId).then((v) => live() && v !== null && setMs(v)),
  );
  return ms;
}

interface VoiceInfo {
  sessions: { mode?: unknown; rtt_ms?: unknown; jitter_ms?: unknown; lost?: unknown }[];
  virtual_mic?: { state?: unknown; name?: unknown; how_to_use?: unknown };
}

function readVoiceInfo(answer: unknown): VoiceInfo {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const sessions = Array.isArray(a.sessions) ? a.sessions.filter((s) => typeof s === "object" && s !== null) : [];
  const mic =
    typeof a.virtual_mic === "object" && a.virtual_mic !== null
      ? (a.virtual_mic as VoiceInfo["virtual_mic"])
      : undefined;
  return { sessions: sessions as VoiceInfo["sessions"], ...(mic ? { virtual_mic: mic } : {}) };
}

export function useVoiceInfo(deviceId: string, enabled: boolean): VoiceInfo | null {
  const [info, setInfo] = useState<VoiceInfo | null>(null);
  usePoll(
    deviceId,
    enabled,
    VOICE_INFO_MS,
    (live) =>
      void facade.voiceInfo(deviceId).then(
        (a) => live() && setInfo(readVoiceInfo(a)),
        () => undefined,
      ),
  );
  return enabled ? info : null;
}

// ---- screen picker -----------------------------------------------------------------------------

export type PickerState = "loading" | "ok" | "unavailable" | "error";
export const PICKER_REFRESH_MS = 20_000;
export const NOTICE_SHOWN_MS = 12_000;
const UNSUPPORTED_LIST = /404|501|unsupported|no such endpoint|not available/i;

/**
 * The screens of `device` to stream from: its own list (read again every little while) until a
 * running `stream` brings one, and the screen chosen, stored for the next launch or switched to
 * in the running stream. `state` says how the last read of the list went.
 */
export function useScreenPicker(device: Device, stream: StreamRecord | undefined, toast: Say) {
  const supports = !device.info || hasCapability(device, "stream_displays") || hasCapability(device, "displays");
  const reachable = device.online && device.daemon === "ok";
  const [own, setOwn] = useState<DisplayEntry[] | null>(null);
  const [state, setState] = useState<PickerState>("loading");
  const [stored, setStored] = useState(() => readChosenScreen(device.id));

  useEffect(() => setStored(readChosenScreen(device.id)), [device.id]);
  useEffect(() => {
    if (!reachable || !supports) return;
    let live = true;
    const look = () =>
      void cachedDisplays(device.id).then(
        (list) => live && (setOwn(list), setState("ok")),
        (e) => {
          const error = toApiError(e);
          if (live)
            setState(UNSUPPORTED_LIST.test(`${error.status} ${error.code} ${error.message}`) ? "unavailable" : "error");
        },
      );
    look();
    const timer = setInterval(look, PICKER_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [device.id, reachable, supports]);

  const name = device.name;
  const list = streamableDisplays(stream?.displays ?? own ?? []);
  const haveList = (stream?.displays ?? own) !== null && (stream?.displays ?? own) !== undefined;
  const current = stream ? (stream.switching ?? stream.display) : stored;

  const choose = (id: string) => {
    if (id === current) return;
    writeChosenScreen(device.id, id);
    setStored(id);
    if (stream) chooseStreamDisplay(device.id, id).catch((e) => toast(toApiError(e).message, "danger"));
  };

  const options = [
    { id: "", label: "Default", detail: `Let ${name} choose`, title: undefined as string | undefined },
  ].concat(
    list.map((d) => ({
      id: d.stream_id as string,
      label: screenLabel(d, list),
      detail: screenDetail(d),
      title: d.stream_id as string,
    })),
  );
  const notice =
    stream?.notice && Date.now() - stream.notice.at < NOTICE_SHOWN_MS && stream.phase !== "reconnecting"
      ? stream.notice
      : null;
  return {
    supports,
    state,
    list,
    haveList,
    current,
    options,
    notice,
    choose,
    reconnecting: stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined,
    disabled: stream?.phase === "reconnecting" || stream?.displaySupported === false || stream?.phase === "starting",
  };
}

// ---- the controls ------------------------------------------------------------------------------

export const ENDED_SHOWN_MS = 10 * 60_000;

const active = (h: HelperRecord | undefined) =>
  h !== undefined && (h.status === "starting" || h.status === "running" || h.status === "reconnecting");

function voiceStats(info: VoiceInfo | null, mode: string | undefined): string | null {
  if (!info || info.sessions.length === 0) return null;
  const s = info.sessions.find((x) => x.mode === mode) ?? info.sessions[0];
  const rtt = typeof s.rtt_ms === "number" ? `rtt ${Math.round(s.rtt_ms)} ms · ` : "";
  const jitter = typeof s.jitter_ms === "number" ? s.jitter_ms : 0;
  const lost = typeof s.lost === "number" ? s.lost : 0;
  return `${rtt}jitter ${jitter.toFixed(1)} ms · lost ${lost}`;
}

/**
 * Everything the stream controls of `device` show and do. `step` is the launch in hand ("Starting"
 * and the steps after it) or null; `now` moves every second while the connection is away or just
 * came back, every quarter of a minute otherwise; `showEnd` says whether the last stream's end is
 * still worth telling.
 */
export function useStreamControls(device: Device, toast: Say) {
  const snap = useStreamStore();
  const stream = snap.streams[device.id];
  const voice = helperState(snap, "voice", device.id);
  const clip = helperState(snap, "clip", device.id);
  const endedEntry = snap.ended[device.id];
  const pairing = usePairing(device.id);
  const [preset, setPreset] = useState(() => stream?.preset ?? readPreset());
  const [step, setStep] = useState<string | null>(null);
  const [includeImages, setIncludeImages] = useState(true);
  const fast = stream?.phase === "reconnecting" || stream?.recoveredAt !== undefined;
  const now = useClock(fast ? 1000 : 15_000);
  const ping = usePing(device.id, device.online && device.daemon === "ok");
  const voiceInfo = useVoiceInfo(device.id, voice?.status === "running");

  useEffect(() => listenStreamEvents(), []);
  useEffect(() => {
    if (stream?.preset) setPreset(stream.preset);
  }, [stream?.preset]);

  const hasInfo = device.info !== undefined;
  const micOn = active(voice) && (voice?.mode === "mic" || voice?.mode === "duplex");
  const speakerOn = active(voice) && (voice?.mode === "speaker" || voice?.mode === "duplex");

  const launch = async () => {
    writePreset(preset);
    setStep("Starting");
    await stopStreamSession(device.id);
    const result = await openStream(device, preset, setStep);
    setStep(null);
    toast(result.message, result.ok ? "ok" : "danger");
  };

  const choosePreset = (id: string) => {
    setPreset(id);
    writePreset(id);
    if (stream) setStreamQuality(device.id, id).catch((e) => toast(toApiError(e).message, "danger"));
  };

  const applyVoice = async (mic: boolean, speaker: boolean) => {
    if (!mic && !speaker) {
      await stopHelper("voice", device.id);
      return;
    }
    if (currentOs() === "macos" && mic && !micOn) {
      const permission = await microphoneStatus();
      if (permission === "denied") {
        toast(copy().allowDenied("RI Vidovo"), "danger");
        await openPrivacyPane("microphone").catch(() => undefined);
        return;
      }
      if (permission === "unknown") {
        try {
          await requestMicrophone();
        } catch (e) {
          toast(toApiError(e).message || "Could not ask for the microphone.", "danger");
          return;
        }
      }
    }
    await startVoice(device, mic && speaker ? "duplex" : mic ? "mic" : "speaker");
  };

  const pairAgain = async () => {
    const outcome = await pairDevice(device, true);
    toast(outcome.message, outcome.ok ? "ok" : "danger");
  };

  return {
    stream,
    voice,
    clip,
    endedEntry,
    pairing,
    block: streamBlockReason(device),
    now,
    ping,
    preset,
    selected: presetById(preset),
    step,
    includeImages,
    setIncludeImages,
    voiceCap: !hasInfo || hasCapability(device, "voice"),
    clipCap: !hasInfo || hasCapability(device, "clipboard_sync"),
    voiceUsable: hasInfo && hasCapability(device, "voice"),
    clipUsable: hasInfo && hasCapability(device, "clipboard_sync"),
    micOn,
    speakerOn,
    clipOn: active(clip),
    mic: voiceInfo?.virtual_mic,
    stats: micOn ? voiceStats(voiceInfo, voice?.mode) : null,
    reconnecting: stream?.phase === "reconnecting",
    reconnectingWithReason: stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined,
    showEnd:
      !stream && endedEntry !== undefined && now - endedEntry.at < ENDED_SHOWN_MS && endedEntry.reason !== "user",
    pairingRuns: isRunning(pairing),
    /** Stream's press: a launch already in hand is not started twice. */
    launch: () => {
      if (step === null) void launch();
    },
    choosePreset,
    applyVoice: (mic: boolean, speaker: boolean) => void applyVoice(mic, speaker),
    setClip: (on: boolean) => void (on ? startClipboardSync(device, !includeImages) : stopHelper("clip", device.id)),
    pairAgain: () => void pairAgain(),
    toggleFullscreen: () =>
      void (stream && setStreamFullscreen(device.id, !stream.settings?.fullscreen).catch(() => undefined)),
    stop: () => void stopStreamSession(device.id),
    /** Takes the dock's panel away; the stream runs on. */
    hide: () => hideStreamControls(device.id),
  };
}
