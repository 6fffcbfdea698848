// The panel that runs everything streaming to or from one other computer (inline on its page, or
// in the floating dock while that page is not open), and the screen picker inside it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { useMatch } from "react-router-dom";
import { MonitorPlay, X } from "lucide-react";
import { useApp } from "./app";
import { currentOs } from "../platform/os";
import { copy } from "../copy/os";
import { streamEndText } from "../copy/streams";
import { hasCapability, streamBlockReason, type Device } from "../model/devices";
import { toApiError } from "../model/errors";
import { isRunning, pairDevice, usePairing } from "../stream/pairing";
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
} from "../stream/actions";
import { openStream } from "../stream/launch";
import {
  cachedDisplays,
  presetById,
  readChosenScreen,
  readPreset,
  renameStreamNames,
  screenDetail,
  screenLabel,
  shortPresetName,
  streamPresets,
  streamableDisplays,
  writeChosenScreen,
  writePreset,
} from "../stream/prefs";
import { listenStreamEvents, stopStreamSession, useStreamStore, type HelperKind, type HelperRecord, type StreamRecord } from "../stream/store";
import { facade, useDevices } from "../model/store";
import type { DisplayEntry } from "../model/streams";
import { ChoiceGroup, Spinner, Switch, Tip } from "./controls";
import { useFocusPlace } from "./focus";
import { useClock } from "./page";
import { InlineApproval } from "./inline-approval";
import { COMPUTER_ROUTE } from "./routes";

// ---- hooks -------------------------------------------------------------------------------------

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
  usePoll(deviceId, enabled, PING_MS, (live) => void pingDevice(deviceId).then((v) => live() && v !== null && setMs(v)));
  return ms;
}

interface VoiceInfo {
  sessions: { mode?: unknown; rtt_ms?: unknown; jitter_ms?: unknown; lost?: unknown }[];
  virtual_mic?: { state?: unknown; name?: unknown; how_to_use?: unknown };
}

function readVoiceInfo(answer: unknown): VoiceInfo {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const sessions = Array.isArray(a.sessions) ? a.sessions.filter((s) => typeof s === "object" && s !== null) : [];
  const mic = typeof a.virtual_mic === "object" && a.virtual_mic !== null ? (a.virtual_mic as VoiceInfo["virtual_mic"]) : undefined;
  return { sessions: sessions as VoiceInfo["sessions"], ...(mic ? { virtual_mic: mic } : {}) };
}

export function useVoiceInfo(deviceId: string, enabled: boolean): VoiceInfo | null {
  const [info, setInfo] = useState<VoiceInfo | null>(null);
  usePoll(deviceId, enabled, VOICE_INFO_MS, (live) =>
    void facade.voiceInfo(deviceId).then(
      (a) => live() && setInfo(readVoiceInfo(a)),
      () => undefined,
    ),
  );
  return enabled ? info : null;
}

// ---- small parts -------------------------------------------------------------------------------

export function HelperStatusLine({ kind, state, device }: { kind: HelperKind; state: HelperRecord | undefined; device: string }) {
  if (!state) return null;
  switch (state.status) {
    case "reconnecting":
      return (
        <p className="helper-line small">
          <Spinner /> Connection to {device} dropped.{" "}
          {kind === "voice" ? "Reconnecting, and your microphone setting stays on." : "Reconnecting; nothing is lost, new copies sync once it is back."}
        </p>
      );
    case "starting":
      return (
        <p className="helper-line small">
          <Spinner /> Starting. If {device} asks first, approve it below.
        </p>
      );
    case "error":
      return (
        <p className="helper-line small danger" role="alert">
          {renameStreamNames(state.reason ?? "It stopped.")}
        </p>
      );
    case "ended":
      return <p className="helper-line small muted">Ended.</p>;
    default:
      return (
        <p className="helper-line small">
          <span className="dot on" aria-hidden /> On{kind === "clip" && state.last ? ` · ${state.last}` : ""}
        </p>
      );
  }
}

function Row({ title, description, children, testId }: { title: string; description: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <div className="control-row" data-testid={testId}>
      <div className="control-text">
        <b>{title}</b>
        <div className="small muted">{description}</div>
      </div>
      {children}
    </div>
  );
}

