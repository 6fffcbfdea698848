import { createContext, useCallback, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { insideApp } from "../../ipc/core";
import { currentOs } from "../../platform/os";
import { loadPref, savePref } from "../../platform/storage";

export type ThemePref = "light" | "dark" | "system";
export type Theme = "light" | "dark";

const PREF = "theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

/** The stored preference; anything but "light" or "dark" reads as "system". */
export function readThemePref(): ThemePref {
  const stored = loadPref(PREF);
  return stored === "light" || stored === "dark" ? stored : "system";
}

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

function subscribeSystemScheme(onChange: () => void): () => void {
  const query = darkQuery();
  query?.addEventListener("change", onChange);
  return () => query?.removeEventListener("change", onChange);
}

function systemScheme(): Theme {
  return darkQuery()?.matches ? "dark" : "light";
}

// The native window follows the page's preference on the platforms whose title bar it paints.
function setNativeTheme(pref: ThemePref): void {
  if (!insideApp() || currentOs() === "macos") return;
  import("../../platform/window").then((w) => w.setTheme(pref === "system" ? null : pref)).catch(() => {});
}

interface ThemeValue {
  pref: ThemePref;
  resolved: Theme;
  setPref: (pref: ThemePref) => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [pref, setPrefState] = useState<ThemePref>(readThemePref);
  const system = useSyncExternalStore(subscribeSystemScheme, systemScheme);
  const resolved: Theme = pref === "system" ? system : pref;

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", resolved);
  }, [resolved]);

  useEffect(() => setNativeTheme(pref), [pref]);

  const setPref = useCallback((next: ThemePref) => {
    setPrefState(next);
    savePref(PREF, next);
  }, []);

  const value = useMemo(() => ({ pref, resolved, setPref }), [pref, resolved, setPref]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme outside ThemeProvider");
  return value;
}
