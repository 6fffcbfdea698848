// The terminal widget's look: its colours under the window's light and dark themes, and the options
// a new widget is made with.
import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import type { Theme } from "../kit/theme";

const CURSOR = "#FF6A00";

export const lightTerminalTheme: ITheme = {
  background: "#00000000",
  foreground: "#1d1d22",
  cursor: CURSOR,
  selectionBackground: "#00000026",
  black: "#1d1d22",
  red: "#c9302c",
  green: "#1a8f4a",
  yellow: "#a86b00",
  blue: "#1d62d6",
  magenta: "#a53eb8",
  cyan: "#127b8c",
  white: "#6b6e76",
  brightBlack: "#8a8d95",
  brightRed: "#e5484d",
  brightGreen: "#1fa55b",
  brightYellow: "#c98000",
  brightBlue: "#3b7df0",
  brightMagenta: "#bf55d4",
  brightCyan: "#1798ad",
  brightWhite: "#111114",
};

export const darkTerminalTheme: ITheme = {
  background: "#00000000",
  foreground: "#ecedf2",
  cursor: CURSOR,
  selectionBackground: "#ffffff30",
  black: "#2b2d33",
  red: "#ff6b6f",
  green: "#5fe39c",
  yellow: "#f5c066",
  blue: "#6aa8ff",
  magenta: "#d68cf0",
  cyan: "#5fd6e8",
  white: "#c9ccd4",
  brightBlack: "#6f737d",
  brightRed: "#ff8a8d",
  brightGreen: "#7ff0b2",
  brightYellow: "#ffd68a",
  brightBlue: "#8dbdff",
  brightMagenta: "#e3a8f7",
  brightCyan: "#86e6f3",
  brightWhite: "#ffffff",
};

export const terminalColours = (theme: Theme | string | null): ITheme =>
  theme === "dark" ? darkTerminalTheme : lightTerminalTheme;

export const TERMINAL_SETTINGS = {
  // The first two are the Geist Mono faces the page embeds.
  fontFamily: '"Geist Mono Variable", "Geist Mono", ui-monospace, Menlo, monospace',
  fontSize: 13,
  lineHeight: 1.35,
  cursorBlink: true,
  cursorStyle: "bar",
  // The view's tinted background shows through the widget's transparent one.
  allowTransparency: true,
  scrollback: 5000,
} as const;

/** What a new widget is made with while the window's theme is `theme` ("dark", or anything else for light). */
export function terminalOptions(theme: Theme | string | null): ITerminalOptions {
  return { ...TERMINAL_SETTINGS, theme: terminalColours(theme) };
}
