import { describe, expect, it } from "vitest";
import {
  asArray,
  asList,
  asNumber,
  asText,
  asTime,
  isFailureStatus,
  isMissingRoute,
  isObject,
  nonEmptyText,
  statusOf,
  stringOrEmpty,
  thrownText,
  timeMs,
} from "./coerce";

describe("coercions", () => {
  it("reads values the way every record needs", () => {
    expect([asText("a"), asText(null, "d"), asText(undefined), asText(5), asText(true), asText({ a: 1 })]).toEqual([
      "a",
      "d",
      "",
      "5",
      "true",
      '{"a":1}',
    ]);
    expect([
      asNumber(3),
      asNumber("4"),
      asNumber("x", 7),
      asNumber(0, 9),
      asNumber(Infinity, 2),
      asNumber(null, 1),
    ]).toEqual([3, 4, 7, 0, Infinity, 1]);
    expect(asTime(1_700_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect(asTime(1_700_000_000_000)).toBe("2023-11-14T22:13:20.000Z");
    expect([asTime(null), asTime(undefined), asTime("")]).toEqual([undefined, undefined, undefined]);
    expect(asTime("2025-01-01T00:00:00Z")).toBe("2025-01-01T00:00:00Z");
    expect([asList([1], "x"), asList({ x: [2] }, "x"), asList({ x: 3 }, "x"), asList("no", "x")]).toEqual([
      [1],
      [2],
      [],
      [],
    ]);
  });

  // value, isObject, asArray, stringOrEmpty, nonEmptyText
  it.each([
    [{ a: 1 }, true, [], "", null],
    [{}, true, [], "", null],
    [[1, 2], false, [1, 2], "", null],
    [null, false, [], "", null],
    [undefined, false, [], "", null],
    ["text", false, [], "text", "text"],
    ["", false, [], "", null],
    [" ", false, [], " ", " "],
    [0, false, [], "", null],
    [new Date(0), true, [], "", null],
  ])("%j: object %s, list %j, text %j, non-empty text %j", (value, object, list, text, nonEmpty) => {
    expect(isObject(value)).toBe(object);
    expect(asArray(value)).toEqual(list);
    expect(stringOrEmpty(value)).toBe(text);
    expect(nonEmptyText(value)).toBe(nonEmpty);
  });

  it.each([
    ["no_zv: missing", "no_zv: missing"],
    [new Error("boom"), "boom"],
    [new TypeError("cyclic"), "cyclic"],
    [42, "42"],
    [null, "null"],
    [{ a: 1 }, "[object Object]"],
  ])("the text of a thrown %j is %j", (thrown, text) => {
    expect(thrownText(thrown)).toBe(text);
  });

  it.each([
    [1_700_000_000, 1_700_000_000_000],
    [999_999_999_999, 999_999_999_999_000],
    [1_000_000_000_000, 1_000_000_000_000],
    [1_700_000_000_000, 1_700_000_000_000],
    ["2023-11-14T22:13:20Z", 1_700_000_000_000],
    [0, null],
    [-5, null],
    [NaN, null],
    ["", null],
    ["  ", null],
    ["yesterday", null],
    [null, null],
    [{ at: 1 }, null],
    [8.64e15, 8.64e15],
    [8.64e15 + 1, null],
    [1e300, null],
    ["+300000-01-01T00:00:00Z", null],
  ])("a daemon time of %j is %j ms", (value, ms) => {
    expect(timeMs(value)).toBe(ms);
  });
});

describe("HTTP answers", () => {
  it.each([
    [{ status: 200, json: {} }, 200],
    [{ status: 0 }, 0],
    [{ status: "200" }, null],
    [{ json: {} }, null],
    [[200], null],
    [null, null],
    ["200", null],
  ])("the status of %j is %j", (answer, status) => {
    expect(statusOf(answer)).toBe(status);
  });

  // status, failure, missing route
  it.each([
    [200, false, false],
    [204, false, false],
    [301, false, false],
    [399, false, false],
    [400, true, false],
    [403, true, false],
    [404, true, true],
    [423, true, false],
    [500, true, false],
    [501, true, true],
    [503, true, false],
  ])("status %d: failure %s, missing route %s", (status, failure, missing) => {
    expect(isFailureStatus(status)).toBe(failure);
    expect(isMissingRoute(status)).toBe(missing);
  });
});