export const ENDED_SHOWN_MS = 10 * 60_000;
export const BACK_ONLINE_MS = 8000;
export const NOTICE_SHOWN_MS = 12_000;

/** The words of the state chip; `tone` warn while the connection is away. */
export function chipText(stream: StreamRecord | undefined, now: number): { text: string; tone?: "warn"; spin?: boolean } {
  if (stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined) return { text: "Reconnecting", tone: "warn", spin: true };
  if (stream?.recoveredAt !== undefined && now - stream.recoveredAt < BACK_ONLINE_MS) return { text: "Back online" };
  if (!stream) return { text: "Not streaming" };
  const minutes = Math.floor((now - stream.startedAt) / 60_000);
  return { text: `Streaming · ${shortPresetName(stream.preset)} · ${minutes < 1 ? "under a minute" : `${minutes} min`}` };
}

export function networkText(stream: StreamRecord | undefined): string {
  if (!stream) return "Network";
  const reconnecting = stream.phase === "reconnecting";
  const s = stream.stats;
  if (s && s.fps > 0 && !reconnecting)
    return `${s.width}x${s.height} · ${Math.round(s.fps)} fps · ${(s.bitrateKbps / 1000).toFixed(1)} Mbps · ${Math.round(s.latencyMs)} ms`;
  if (stream.phase === "starting") return "Connecting…";
  if (reconnecting) return stream.reconnect?.reason !== undefined ? "Reconnecting…" : "Applying your change…";
  return "Live";
}

// ---- screen picker -----------------------------------------------------------------------------

type PickerState = "loading" | "ok" | "unavailable" | "error";
export const PICKER_REFRESH_MS = 20_000;
const UNSUPPORTED_LIST = /404|501|unsupported|no such endpoint|not available/i;

export function ScreenPicker({ device, stream }: { device: Device; stream: StreamRecord | undefined }) {
  const { toast } = useApp();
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
          if (live) setState(UNSUPPORTED_LIST.test(`${error.status} ${error.code} ${error.message}`) ? "unavailable" : "error");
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
  const reconnecting = stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined;
  const disabled = stream?.phase === "reconnecting" || stream?.displaySupported === false || stream?.phase === "starting";

  let description: ReactNode;
  if (!supports || (state === "unavailable" && !haveList)) description = `${name} does not report its screens yet. Update ZV there to choose one.`;
  else if (state === "loading" && !haveList)
    description = (
      <>
        <Spinner /> Looking at {name}'s screens…
      </>
    );
  else if (state === "error" && !haveList) description = `Could not read ${name}'s screens right now.`;
  else if (list.length === 0) description = `No screen to stream right now. Nobody is signed in at a desktop on ${name}.`;
  else if (list.length === 1)
    description = (
      <>
        One screen: <span className="mono-plain">{screenDetail(list[0])}</span>.
      </>
    );
  else if (reconnecting) description = "Waiting for the connection to come back. You can pick a screen again after that.";
  else if (stream?.switching === undefined) {
    if (stream?.displaySupported === false)
      description = `${name}'s stream service cannot switch screens yet, so it always shows its default one. Update the RI Vidovo host there.`;
    else description = stream ? "Pick another screen and the stream switches without closing." : "Choose what you see when the stream starts.";
  } else
    description = (
      <>
        <Spinner /> Switching screens. This takes about five seconds; the window keeps its last picture.
      </>
    );

  const choose = (id: string) => {
    if (id === current) return;
    writeChosenScreen(device.id, id);
    setStored(id);
    if (stream) chooseStreamDisplay(device.id, id).catch((e) => toast(toApiError(e).message, "danger"));
  };

  const options = [{ id: "", label: "Default", detail: `Let ${name} choose`, title: undefined as string | undefined }].concat(
    list.map((d) => ({ id: d.stream_id as string, label: screenLabel(d, list), detail: screenDetail(d), title: d.stream_id as string })),
  );
  const notice = stream?.notice && Date.now() - stream.notice.at < NOTICE_SHOWN_MS && stream.phase !== "reconnecting" ? stream.notice : null;
  return (
    <div className="control-row column" data-testid="display-picker">
      <div className="control-text">
        <b>Screen</b>
        <div className="small muted">{description}</div>
      </div>
      {list.length > 1 && (
        <ChoiceGroup
          className="screen-grid"
          label={`Screen to stream from ${name}`}
          value={current}
          disabled={disabled}
          onChoose={choose}
          choices={options.map((o) => ({
            value: o.id,
            className: "screen",
            title: o.title,
            label: (
              <>
                <span>{o.label}</span>
                <span className="small muted mono-plain">{o.detail}</span>
              </>
            ),
          }))}
        />
      )}
      {notice && <p className={notice.tone === "warn" ? "small notice warn" : "small notice"}>{notice.text}</p>}
    </div>
  );
}

