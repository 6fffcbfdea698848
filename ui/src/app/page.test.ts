// The page file itself: its inline script runs before the first paint and must set the theme.
import { afterEach, describe, expect, it, vi } from "vitest";
import page from "../../index.html?raw";

const inlineScripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

function runThemeScript(stored: string | null | Error, systemDark: boolean) {
  document.documentElement.removeAttribute("data-theme");
  vi.stubGlobal("localStorage", {
    getItem: (key: string) => {
      if (stored instanceof Error) throw stored;
      return key === "zvstream.theme" ? stored : null;
    },
  });
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: systemDark && query === "(prefers-color-scheme: dark)" }));
  new Function(inlineScripts[0])();
  return document.documentElement.getAttribute("data-theme");
}

afterEach(() => vi.unstubAllGlobals());

describe("page file", () => {
  it("has one inline script and one module entry", () => {
    expect(inlineScripts).toHaveLength(1);
    expect(page).toMatch(/<script type="module" src="[^"]+"><\/script>/);
    expect(page).toContain('<div id="root"></div>');
    expect(page).toContain("<title>RI Vidovo</title>");
  });

  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
    [null, true, "dark"],
    ["blue", true, "dark"],
    ["blue", false, "light"],
    [new Error("storage is off"), true, null],
  ])("stored %s with a dark system %s gives %s", (stored, systemDark, expected) => {
    expect(runThemeScript(stored, systemDark)).toBe(expected);
  });
});
