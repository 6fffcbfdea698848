// A terminal session's state: the widget made in the view's element, the socket joined to it, and
// what the view shows of them (opening, waiting for the owner, live, failed, ended). The keys that
// copy, paste and leave the widget, and the writer that paces its output, are here too.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITerminalOptions, type ITheme } from "@xterm/xterm";
import { useEffect, useRef, useState, type RefObject } from "react";
import { tabbable } from "tabbable";
import { currentOs } from "../../platform/os";
import { useTheme, type Theme } from "../kit/theme";
import { focusForKey } from "../kit/focus";
import { errorView } from "../../model/errors";
import type { TerminalSession } from "../../model/facade";
import { facade } from "../../model/store";
import { copyText, readClipboardText } from "../../platform/clipboard";

export type TerminalStatus = "connecting" | "waiting" | "live" | "error" | "closed";

export interface TerminalReport {
  status: TerminalStatus;
  detail?: string;
}

/** How long an open may go unanswered before the view says it waits for the owner's approval. */
export const WAITING_AFTER_MS = 2500;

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

const colours = (theme: Theme | string | null): ITheme => (theme === "dark" ? darkTerminalTheme : lightTerminalTheme);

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
  return { ...TERMINAL_SETTINGS, theme: colours(theme) };
}

/** The dim line written when the remote process ends. */
export function exitLine(code: number | null): string {
  const what = code === null ? "[process exited]" : `[process exited with code ${code}]`;
  return `\r\n\x1b[2m${what}\x1b[0m\r\n`;
}

/** The dim line written when input was refused: it and what was typed or pasted after it were not sent. */
export function refusedInputLine(reason: string): string {
  return `\r\n\x1b[2m[The rest of the input was not sent: ${reason}.]\x1b[0m\r\n`;
}

export type KeyAction = "copy" | "paste" | "pass";

type KeyFacts = Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey"> & {
  keyCode?: number;
};

/** What the clipboard shortcuts of Windows and Linux terminals make of a key event. */
export function clipboardKey(event: KeyFacts): KeyAction {
  if (event.type !== "keydown" || event.altKey || event.metaKey) return "pass";
  const key = event.key.toLowerCase();
  const { ctrlKey: ctrl, shiftKey: shift } = event;
  if ((ctrl && shift && key === "c") || (ctrl && !shift && key === "insert")) return "copy";
  if ((ctrl && shift && key === "v") || (shift && !ctrl && key === "insert")) return "paste";
  return "pass";
}

/**
 * The way out of the terminal, whose shell takes Tab, Escape and the rest: Ctrl+Tab moves the focus
 * to the page's next control, Ctrl+Shift+Tab to the one before. A terminal sends Tab and Shift+Tab
 * whether Ctrl is held or not, so the shell loses nothing to them.
 */
export function leaveKey(event: KeyFacts): "next" | "previous" | null {
  // WebKitGTK names Tab pressed with Shift "Unidentified" (the desktop's Left Tab) and keeps only its code.
  const tab = event.key === "Tab" || event.keyCode === 9;
  if (event.type !== "keydown" || !tab || !event.ctrlKey || event.altKey || event.metaKey) return null;
  return event.shiftKey ? "previous" : "next";
}