// ---- the controls ------------------------------------------------------------------------------

const active = (h: HelperRecord | undefined) => h !== undefined && (h.status === "starting" || h.status === "running" || h.status === "reconnecting");

function voiceStats(info: VoiceInfo | null, mode: string | undefined): string | null {
  if (!info || info.sessions.length === 0) return null;
  const s = info.sessions.find((x) => x.mode === mode) ?? info.sessions[0];
  const rtt = typeof s.rtt_ms === "number" ? `rtt ${Math.round(s.rtt_ms)} ms · ` : "";
  const jitter = typeof s.jitter_ms === "number" ? s.jitter_ms : 0;
  const lost = typeof s.lost === "number" ? s.lost : 0;
  return `${rtt}jitter ${jitter.toFixed(1)} ms · lost ${lost}`;
}

/** Where a computer's dock panel stands: the keyboard on it goes to what takes its place when it goes. */
export const dockPlace = (id: string) => `dock:${id}`;

export function StreamControls({ device, variant }: { device: Device; variant: "inline" | "dock" }) {
  const { toast } = useApp();
  // Stream and Stop replace each other, and the keyboard goes with them; the panel gives it up when
  // it goes (the dock's panel with its stream, to the card's Stream).
  const place = variant === "dock" ? dockPlace(device.id) : `controls:${device.id}`;
  const panelPlace = useFocusPlace<HTMLElement>(place, []);
  const streamPlace = useFocusPlace<HTMLButtonElement>(place);
  const fullscreenPlace = useFocusPlace<HTMLButtonElement>(place, []);
  const stopPlace = useFocusPlace<HTMLButtonElement>(place);
  const snap = useStreamStore();
  const stream = snap.streams[device.id];
  const voice = helperState(snap, "voice", device.id);
  const clip = helperState(snap, "clip", device.id);
  const endedEntry = snap.ended[device.id];
  const pairing = usePairing(device.id);
  const name = device.name;
  const block = streamBlockReason(device);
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
  const voiceCap = !hasInfo || hasCapability(device, "voice");
  const clipCap = !hasInfo || hasCapability(device, "clipboard_sync");
  const voiceUsable = hasInfo && hasCapability(device, "voice");
  const clipUsable = hasInfo && hasCapability(device, "clipboard_sync");
  const needsNewer = (feature: string) => `${feature} needs a newer ZV on ${name}. Update ZV there.`;
  const micOn = active(voice) && (voice?.mode === "mic" || voice?.mode === "duplex");
  const speakerOn = active(voice) && (voice?.mode === "speaker" || voice?.mode === "duplex");
  const reconnectingWithReason = stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined;
  const reconnecting = stream?.phase === "reconnecting";

  const chip = chipText(stream, now);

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

  const setClip = (on: boolean) => void (on ? startClipboardSync(device, !includeImages) : stopHelper("clip", device.id));

  const showEnd = !stream && endedEntry !== undefined && now - endedEntry.at < ENDED_SHOWN_MS && endedEntry.reason !== "user";
  const pairingRuns = isRunning(pairing);
  const pairAgain = async () => {
    const outcome = await pairDevice(device, true);
    toast(outcome.message, outcome.ok ? "ok" : "danger");
  };
  const mic = voiceInfo?.virtual_mic;
  const stats = micOn ? voiceStats(voiceInfo, voice?.mode) : null;
  const selected = presetById(preset);

  return (
    <section
      ref={panelPlace}
      className={`stream-controls glass ${variant === "dock" ? "glass-strong dock" : "panel"}`}
      aria-label={`Stream controls for ${name}`}
      data-testid={variant === "dock" ? "stream-dock-panel" : "stream-controls"}
    >
      <div className="panel-head">
        <h2>{variant === "dock" ? name : "Stream controls"}</h2>
        <span className={chip.tone === "warn" ? "chip warn" : "chip"} data-testid="stream-chip">
          {chip.spin && <Spinner size={12} />} {chip.text}
        </span>
        {variant === "dock" && (
          <button type="button" className="btn icon small" aria-label="Hide stream controls" onClick={() => hideStreamControls(device.id)}>
            <X size={16} aria-hidden />
          </button>
        )}
      </div>
      <div className="net-line small" data-testid="stream-stats">
        <span>{networkText(stream)}</span>
        <Tip text={`Round trip to ${name}`}>
          <span className="muted">{ping === null ? "" : `${ping} ms`}</span>
        </Tip>
      </div>
      {reconnectingWithReason && stream?.reconnect && (
        <div className="callout warn" data-testid="reconnecting">
          <span>
            <b>{stream.reconnect.reason === "host_ended" ? `${name} is restarting its stream service.` : `The connection to ${name} dropped.`}</b> ZV keeps your window and
            picture and tries again on its own
            {stream.reconnect.attempt > 0 ? ` (try ${stream.reconnect.attempt}, ${Math.max(1, Math.round((now - stream.reconnect.since) / 1000))} s so far)` : ""}.
          </span>
        </div>
      )}
      {showEnd && endedEntry && (
        <div className="callout warn" role="alert" data-testid="stream-ended">
          <span>{renameStreamNames(streamEndText(endedEntry.reason, endedEntry.message))}</span>
          {endedEntry.reason === "not_paired" && (
            <Tip text={block}>
              <button type="button" className="btn small" disabled={pairingRuns || block !== null} onClick={() => void pairAgain()} data-testid="ended-pair-again">
                {pairingRuns && <Spinner />} {pairing?.phase === "waiting" ? `Approve on ${name}` : "Pair again"}
              </button>
            </Tip>
          )}
        </div>
      )}
      {showEnd && endedEntry?.reason === "not_paired" && pairing?.phase === "waiting" && <InlineApproval device={device.id} match={/stream\/pair/} />}
      <Row
        title="Quality"
        description={
          reconnectingWithReason
            ? "Waiting for the connection to come back."
            : reconnecting
              ? "Applying: the stream reconnects for a moment."
              : stream
                ? "Changes apply to the running stream."
                : selected.detail
        }
      >
        <ChoiceGroup
          className="segmented"
          label="Stream quality"
          testId="stream-quality"
          value={preset}
          disabled={reconnecting}
          onChoose={choosePreset}
          choices={streamPresets.map((p) => ({ value: p.id, label: shortPresetName(p.id) }))}
        />
      </Row>
      <div className="row">
        {!stream ? (
          <Tip text={block}>
            {/* While its launch runs it stays focusable (aria-disabled), so the keyboard that pressed it stays. */}
            <button
              ref={streamPlace}
              type="button"
              className="btn primary"
              disabled={block !== null}
              aria-disabled={step !== null || undefined}
              aria-busy={step !== null || undefined}
              onClick={() => {
                if (step === null) void launch();
              }}
              data-testid="controls-stream"
            >
              {step !== null ? (
                <>
                  <Spinner /> {step}
                </>
              ) : (
                <>
                  <MonitorPlay size={16} aria-hidden /> Stream
                </>
              )}
            </button>
          </Tip>
        ) : (
          <>
            <button
              ref={fullscreenPlace}
              type="button"
              className="btn"
              onClick={() => void setStreamFullscreen(device.id, !stream.settings?.fullscreen).catch(() => undefined)}
              data-testid="controls-fullscreen"
            >
              {stream.settings?.fullscreen ? "Window" : "Fullscreen"}
            </button>
            <button ref={stopPlace} type="button" className="btn" onClick={() => void stopStreamSession(device.id)} data-testid="controls-stop">
              Stop
            </button>
          </>
        )}
      </div>
      {!device.isThisMachine && <ScreenPicker device={device} stream={stream} />}
      <Row title="Microphone" description={voiceCap ? `Apps on ${name} hear your microphone. It goes over your private network and nowhere else.` : needsNewer("Voice")}>
        <Switch on={micOn} label="Microphone" disabled={!voiceUsable} onChange={(on) => void applyVoice(on, speakerOn)} testId="microphone-switch" />
      </Row>
      {micOn && (
        <div className="control-more">
          <HelperStatusLine kind="voice" state={voice} device={name} />
          {mic?.state === "ready" && typeof mic.name === "string" && mic.name !== "" ? (
            <p className="small">
              On {name}, choose <b>{mic.name}</b> as the input device in the app that should hear you.
            </p>
          ) : mic && mic.state !== "ready" && typeof mic.how_to_use === "string" ? (
            <p className="small">{renameStreamNames(mic.how_to_use)}</p>
          ) : null}
          {stats && <p className="small muted">{stats}</p>}
        </div>
      )}
      <Row
        title="Speaker only"
        description={
          stream ? "A stream already carries the sound. Close it to listen to this computer without video." : voiceCap ? `Hear ${name}'s sound here without opening a stream.` : needsNewer("Voice")
        }
      >
        <Switch on={speakerOn} label="Speaker only" disabled={!voiceUsable || stream !== undefined} onChange={(on) => void applyVoice(micOn, on)} testId="speaker-switch" />
      </Row>
      {speakerOn && !micOn && <HelperStatusLine kind="voice" state={voice} device={name} />}
      <Row
        title="Clipboard sync"
        description={clipCap ? "Copy on one computer, paste on the other, both ways while this is on. Large items are skipped, never cut." : needsNewer("Clipboard sync")}
      >
        <Switch on={active(clip)} label="Clipboard sync" disabled={!clipUsable} onChange={setClip} testId="clipboard-switch" />
      </Row>
      <HelperStatusLine kind="clip" state={clip} device={name} />
      {!active(clip) && clipCap && (
        <label className="small check">
          <input type="checkbox" checked={includeImages} onChange={(e) => setIncludeImages(e.target.checked)} /> Include images
        </label>
      )}
      {(voice?.status === "starting" || clip?.status === "starting") && <InlineApproval device={device.id} match={/voice|clipboard/} />}
    </section>
  );
}

