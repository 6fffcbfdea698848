// The panel that runs everything streaming to or from one other computer (inline on its page, or
// in the floating dock while that page is not open), and the screen picker inside it. What they
// hold and do is in stream/controls-state.ts; here they are drawn.
import { useLayoutEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { useMatch } from "react-router-dom";
import { MonitorPlay, X } from "lucide-react";
import { streamEndText } from "../../copy/streams";
import type { Device } from "../../model/devices";
import { useDevices } from "../../model/store";
import { renameStreamNames, screenDetail, shortPresetName, streamPresets } from "../../stream/prefs";
import { useStreamStore, type HelperKind, type HelperRecord, type StreamRecord } from "../../stream/store";
import { useApp } from "../kit/toasts-and-dialog";
import { ChoiceGroup, Spinner, Switch, Tip, whileBusy } from "../kit/controls";
import { dockPlace, useFocusPlace } from "../kit/focus";
import { InlineApproval } from "../kit/inline-approval";
import { COMPUTER_ROUTE } from "../kit/routes";
import { useScreenPicker, useStreamControls } from "../../stream/controls-state";

// ---- small parts -------------------------------------------------------------------------------

export function HelperStatusLine({
  kind,
  state,
  device,
}: {
  kind: HelperKind;
  state: HelperRecord | undefined;
  device: string;
}) {
  if (!state) return null;
  switch (state.status) {
    case "reconnecting":
      return (
        <p className="helper-line small">
          <Spinner /> Connection to {device} dropped.{" "}
          {kind === "voice"
            ? "Reconnecting, and your microphone setting stays on."
            : "Reconnecting; nothing is lost, new copies sync once it is back."}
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

function Row({
  title,
  description,
  children,
  testId,
}: {
  title: string;
  description: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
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

export const BACK_ONLINE_MS = 8000;

/** The words of the state chip; `tone` warn while the connection is away. */
export function chipText(
  stream: StreamRecord | undefined,
  now: number,
): { text: string; tone?: "warn"; spin?: boolean } {
  if (stream?.phase === "reconnecting" && stream.reconnect?.reason !== undefined)
    return { text: "Reconnecting", tone: "warn", spin: true };
  if (stream?.recoveredAt !== undefined && now - stream.recoveredAt < BACK_ONLINE_MS) return { text: "Back online" };
  if (!stream) return { text: "Not streaming" };
  const minutes = Math.floor((now - stream.startedAt) / 60_000);
  return {
    text: `Streaming · ${shortPresetName(stream.preset)} · ${minutes < 1 ? "under a minute" : `${minutes} min`}`,
  };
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

export function ScreenPicker({ device, stream }: { device: Device; stream: StreamRecord | undefined }) {
  const { toast } = useApp();
  const picker = useScreenPicker(device, stream, toast);
  const { list, haveList, state } = picker;
  const name = device.name;

  let description: ReactNode;
  if (!picker.supports || (state === "unavailable" && !haveList))
    description = `${name} does not report its screens yet. Update ZV there to choose one.`;
  else if (state === "loading" && !haveList)
    description = (
      <>
        <Spinner /> Looking at {name}'s screens…
      </>
    );
  else if (state === "error" && !haveList) description = `Could not read ${name}'s screens right now.`;
  else if (list.length === 0)
    description = `No screen to stream right now. Nobody is signed in at a desktop on ${name}.`;
  else if (list.length === 1)
    description = (
      <>
        One screen: <span className="mono-plain">{screenDetail(list[0])}</span>.
      </>
    );
  else if (picker.reconnecting)
    description = "Waiting for the connection to come back. You can pick a screen again after that.";
  else if (stream?.switching === undefined) {
    if (stream?.displaySupported === false)
      description = `${name}'s stream service cannot switch screens yet, so it always shows its default one. Update the RI Vidovo host there.`;
    else
      description = stream
        ? "Pick another screen and the stream switches without closing."
        : "Choose what you see when the stream starts.";
  } else
    description = (
      <>
        <Spinner /> Switching screens. This takes about five seconds; the window keeps its last picture.
      </>
    );

  const notice = picker.notice;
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
          value={picker.current}
          disabled={picker.disabled}
          onChoose={picker.choose}
          choices={picker.options.map((o) => ({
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

type Controls = ReturnType<typeof useStreamControls>;

export function StreamControls({ device, variant }: { device: Device; variant: "inline" | "dock" }) {
  // Stream and Stop replace each other, and the keyboard goes with them; the panel gives it up when
  // it goes (the dock's panel with its stream, to the card's Stream).
  const place = variant === "dock" ? dockPlace(device.id) : `controls:${device.id}`;
  const panelPlace = useFocusPlace<HTMLElement>(place, []);
  const streamPlace = useFocusPlace<HTMLButtonElement>(place);
  const fullscreenPlace = useFocusPlace<HTMLButtonElement>(place, []);
  const stopPlace = useFocusPlace<HTMLButtonElement>(place);
  const { toast } = useApp();
  const c = useStreamControls(device, toast);
  const { stream, now } = c;
  const name = device.name;
  const chip = chipText(stream, now);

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
          <button type="button" className="btn icon small" aria-label="Hide stream controls" onClick={c.hide}>
            <X size={16} aria-hidden />
          </button>
        )}
      </div>
      <div className="net-line small" data-testid="stream-stats">
        <span>{networkText(stream)}</span>
        <Tip text={`Round trip to ${name}`}>
          <span className="muted">{c.ping === null ? "" : `${c.ping} ms`}</span>
        </Tip>
      </div>
      {c.reconnectingWithReason && stream?.reconnect && (
        <div className="callout warn" data-testid="reconnecting">
          <span>
            <b>
              {stream.reconnect.reason === "host_ended"
                ? `${name} is restarting its stream service.`
                : `The connection to ${name} dropped.`}
            </b>{" "}
            ZV keeps your window and picture and tries again on its own
            {stream.reconnect.attempt > 0
              ? ` (try ${stream.reconnect.attempt}, ${Math.max(1, Math.round((now - stream.reconnect.since) / 1000))} s so far)`
              : ""}
            .
          </span>
        </div>
      )}
      {c.showEnd && <EndNote device={device} controls={c} />}
      <Row
        title="Quality"
        description={
          c.reconnectingWithReason
            ? "Waiting for the connection to come back."
            : c.reconnecting
              ? "Applying: the stream reconnects for a moment."
              : stream
                ? "Changes apply to the running stream."
                : c.selected.detail
        }
      >
        <ChoiceGroup
          className="segmented"
          label="Stream quality"
          testId="stream-quality"
          value={c.preset}
          disabled={c.reconnecting}
          onChoose={c.choosePreset}
          choices={streamPresets.map((p) => ({ value: p.id, label: shortPresetName(p.id) }))}
        />
      </Row>
      <div className="row">
        {!stream ? (
          <Tip text={c.block}>
            {/* While its launch runs it stays focusable (aria-disabled), so the keyboard that pressed it stays. */}
            <button
              ref={streamPlace}
              type="button"
              className="btn primary"
              disabled={c.block !== null}
              aria-disabled={c.step !== null || undefined}
              aria-busy={c.step !== null || undefined}
              onClick={c.launch}
              data-testid="controls-stream"
            >
              {c.step !== null ? (
                <>
                  <Spinner /> {c.step}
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
              onClick={c.toggleFullscreen}
              data-testid="controls-fullscreen"
            >
              {stream.settings?.fullscreen ? "Window" : "Fullscreen"}
            </button>
            <button ref={stopPlace} type="button" className="btn" onClick={c.stop} data-testid="controls-stop">
              Stop
            </button>
          </>
        )}
      </div>
      {!device.isThisMachine && <ScreenPicker device={device} stream={stream} />}
      <HelperRows device={device} controls={c} />
    </section>
  );
}

/** How the last stream ended, while that is still worth telling, with Pair again where it was forgotten. */
function EndNote({ device, controls: c }: { device: Device; controls: Controls }) {
  const { endedEntry, pairing } = c;
  const name = device.name;
  // Pair again stays focusable while its pairing runs, and its approval callout gives the keyboard back.
  const pairPlace = `ended-pair:${device.id}`;
  const pairAgain = useFocusPlace<HTMLButtonElement>(pairPlace);
  if (!endedEntry) return null;
  return (
    <>
      <div className="callout warn" role="alert" data-testid="stream-ended">
        <span>{renameStreamNames(streamEndText(endedEntry.reason, endedEntry.message))}</span>
        {endedEntry.reason === "not_paired" && (
          <Tip text={c.block}>
            <button
              ref={pairAgain}
              type="button"
              className="btn small"
              {...whileBusy(c.pairingRuns, c.block !== null)}
              onClick={() => {
                if (!c.pairingRuns) c.pairAgain();
              }}
              data-testid="ended-pair-again"
            >
              {c.pairingRuns && <Spinner />} {pairing?.phase === "waiting" ? `Approve on ${name}` : "Pair again"}
            </button>
          </Tip>
        )}
      </div>
      {endedEntry.reason === "not_paired" && pairing?.phase === "waiting" && (
        <InlineApproval device={device.id} match={/stream\/pair/} returnTo={pairPlace} />
      )}
    </>
  );
}

/** The microphone, speaker and clipboard switches, each with how its helper stands. */
function HelperRows({ device, controls: c }: { device: Device; controls: Controls }) {
  const { voice, clip, mic, micOn, speakerOn } = c;
  const name = device.name;
  // The approval callout of a starting helper gives the keyboard back to the switch that started it.
  const helperPlace = `helpers:${device.id}`;
  const starting = clip?.status === "starting" ? "clip" : micOn ? "mic" : "speaker";
  const micSwitch = useFocusPlace<HTMLButtonElement>(helperPlace, starting === "mic" ? [helperPlace] : []);
  const speakerSwitch = useFocusPlace<HTMLButtonElement>(helperPlace, starting === "speaker" ? [helperPlace] : []);
  const clipSwitch = useFocusPlace<HTMLButtonElement>(helperPlace, starting === "clip" ? [helperPlace] : []);
  const needsNewer = (feature: string) => `${feature} needs a newer ZV on ${name}. Update ZV there.`;
  return (
    <>
      <Row
        title="Microphone"
        description={
          c.voiceCap
            ? `Apps on ${name} hear your microphone. It goes over your private network and nowhere else.`
            : needsNewer("Voice")
        }
      >
        <Switch
          on={micOn}
          label="Microphone"
          disabled={!c.voiceUsable}
          onChange={(on) => c.applyVoice(on, speakerOn)}
          testId="microphone-switch"
          buttonRef={micSwitch}
        />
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
          {c.stats && <p className="small muted">{c.stats}</p>}
        </div>
      )}
      <Row
        title="Speaker only"
        description={
          c.stream
            ? "A stream already carries the sound. Close it to listen to this computer without video."
            : c.voiceCap
              ? `Hear ${name}'s sound here without opening a stream.`
              : needsNewer("Voice")
        }
      >
        <Switch
          on={speakerOn}
          label="Speaker only"
          disabled={!c.voiceUsable || c.stream !== undefined}
          onChange={(on) => c.applyVoice(micOn, on)}
          testId="speaker-switch"
          buttonRef={speakerSwitch}
        />
      </Row>
      {speakerOn && !micOn && <HelperStatusLine kind="voice" state={voice} device={name} />}
      <Row
        title="Clipboard sync"
        description={
          c.clipCap
            ? "Copy on one computer, paste on the other, both ways while this is on. Large items are skipped, never cut."
            : needsNewer("Clipboard sync")
        }
      >
        <Switch
          on={c.clipOn}
          label="Clipboard sync"
          disabled={!c.clipUsable}
          onChange={c.setClip}
          testId="clipboard-switch"
          buttonRef={clipSwitch}
        />
      </Row>
      <HelperStatusLine kind="clip" state={clip} device={name} />
      {!c.clipOn && c.clipCap && (
        <label className="small check">
          <input type="checkbox" checked={c.includeImages} onChange={(e) => c.setIncludeImages(e.target.checked)} />{" "}
          Include images
        </label>
      )}
      {(voice?.status === "starting" || clip?.status === "starting") && (
        <InlineApproval device={device.id} match={/voice|clipboard/} returnTo={helperPlace} />
      )}
    </>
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
