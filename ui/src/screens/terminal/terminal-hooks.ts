// A terminal session in the view's element: the widget made there, joined to a terminal socket on
// the computer, with what the view shows of them (model/terminal-session.ts) following the socket.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useReducer, useRef, useState, type RefObject } from "react";
import { desktopCursorBlink, DESKTOP_DEFAULT_BLINK, keepCaretsStill } from "../../platform/cursor";
import { currentOs } from "../../platform/os";
import { useTheme } from "../kit/theme";
import { exitLine, refusedInputLine } from "../../copy/terminal";
import { errorView } from "../../model/errors";
import type { TerminalSession } from "../../model/facade";
import { facade } from "../../model/store";
import {
  TERMINAL_OPENING,
  terminalReport,
  terminalStep,
  WAITING_AFTER_MS,
  type TerminalProblem,
  type TerminalReport,
  type TerminalStatus,
} from "../../model/terminal-session";
import { CursorBlinkTimer } from "./cursor-blink";
import { FrameWriter } from "./frame-writer";
import { terminalKeyHandler } from "./terminal-keys";
import { terminalColours, terminalOptions } from "./terminal-theme";

function fitQuietly(fit: FitAddon): void {
  try {
    fit.fit();
  } catch {
    // An element that is not laid out yet has no size to fit; the next size change fits again.
  }
}

export type { TerminalProblem, TerminalReport, TerminalStatus };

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
  const [shown, step] = useReducer(terminalStep, TERMINAL_OPENING);
  const [session, setSession] = useState(0);
  const { resolved } = useTheme();

  const report = useRef(onStatus);
  report.current = onStatus;
  useEffect(() => {
    report.current(terminalReport(shown));
  }, [shown]);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let tornDown = false;
    // Set once the socket said it ended; an open answered after that must not claim a live session.
    let ended = false;
    let live: TerminalSession | null = null;
    step({ kind: "start" });

    const term = new Terminal(terminalOptions(document.documentElement.getAttribute("data-theme")));
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    widget.current = term;
    // The way out everywhere; the clipboard keys of Windows and Linux terminals except on macOS,
    // where those keys go to the shell.
    term.attachCustomKeyEventHandler(terminalKeyHandler(term, element, currentOs() !== "macos"));
    fitQuietly(fit);

    const blink = new CursorBlinkTimer(term, DESKTOP_DEFAULT_BLINK);
    void desktopCursorBlink().then((desktop) => {
      if (!tornDown) blink.follow(desktop);
    });
    const wake = () => blink.wake();
    term.textarea?.addEventListener("focus", wake);
    const printed = term.onWriteParsed(wake);
    // The widget takes the keys in a hidden field, whose own caret nobody sees: while it has the
    // keyboard the window's carets stay still, or that caret's blinking would redraw the page.
    let held = false;
    const hold = (still: boolean) => {
      if (held !== still) keepCaretsStill(still);
      held = still;
    };
    const still = () => hold(true);
    const blinking = () => hold(false);
    term.textarea?.addEventListener("focus", still);
    term.textarea?.addEventListener("blur", blinking);

    const output = new FrameWriter((text, done) => term.write(text, done));
    const waiting = setTimeout(() => step({ kind: "unanswered" }), WAITING_AFTER_MS);
    const input = term.onData((data) => {
      wake();
      live?.send(data);
    });
    // Mouse reports of the older encodings are raw bytes, not text: they must not be UTF-8 encoded.
    const raw = term.onBinary((data) => {
      wake();
      live?.send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff));
    });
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
            step({ kind: "exited" });
          },
          onClose: () => {
            ended = true;
            if (tornDown) return;
            step({ kind: "closed" });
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
          step({ kind: "opened" });
          opened.resize(term.cols, term.rows);
          term.focus();
        },
        (failure: unknown) => {
          if (tornDown) return;
          const view = errorView(failure);
          step({ kind: "failed", problem: { title: view.title, message: view.message } });
        },
      );

    return () => {
      tornDown = true;
      clearTimeout(waiting);
      blink.dispose();
      term.textarea?.removeEventListener("focus", wake);
      term.textarea?.removeEventListener("focus", still);
      term.textarea?.removeEventListener("blur", blinking);
      // A field taken out of the page has the keyboard no more, though nothing says it lost it.
      blinking();
      printed.dispose();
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
    if (widget.current) widget.current.options.theme = terminalColours(resolved);
  }, [resolved]);

  return { status: shown.status, error: shown.error, again: () => setSession((n) => n + 1) };
}