// ---- the dock ----------------------------------------------------------------------------------

/** One controls panel per running stream whose computer's page is not open and not closed here. */
export function StreamDock() {
  const { devices } = useDevices();
  const snap = useStreamStore();
  // The computer whose page is open, read as its route reads it (whole segments, decoded).
  const pageDevice = useMatch(COMPUTER_ROUTE)?.params.id;
  if (!devices) return null;
  const shown = devices.filter((d) => snap.streams[d.id] && snap.dismissed[d.id] !== true && d.id !== pageDevice);
  if (shown.length === 0) return null;
  return <DockPanels devices={shown} />;
}

/**
 * The dock floats over the window, so the page gives way to it: while it is shown its size is
 * published to the root (--dock-width, --dock-height) and the main column gains room at its end to
 * scroll what the dock covers clear of it (a page that a tool fills stands beside it instead). The
 * dock stands on the window's bottom and grows upwards, so a line that comes or goes in it would
 * move every control above it, a switch's own status line pushing the switch from under the
 * pointer: while the pointer is over it, the dock keeps its height (a new line pushes down only
 * what is below it), and takes its new size once the pointer leaves.
 */
function DockPanels({ devices }: { devices: Device[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const [held, setHeld] = useState<number | null>(null);
  useLayoutEffect(() => {
    const dock = ref.current;
    const root = document.documentElement;
    if (!dock) return;
    const publish = () => {
      root.style.setProperty("--dock-width", `${dock.offsetWidth}px`);
      root.style.setProperty("--dock-height", `${dock.offsetHeight}px`);
    };
    publish();
    root.dataset.dock = "shown";
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(publish);
    observer?.observe(dock);
    return () => {
      observer?.disconnect();
      delete root.dataset.dock;
      root.style.removeProperty("--dock-width");
      root.style.removeProperty("--dock-height");
    };
  }, []);
  return (
    <div
      className="stream-dock"
      ref={ref}
      style={held === null ? undefined : { height: held }}
      onPointerEnter={(e) => e.pointerType !== "touch" && setHeld(e.currentTarget.offsetHeight)}
      onPointerLeave={() => setHeld(null)}
    >
      {devices.map((d) => (
        <StreamControls key={d.id} device={d} variant="dock" />
      ))}
    </div>
  );
}
