// Opening a stream to another computer: the checks that nothing unsafe is streamed, pairing when
// needed, the choice of screen, then the viewer. The launch never rejects; every outcome is a
// result with the sentence to show.
import { command } from "../ipc/commands";
import { isObject } from "../base/coerce";
import { LAUNCH_STEPS, VIEWER_MISSING } from "../copy/streams";
import { streamTarget, streamWhyText, type Device } from "../model/devices";
import { toApiError } from "../model/errors";
import { getPairing, pairDevice, pairingStatus } from "./pairing";
import { facade } from "../model/store";
import { cachedDisplays, readChosenScreen, streamableDisplays } from "./prefs";
import { forgetViewer, registerStream } from "./store";

export interface LaunchResult {
  ok: boolean;
  message: string;
  pid?: number;
}

/** Set `cancelled` to true to drop the launch's outcome (and stop a viewer it started). */
export interface LaunchSignal {
  cancelled: boolean;
}

export async function streamEnv(): Promise<{ installed: boolean }> {
  const answer = await command("stream_env");
  return { installed: isObject(answer) && answer.installed === true };
}

/** Why the stream host's status forbids streaming from it; null when nothing does. */
export function hostProblem(status: unknown, device: Device, ip: string): string | null {
  const s = isObject(status) ? status : {};
  const name = device.name;
  if (s.installed === false)
    return `The DU Zozidi host is not installed on ${name}. It is needed on the computer you want to view.`;
  if (s.running === false) return `The DU Zozidi host is not running on ${name}. Start it there and try again.`;
  if (s.min_version_ok === false)
    return `The DU Zozidi host on ${name} is older than the minimum safe version. Update it first.`;
  const bound =
    s.bound_to_stream_address === undefined || s.bound_to_stream_address === null
      ? s.bound_to_tailnet
      : s.bound_to_stream_address;
  const direct = device.route === "direct";
  if (bound === false)
    return `The DU Zozidi host on ${name} is listening beyond the ${direct ? "home" : "private"} network, so ZV will not stream from it. Fix its bind address first.`;
  if (direct && (s.bind_mode !== "direct" || s.bind_address !== ip))
    return `The DU Zozidi host on ${name} is not on its home-network address, so nothing was sent.`;
  return null;
}

/** Which step a launch is at; the page decides by it (the wait for approval shows the request). */
export type LaunchStepKind = keyof typeof LAUNCH_STEPS;
/** A step a launch took: its words for the user, and its kind. */
export interface LaunchStep {
  text: string;
  kind: LaunchStepKind;
}
/** Hears each step a launch takes: its words for the user, and its kind. */
export type OnLaunchStep = (text: string, kind: LaunchStepKind) => void;

/** Reports `kind` with its words, so that the two never disagree. */
function report(onStep: OnLaunchStep, kind: LaunchStepKind, device: Device): void {
  const words = LAUNCH_STEPS[kind];
  onStep(typeof words === "function" ? words(device.name) : words, kind);
}

class LaunchStop {
  constructor(readonly message: string) {}
}

const PAIR_WAIT_TICK_MS = 800;

async function pairFirst(device: Device, onStep: OnLaunchStep): Promise<void> {
  report(onStep, "pairing", device);
  const tick = setInterval(() => {
    if (getPairing(device.id)?.phase === "waiting") report(onStep, "waiting", device);
  }, PAIR_WAIT_TICK_MS);
  try {
    const result = await pairDevice(device);
    if (!result.ok) throw new LaunchStop(result.message);
  } finally {
    clearInterval(tick);
  }
}

/** The stored screen when the computer still lists it as streamable; else its default screen. */
async function chosenScreen(deviceId: string): Promise<string | null> {
  const stored = readChosenScreen(deviceId);
  if (stored === "") return null;
  try {
    return streamableDisplays(await cachedDisplays(deviceId, 5000)).some((d) => d.stream_id === stored) ? stored : null;
  } catch {
    return null;
  }
}

async function launch(device: Device, presetId: string, onStep: OnLaunchStep): Promise<number> {
  if (!(await streamEnv()).installed) throw new LaunchStop(VIEWER_MISSING);
  const target = streamTarget(device);
  if (!target) throw new LaunchStop(streamWhyText(device) ?? `ZV has no safe address for ${device.name} yet.`);

  report(onStep, "checkingHost", device);
  let status: unknown = null;
  try {
    status = await facade.streamStatus(device.id);
  } catch (e) {
    // A daemon that does not know the route, or whose stream host check is down, does not stop the launch.
    const error = toApiError(e, device.id);
    if (error.kind !== "unavailable" && error.kind !== "dependency") throw new LaunchStop(error.message);
  }
  const problem = status === null ? null : hostProblem(status, device, target.ip);
  if (problem) throw new LaunchStop(problem);

  report(onStep, "checkingPairing", device);
  const paired = await pairingStatus(device).then(
    (s) => s.paired,
    () => false,
  );
  if (!paired) await pairFirst(device, onStep);

  const display = await chosenScreen(device.id);
  report(onStep, "opening", device);
  const pid = await command("stream_start", {
    ip: target.ip,
    preset: presetId,
    device: device.id,
    name: device.name,
    display,
    connectId: target.connectId ?? null,
  });
  return typeof pid === "number" && Number.isSafeInteger(pid) && pid > 0 ? pid : 0;
}

function failureText(e: unknown, device: Device): string {
  if (e instanceof LaunchStop) return e.message;
  const error = toApiError(e, device.id);
  if (error.code === "forbidden" || error.status === 403)
    return `${device.name} did not allow pairing: ${error.message}`;
  if (error.code === "bad_request" && error.status === 400) return `Pairing did not complete: ${error.message}`;
  return error.message;
}

export async function openStream(
  device: Device,
  presetId: string,
  onStep: OnLaunchStep = () => undefined,
  signal?: LaunchSignal,
): Promise<LaunchResult> {
  let result: LaunchResult;
  try {
    const pid = await launch(device, presetId, onStep);
    result = { ok: true, message: `Streaming ${device.name}.`, pid };
  } catch (e) {
    result = { ok: false, message: failureText(e, device) };
  }
  if (signal?.cancelled) {
    if (result.pid) {
      forgetViewer(result.pid);
      await command("stream_stop", { pid: result.pid }).catch(() => undefined);
    }
    return { ok: false, message: "Cancelled." };
  }
  if (result.ok) registerStream(device.id, presetId, result.pid ?? 0);
  return result;
}
