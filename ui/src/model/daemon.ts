// Requests to the daemons of the user's computers: one computer's by its device id, or every usable
// computer's at once. A device id is resolved to its record first, and every failure, the native
// side's or the daemon's, becomes an ApiError.
import { command, type DaemonRequest, type DaemonResp } from "../ipc/commands";
import { gatherCalls } from "../ipc/core";
import { asNumber, asText, isFailureStatus, isObject, nonEmptyText, statusOf } from "../base/coerce";
import { ApiError, deviceIssue, httpCode, withApiError, type DeviceIssue } from "./errors";
import { cachedDevices, resolveDevice, type Device } from "./devices";

export type { DaemonResp };

export function queryString(members: [string, unknown][]): string {
  const parts = members
    .filter(([, v]) => v !== undefined && v !== "")
    .map(([k, v]) => `${k}=${encodeURIComponent(v === null ? "null" : asText(v))}`);
  return parts.length === 0 ? "" : `?${parts.join("&")}`;
}

export type RequestOptions = Pick<DaemonRequest, "body" | "raw" | "timeout_s" | "binary">;
const REQUEST_OPTIONS = ["body", "raw", "timeout_s", "binary"] as const;

/** The ApiError of a daemon's answer with status 400 or more. */
export function httpError(resp: Pick<DaemonResp, "status" | "json" | "text">, device?: string): ApiError {
  const { error, message, ...extra } = isObject(resp.json) ? resp.json : ({} as Record<string, unknown>);
  const code = nonEmptyText(error) ?? httpCode(resp.status);
  const text = nonEmptyText(message) ?? nonEmptyText(resp.text) ?? `zvd answered ${resp.status}`;
  return new ApiError(resp.status, code, text, device, extra);
}

/** The answer of a command that relays a daemon's, once it is one this page can read. */
export function readableAnswer(resp: DaemonResp, device: string): DaemonResp {
  if (statusOf(resp) === null)
    throw new ApiError(0, "bad_response", "ZV gave an answer RI Vidovo cannot read.", device);
  return resp;
}

export async function daemonRequest(
  id: string,
  method: string,
  path: string,
  options: RequestOptions = {},
): Promise<DaemonResp> {
  const device = await resolveDevice(id);
  const req: DaemonRequest = { ip: device.ip, method, path };
  for (const key of REQUEST_OPTIONS) if (options[key] !== undefined) Object.assign(req, { [key]: options[key] });
  const resp = readableAnswer(await withApiError(command("daemon_call", { req }), id, device.isThisMachine), id);
  if (isFailureStatus(resp.status)) throw httpError(resp, id);
  return resp;
}

export async function deviceJson(id: string, method: string, path: string, options?: RequestOptions): Promise<unknown> {
  return (await daemonRequest(id, method, path, options)).json;
}

export interface FanOut<T> {
  items: T[];
  issues: DeviceIssue[];
}

/** Runs a call on every usable computer at once; a computer's failure becomes an issue. */
export async function acrossDevices<T>(call: (device: Device) => Promise<T[]>): Promise<FanOut<T>> {
  const usable = (await cachedDevices()).filter((d) => d.online && d.daemon === "ok");
  // Their requests go to the native side together, and their answers come back together.
  gatherCalls();
  const results = await Promise.allSettled(usable.map(call));
  const out: FanOut<T> = { items: [], issues: [] };
  results.forEach((r, i) => {
    if (r.status === "fulfilled") out.items.push(...r.value);
    else out.issues.push(deviceIssue(usable[i].id, r.reason));
  });
  return out;
}

// ---- small requests ----------------------------------------------------------------------------

export async function pingMs(id: string): Promise<number> {
  return asNumber((await daemonRequest(id, "GET", "/v1/info", { timeout_s: 6 })).ms);
}

export function voiceInfo(id: string): Promise<unknown> {
  return deviceJson(id, "GET", "/v1/voice");
}

/** Asks computer `id` to send a wake packet to `mac` on its network. */
export async function wake(id: string, mac: string): Promise<unknown> {
  return deviceJson(id, "POST", "/v1/wake", { body: { mac }, timeout_s: 150 });
}
