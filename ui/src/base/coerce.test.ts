import { describe, expect, it } from "vitest";
import { asList, asNumber, asText, asTime } from "./coerce";

describe("coercions", () => {
  it("reads values the way every record needs", () => {
    expect([asText("a"), asText(null, "d"), asText(undefined), asText(5), asText(true), asText({ a: 1 })]).toEqual(["a", "d", "", "5", "true", '{"a":1}']);
    expect([asNumber(3), asNumber("4"), asNumber("x", 7), asNumber(0, 9), asNumber(Infinity, 2), asNumber(null, 1)]).toEqual([3, 4, 7, 0, Infinity, 1]);
    expect(asTime(1_700_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect(asTime(1_700_000_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect([asTime(null), asTime(undefined), asTime("")]).toEqual([undefined, undefined, undefined]);
    expect(asTime("2025-01-01T00:00:00Z")).toBe("2025-01-01T00:00:00Z");
    expect([asList([1], "x"), asList({ x: [2] }, "x"), asList({ x: 3 }, "x"), asList("no", "x")]).toEqual([[1], [2], [], []]);
  });
});