/** Focuses the page's next (or previous) control outside `host`, going round the page's ends. */
export function focusOutside(host: HTMLElement, way: "next" | "previous"): void {
  const outside = tabbable(document.body).filter((el) => !host.contains(el));
  const after = (el: Element) => (host.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const target =
    way === "next"
      ? (outside.find(after) ?? outside[0])
      : ([...outside].reverse().find((el) => !after(el)) ?? outside[outside.length - 1]);
  if (target) focusForKey(target);
  else if (document.activeElement instanceof HTMLElement && host.contains(document.activeElement))
    document.activeElement.blur();
}

function keyHandler(term: Terminal, host: HTMLElement, clipboard: boolean): (event: KeyboardEvent) => boolean {
  return (event) => {
    const way = leaveKey(event);
    if (way) {
      // The key ends here: neither the shell nor the web view's own focus keys act on it.
      event.preventDefault();
      focusOutside(host, way);
      return false;
    }
    return clipboard ? clipboardShortcut(term, event) : true;
  };
}

function clipboardShortcut(term: Terminal, event: KeyboardEvent): boolean {
  const action = clipboardKey(event);
  if (action === "pass") return true;
  // The web view has its own bindings for some of these keys (Shift+Insert pastes into the
  // widget's text field); left alone, a paste would arrive twice.
  event.preventDefault();
  if (action === "copy") {
    const selection = term.getSelection();
    if (selection) copyText(selection).catch(() => {});
  } else {
    readClipboardText().then(
      (text) => {
        if (text) term.paste(text);
      },
      () => {},
    );
  }
  return false;
}

/** Runs `fn` at the next frame, or after 100 ms where frames are held back (a hidden window). */
function nextFrame(fn: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
  setTimeout(once, 100);
}

/**
 * Feeds output to the widget: a chunk that arrives while the widget is idle is written at once (a
 * key's echo is not held back), and what arrives while it is still taking in earlier writes is
 * written once per frame, chunk by chunk: joined, a flood's chunks of about a megabyte would be
 * copied once more into garbage the page holds until its next collection. Each chunk's `drawn`
 * runs when the widget has taken it in.
 */
export class FrameWriter {
  private texts: string[] = [];
  private drawn: Array<() => void> = [];
  private busy = false;
  private scheduled = false;
  private disposed = false;

  constructor(
    private readonly write: (text: string, done: () => void) => void,
    private readonly schedule: (fn: () => void) => void = nextFrame,
  ) {}

  push(text: string, drawn: () => void): void {
    if (this.disposed) return;
    this.texts.push(text);
    this.drawn.push(drawn);
    if (!this.busy && !this.scheduled) this.flush();
  }

  dispose(): void {
    this.disposed = true;
    this.texts = [];
    this.drawn = [];
  }

  private flush(): void {
    this.scheduled = false;
    if (this.disposed || this.texts.length === 0) return;
    const texts = this.texts;
    const drawn = this.drawn;
    this.texts = [];
    this.drawn = [];
    this.busy = true;
    const last = texts.length - 1;
    texts.forEach((text, i) =>
      this.write(text, () => {
        drawn[i]();
        if (i !== last) return;
        this.busy = false;
        if (this.texts.length > 0 && !this.scheduled && !this.disposed) {
          this.scheduled = true;
          this.schedule(() => this.flush());
        }
      }),
    );
  }
}

function fitQuietly(fit: FitAddon): void {
  try {
    fit.fit();
  } catch {
    // An element that is not laid out yet has no size to fit; the next size change fits again.
  }
}

/** What stopped the session from opening, as the view shows it. */
export interface TerminalProblem {
  title: string;
  message: string;
}

export interface TerminalSessionOptions {
  /** The computer whose shell is shown; another one starts a new session. */
  deviceId: string;
  onStatus: (report: TerminalReport) => void;
  /** The id of the text that says how to leave the terminal, read out with its input field. */
  hintId?: string;
}

export interface TerminalSessionState {
  status: TerminalStatus;
  /** Set while `status` is "error". */
  error: TerminalProblem | null;
  /** Ends the session shown and opens a new one (Try again, New session). */
  again: () => void;
}

/**
 * Runs a terminal session in `host`: a widget made there, joined to a terminal socket on the
 * computer, both ended when the computer changes, `again` is called or the view goes away.
 * `onStatus` hears every change of status.
 */
export function useTerminalSession(
  host: RefObject<HTMLElement>,
  { deviceId, onStatus, hintId }: TerminalSessionOptions,
): TerminalSessionState {
  const widget = useRef<Terminal | null>(null);
  const [status, setStatus] = useState<TerminalStatus>("connecting");
  const [error, setError] = useState<TerminalProblem | null>(null);
  const [session, setSession] = useState(0);
  const { resolved } = useTheme();

  const report = useRef(onStatus);
  report.current = onStatus;
  useEffect(() => {
    report.current({ status, detail: error?.message });
  }, [status, error]);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let tornDown = false;
    // Set once the socket said it ended; an open answered after that must not claim a live session.
    let ended = false;
    let live: TerminalSession | null = null;
    setStatus("connecting");
    setError(null);

    const term = new Terminal(terminalOptions(document.documentElement.getAttribute("data-theme")));
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    widget.current = term;
    // The way out everywhere; the clipboard keys of Windows and Linux terminals except on macOS,
    // where those keys go to the shell.
    term.attachCustomKeyEventHandler(keyHandler(term, element, currentOs() !== "macos"));
    fitQuietly(fit);

    const output = new FrameWriter((text, done) => term.write(text, done));
    const waiting = setTimeout(() => setStatus((now) => (now === "connecting" ? "waiting" : now)), WAITING_AFTER_MS);
    const input = term.onData((data) => live?.send(data));
    // Mouse reports of the older encodings are raw bytes, not text: they must not be UTF-8 encoded.
    const raw = term.onBinary((data) => live?.send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    const sized = term.onResize(({ cols, rows }) => live?.resize(cols, rows));
    const watcher = typeof ResizeObserver === "function" ? new ResizeObserver(() => fitQuietly(fit)) : null;
    watcher?.observe(element);

    facade
      .openTerminal(
        deviceId,
        { cols: term.cols, rows: term.rows },
        {
          onData: (text, drawn) => {
            if (!tornDown) output.push(text, drawn);
          },
          onExit: (code) => {
            ended = true;
            if (tornDown) return;
            output.push(exitLine(code), () => {});
            setStatus("closed");
          },
          onClose: () => {
            ended = true;
            if (tornDown) return;
            setStatus((now) => (now === "live" || now === "connecting" || now === "waiting" ? "closed" : now));
          },
          onInputRefused: (reason) => {
            if (!tornDown) output.push(refusedInputLine(reason), () => {});
          },
        },
      )
      .then(
        (opened) => {
          if (tornDown) {
            // Replaced or gone while the open was pending: this socket has no view any more.
            opened.close();
            return;
          }
          live = opened;
          if (ended) return;
          setStatus("live");
          opened.resize(term.cols, term.rows);
          term.focus();
        },
        (failure: unknown) => {
          if (tornDown) return;
          const view = errorView(failure);
          setError({ title: view.title, message: view.message });
          setStatus("error");
        },
      );

    return () => {
      tornDown = true;
      clearTimeout(waiting);
      input.dispose();
      raw.dispose();
      sized.dispose();
      watcher?.disconnect();
      live?.close();
      live = null;
      output.dispose();
      widget.current = null;
      term.dispose();
    };
  }, [host, deviceId, session]);

  useEffect(() => {
    const field = widget.current?.textarea;
    if (field && hintId) field.setAttribute("aria-describedby", hintId);
  }, [hintId, deviceId, session]);

  useEffect(() => {
    if (widget.current) widget.current.options.theme = colours(resolved);
  }, [resolved]);

  return { status, error, again: () => setSession((n) => n + 1) };
}
