import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeNative, removeNative, settle } from "../../test/native";
import type { OsKey } from "../../platform/os";

// A system colour scheme that the test can switch.
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal("matchMedia", () => query);
  return (next: boolean) => {
    dark = next;
    for (const fn of listeners) fn();
  };
}

async function loadTheme(os: OsKey) {
  vi.resetModules();
  vi.doMock("../../platform/os", () => ({ currentOs: () => os }));
  return import("./theme");
}

async function mount(os: OsKey) {
  const theme = await loadTheme(os);
  const seen: { current?: ReturnType<typeof theme.useTheme> } = {};
  function Probe() {
    seen.current = theme.useTheme();
    return null;
  }
  render(
    <theme.ThemeProvider>
      <Probe />
    </theme.ThemeProvider>,
  );
  return seen;
}

const dataTheme = () => document.documentElement.getAttribute("data-theme");

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  cleanup();
  removeNative();
  vi.unstubAllGlobals();
  vi.doUnmock("../../platform/os");
});

describe("theme", () => {
  it("reads an unknown stored value as system and follows the system live", async () => {
    localStorage.setItem("zvstream.theme", "blue");
    const setSystemDark = fakeSystemScheme(false);
    const theme = await mount("linux");
    expect(theme.current?.pref).toBe("system");
    expect(dataTheme()).toBe("light");
    act(() => setSystemDark(true));
    expect(theme.current?.resolved).toBe("dark");
    expect(dataTheme()).toBe("dark");
  });

  it("stores a chosen preference and applies it over the system", async () => {
    fakeSystemScheme(true);
    const theme = await mount("linux");
    act(() => theme.current?.setPref("light"));
    expect(localStorage.getItem("zvstream.theme")).toBe("light");
    expect(dataTheme()).toBe("light");
  });

  it("survives storage that refuses reads and writes", async () => {
    fakeSystemScheme(false);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const theme = await mount("windows");
    expect(theme.current?.pref).toBe("system");
    act(() => theme.current?.setPref("dark"));
    expect(dataTheme()).toBe("dark");
  });

  it.each([
    ["linux", [null, "dark"]],
    ["windows", [null, "dark"]],
    ["macos", []],
  ] as const)("sets the native window theme on %s: %j", async (os, expected) => {
    fakeSystemScheme(false);
    fakeNative();
    const setTheme = vi.fn(async () => {});
    vi.doMock("../../platform/window", () => ({ setTheme }));
    const theme = await mount(os);
    await act(settle);
    act(() => theme.current?.setPref("dark"));
    await act(settle);
    // Strict mode runs the first effect twice; what counts is the order of the values.
    const values = setTheme.mock.calls.map((call: unknown[]) => call[0]);
    expect(values.filter((v, i) => v !== values[i - 1])).toEqual(expected);
    vi.doUnmock("../../platform/window");
  });

  it("is not used outside its provider", async () => {
    const theme = await loadTheme("linux");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    function Probe() {
      theme.useTheme();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useTheme outside ThemeProvider");
    errors.mockRestore();
  });
});
