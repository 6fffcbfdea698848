// How the desktop blinks a text cursor, as the native side reads it from the desktop's settings
// (GTK's, which its text fields follow): asked once per page.
import { command } from "../ipc/commands";
import { isObject } from "../base/coerce";

export interface CursorBlink {
  /** Whether a cursor blinks at all. */
  blinks: boolean;
  /** How long it blinks after the last key before it stays lit; null: it never stops. */
  stopAfterMs: number | null;
}

/** GTK's own defaults, for a desktop that says nothing. */
export const DESKTOP_DEFAULT_BLINK: CursorBlink = { blinks: true, stopAfterMs: 10_000 };

// The longest wait a timer takes; a desktop that says "never stop" gives a larger one.
const LONGEST_TIMER_MS = 2 ** 31 - 1;

/** The `cursor_blink` member of the platform facts as the page uses it; the defaults where it says nothing readable. */
export function readCursorBlink(facts: unknown): CursorBlink {
  const blink = isObject(facts) && isObject(facts.cursor_blink) ? facts.cursor_blink : {};
  const seconds = blink.timeout_s;
  const stopAfterMs =
    typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0
      ? seconds * 1000 > LONGEST_TIMER_MS
        ? null
        : seconds * 1000
      : DESKTOP_DEFAULT_BLINK.stopAfterMs;
  return { blinks: typeof blink.blinks === "boolean" ? blink.blinks : DESKTOP_DEFAULT_BLINK.blinks, stopAfterMs };
}

let asked: Promise<CursorBlink> | null = null;

/** The desktop's cursor blink; the defaults when it cannot be asked. */
export function desktopCursorBlink(): Promise<CursorBlink> {
  asked ??= command("platform_info").then(readCursorBlink, () => DESKTOP_DEFAULT_BLINK);
  return asked;
}

/**
 * Keeps the carets of the window's text fields lit and still while `still`, else gives them the
 * desktop's blink. For a field whose caret nobody sees: the window draws a blinking caret anew at
 * every blink, each a rendering update of the page. A failure changes nothing the person sees.
 */
export function keepCaretsStill(still: boolean): void {
  command("carets_still", { still }).catch(() => undefined);
}

/** @internal For tests: ask the desktop again. */
export function resetCursorBlink(): void {
  asked = null;
}
