// How the front end reads values it did not make: the native side's answers, a daemon's JSON and
// stored preferences. Each rule is written once here so every reader treats odd input the same way.

/** A JSON object: not null and not an array. */
export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** An array as it is; anything else is an empty list. */
export function asArray(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** Text as it is; anything else reads as no text. */
export function stringOrEmpty(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** Text with at least one character; null for empty text and for anything else. */
export function nonEmptyText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

/** The text of a thrown value or rejection: a string as it is, an Error's message, else String(). */
export function thrownText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function asText(value: unknown, fallback = ""): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return fallback;
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

export function asNumber(value: unknown, fallback = 0): number {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  const n = Number(value);
  return n === 0 || Number.isNaN(n) ? fallback : n;
}

export function asList(value: unknown, member: string): unknown[] {
  if (Array.isArray(value)) return value;
  if (isObject(value) && Array.isArray(value[member])) return value[member] as unknown[];
  return [];
}

// ---- times -------------------------------------------------------------------------------------

/** A daemon's numeric time in milliseconds: numbers below 10^12 are Unix seconds, others milliseconds. */
export function epochMs(value: number): number {
  return value < 1_000_000_000_000 ? value * 1000 : value;
}

/** A daemon's time as ISO text; a text that is not a number passes as it is. */
export function asTime(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  if (typeof value === "number") {
    const date = new Date(epochMs(value));
    return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
  }
  return asText(value);
}

/** The latest time a Date can hold; a later one would make every date function fail. */
const LAST_DATE_MS = 8.64e15;

/**
 * A daemon's time as milliseconds, numbers read by epochMs and texts parsed as dates. Missing, zero,
 * negative, unparsable or out-of-range times give null, so they read as "not seen recently" rather
 * than as a huge age or an invalid date.
 */
export function timeMs(value: unknown): number | null {
  let ms: number;
  if (typeof value === "number") ms = epochMs(value);
  else if (typeof value === "string" && value.trim() !== "") ms = Date.parse(value);
  else return null;
  return Number.isFinite(ms) && ms > 0 && ms <= LAST_DATE_MS ? ms : null;
}

// ---- HTTP answers ------------------------------------------------------------------------------

/** The status of an answer that carries a numeric one; null for anything else. */
export function statusOf(answer: unknown): number | null {
  return isObject(answer) && typeof answer.status === "number" ? answer.status : null;
}

/** A status that reports a refusal or failure: 400 and above. */
export function isFailureStatus(status: number): boolean {
  return status >= 400;
}

/** A daemon that lacks a route answers 404, or 501 for one it knows but does not carry out. */
export function isMissingRoute(status: number): boolean {
  return status === 404 || status === 501;
}

// ---- names from elsewhere ----------------------------------------------------------------------

/**
 * A name another computer chose, made safe to show: invisible and reordering marks are removed,
 * control characters and runs of white space become one space, and the text is cut to `max`
 * characters (code points, so a cut never splits one). Anything but text gives "".
 */
export function displayText(value: unknown, max: number): string {
  if (typeof value !== "string") return "";
  const plain = value
    .replace(/\p{Cf}/gu, "")
    .replace(/[\s\p{Cc}]+/gu, " ")
    .trim();
  return [...plain].slice(0, max).join("").trimEnd();
}
