import { describe, expect, it } from "vitest";
import { queryString } from "./daemon";

describe("query strings", () => {
  it("builds query strings, leaving out absent and empty members but keeping null", () => {
    expect(queryString([["scale", 0.5], ["format", "jpeg"], ["display", undefined]])).toBe("?scale=0.5&format=jpeg");
    expect(queryString([["path", "/a b&c"], ["x", ""], ["n", null]])).toBe("?path=%2Fa%20b%26c&n=null");
    expect(queryString([])).toBe("");
  });
});
