// The requests waiting on the computers for someone to approve them, and deciding them: with this
// computer's approver key when the computer is another one.
import { command } from "../ipc/commands";
import { asList, asText, asTime, isFailureStatus, isObject, timeMs } from "../base/coerce";
import { thisMachineLabelCap } from "../copy/os";
import { ApiError, withApiError } from "./errors";
import { cachedDevices, resolveDevice, timeAgo, type Device } from "./devices";
import { acrossDevices, deviceJson, httpError, readableAnswer, type FanOut } from "./daemon";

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

/** The name of the computer that holds a request, as the person knows it: its id only when it has no name. */
export function approvalHostName(a: Pick<Approval, "device" | "deviceName">): string {
  return a.deviceName || a.device;
}

/** A daemon's time as given when it can be read as a date; otherwise the fallback, so the card's age and countdown stay true. */
function readableTime(value: unknown, fallback: number): string {
  const time = asTime(value);
  return time !== undefined && timeMs(time) !== null ? time : new Date(fallback).toISOString();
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
    created_at: readableTime(e.created_at, now),
    expires_at: readableTime(e.expires_at, now + 120_000),
    ...(summary === REDACTED_SUMMARY ? { redacted: true as const } : {}),
    ...(mine ? { mine: true as const } : {}),
    ...(direct ? { direct: true as const } : {}),
    deviceName: device.name,
  };
}

export async function listApprovals(): Promise<FanOut<Approval>> {
  const self = (await cachedDevices()).find((d) => d.isThisMachine);
  return acrossDevices(async (device) =>
    asList(await deviceJson(device.id, "GET", "/v1/approvals"), "approvals").map((e) =>
      approvalRecord(e, device, self),
    ),
  );
}

export async function decideApproval(
  id: string,
  approvalId: string,
  decision: "approve" | "deny",
  remember = false,
): Promise<void> {
  const device = await resolveDevice(id);
  const signed = !device.isThisMachine;
  const resp = readableAnswer(
    await withApiError(
      command("approver_decide", { ip: device.ip, id: approvalId, decision, remember: Boolean(remember), signed }),
      id,
    ),
    id,
  );
  if (!isFailureStatus(resp.status)) return;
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
export function approvalMatches(
  approval: Approval,
  deviceId: string,
  pattern?: RegExp | null,
  scope?: string | null,
): boolean {
  if (approval.device !== deviceId) return false;
  if (isRedacted(approval))
    return approval.mine === true && (scope === undefined || scope === null || approval.scope === scope);
  // search() ignores lastIndex, so a global pattern gives the same answer every time.
  return pattern === undefined || pattern === null || approval.endpoint.search(pattern) >= 0;
}

/** A redacted approval on another computer's direct route can only be decided on that computer. */
export function decidableHere(approval: Pick<Approval, "summary" | "direct">): boolean {
  return !(isRedacted(approval) && approval.direct === true);
}
