// What a computer shows and holds: screenshots, saved captures and its clipboard.
import { command } from "../ipc/commands";
import { asNumber, asText, asTime, isObject } from "../base/coerce";
import { pictureType, type PictureType } from "../base/bytes";
import { ApiError, withApiError } from "./errors";
import { resolveDevice } from "./devices";
import { daemonRequest, deviceJson, queryString } from "./daemon";

export async function screenshot(id: string, options: { scale?: number; format?: string; display?: string } = {}) {
  const scale = options.scale ?? 0.5;
  const format = options.format ?? "jpeg";
  const query = queryString([
    ["scale", scale],
    ["format", format],
    ["display", options.display],
  ]);
  const resp = await daemonRequest(id, "GET", "/v1/screenshot" + query, { binary: true, timeout_s: 150 });
  const type = (resp.headers?.["content-type"] ?? "").split(";")[0].trim();
  const mime = type !== "" ? type : format === "png" ? "image/png" : "image/jpeg";
  const b64 = resp.b64 ?? "";
  return {
    deviceId: id,
    url: `data:${mime};base64,${b64}`,
    mime,
    bytes: Math.floor((b64.length * 3) / 4),
    width: asNumber(resp.headers?.["x-zv-width"]),
    height: asNumber(resp.headers?.["x-zv-height"]),
    scale: asNumber(resp.headers?.["x-zv-scale"], scale),
    takenAt: new Date().toISOString(),
  };
}

export interface Capture {
  id: string;
  kind: "recording" | "screenshot";
  created_at: string;
  mime: string;
  bytes: number;
  width?: number;
  height?: number;
  display: unknown;
  window: unknown;
  seconds?: number;
  caller: string;
  note: string | null;
}

function optionalNumber(value: unknown): number | undefined {
  return value === null || value === undefined ? undefined : asNumber(value);
}

export function captureRecord(answer: unknown, now = Date.now()): Capture {
  const a = isObject(answer) ? answer : {};
  const record: Capture = {
    id: asText(a.id),
    kind: a.kind === "recording" ? "recording" : "screenshot",
    created_at: asTime(a.created_at) ?? new Date(now).toISOString(),
    mime: asText(a.mime) || "image/png",
    bytes: asNumber(a.bytes),
    display: a.display ?? null,
    window: a.window ?? null,
    caller: asText(a.caller),
    note: a.note === null || a.note === undefined ? null : asText(a.note),
  };
  for (const key of ["width", "height", "seconds"] as const) {
    const n = optionalNumber(a[key]);
    if (n !== undefined) record[key] = n;
  }
  return record;
}

export async function captureCreate(
  id: string,
  options: { format?: string; scale?: number; note?: string } = {},
): Promise<Capture> {
  const body = { format: options.format ?? "png", scale: options.scale, note: options.note };
  return captureRecord(await deviceJson(id, "POST", "/v1/captures", { body, timeout_s: 150 }));
}

/** Downloads capture `captureId` of computer `id` into Downloads, then `then` (by default reveals it). */
export async function captureSave(id: string, captureId: string, then = "reveal"): Promise<unknown> {
  const device = await resolveDevice(id);
  return withApiError(
    command("capture_download", { ip: device.ip, device: id, id: captureId, dest: "downloads", then }),
    id,
  );
}

export function clipboardGet(id: string): Promise<unknown> {
  return deviceJson(id, "GET", "/v1/clipboard");
}

export async function clipboardPut(id: string, body: unknown): Promise<void> {
  await daemonRequest(id, "PUT", "/v1/clipboard", { body, timeout_s: 150 });
}

export type Screenshot = Awaited<ReturnType<typeof screenshot>>;

/** A picture the window may show, copy and save: its type as its bytes tell it, and the bytes. */
export interface Picture {
  type: PictureType;
  b64: string;
  url: string;
}

// The computer answered (status 200) with something unusable: its fault, not the path to it.
const notAPicture = (device: string, message: string) => new ApiError(200, "bad_picture", message, device);

/** The screenshot's picture, typed by its bytes whatever type the computer named; anything else is refused. */
export function screenshotPicture(shot: Screenshot): Picture {
  const b64 = shot.url.slice(shot.url.indexOf(",") + 1);
  const type = pictureType(b64);
  if (!type) throw notAPicture(shot.deviceId, "The screenshot that computer sent is not a PNG or JPEG picture.");
  return { type, b64, url: `data:${type};base64,${b64}` };
}

export type ClipboardContent = { kind: "empty" } | { kind: "text"; text: string } | { kind: "image"; picture: Picture };

/**
 * What another computer's clipboard answer holds. Its image must really be a PNG, as the answer
 * says; an answer of any other shape is refused rather than shown half.
 */
export function clipboardContent(answer: unknown, device: string): ClipboardContent {
  const a = isObject(answer) ? answer : {};
  if (a.kind === "empty") return { kind: "empty" };
  if (a.kind === "text" && typeof a.text === "string") return { kind: "text", text: a.text };
  if (a.kind === "image" && typeof a.image_png_b64 === "string") {
    if (pictureType(a.image_png_b64) !== "image/png")
      throw notAPicture(device, "The image on that computer's clipboard is not a PNG picture.");
    return {
      kind: "image",
      picture: { type: "image/png", b64: a.image_png_b64, url: `data:image/png;base64,${a.image_png_b64}` },
    };
  }
  throw new ApiError(200, "bad_answer", "That computer answered with a clipboard this version cannot read.", device);
}
