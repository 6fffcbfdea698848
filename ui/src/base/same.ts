// Whether two values read from answers are the same: equal primitives, or arrays and objects of
// one kind whose own members (enumerable or not, so an error's message counts) are the same. Of an
// error, what the engine notes about where it was made (its stack, line, column and source) does
// not count: the same failure reached by another path is the same failure.

const WHERE_MADE = new Set(["stack", "line", "column", "sourceURL"]);

export function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((v, i) => sameValue(v, other[i]));
  }
  const members = (v: object) =>
    v instanceof Error
      ? Object.getOwnPropertyNames(v).filter((k) => !WHERE_MADE.has(k))
      : Object.getOwnPropertyNames(v);
  const keys = members(a);
  if (keys.length !== members(b).length) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(y, k) && sameValue(x[k], y[k]));
}
