// How the front end reads values it did not make: the native side's answers, a daemon's JSON and
// stored preferences. Each rule is written once here so every reader treats odd input the same way.

/** A JSON object: not null and not an array. */
export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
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

/** A daemon's time as ISO text: numbers below 10^12 are seconds, others milliseconds. */
export function asTime(value: unknown): string | undefined {
  if (value === null || value === undefined || value === "") return undefined;
  if (typeof value === "number") {
    const date = new Date(value < 1_000_000_000_000 ? value * 1000 : value);
    return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
  }
  return asText(value);
}

export function asList(value: unknown, member: string): unknown[] {
  if (Array.isArray(value)) return value;
  if (isObject(value) && Array.isArray(value[member])) return value[member] as unknown[];
  return [];
}
