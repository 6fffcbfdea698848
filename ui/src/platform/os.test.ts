import { describe, expect, it } from "vitest";
import { osFromPlatform } from "./os";

describe("operating-system key", () => {
  it.each([
    [{ userAgentData: { platform: "Windows" } }, "windows"],
    [{ platform: "Win32", userAgent: "Mozilla/5.0 (Windows NT 10.0)" }, "windows"],
    [{ platform: "MacIntel", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)" }, "macos"],
    [{ platform: "iPad" }, "macos"],
    [{ platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" }, "linux"],
    [{}, "linux"],
  ])("%j is %s", (nav, expected) => {
    expect(osFromPlatform(nav)).toBe(expected);
  });
});
