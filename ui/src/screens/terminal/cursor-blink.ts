// The terminal's cursor blinks as the desktop's text fields do: while someone types or the computer
// prints, and for the desktop's blink timeout after that, then it stays lit. The widget blinks it
// with an animation, which WebKit, painting without compositing, draws anew at every frame: an
// idle terminal that blinked for ever would wake the page dozens of times a second.
import type { CursorBlink } from "../../platform/cursor";

/** What of the widget the blink needs: its option. */
export interface BlinkingWidget {
  options: { cursorBlink?: boolean };
}

export class CursorBlinkTimer {
  private blink: CursorBlink;
  private last = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly widget: BlinkingWidget,
    blink: CursorBlink,
  ) {
    this.blink = blink;
    this.wake();
  }

  /** The desktop's settings, once they are known: they count from now. */
  follow(blink: CursorBlink): void {
    this.blink = blink;
    this.dispose();
    this.wake();
  }

  /** A key, output, or the keyboard back in the terminal: the cursor blinks again, for the timeout from now. */
  wake(): void {
    this.last = Date.now();
    this.show(this.blink.blinks);
    // One timer for the whole span: a flood of output only moves the time it looks at.
    if (this.blink.blinks && this.blink.stopAfterMs !== null && this.timer === undefined)
      this.check(this.blink.stopAfterMs);
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private check(afterMs: number): void {
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const stop = this.blink.stopAfterMs;
      if (stop === null) return;
      const quiet = Date.now() - this.last;
      if (quiet >= stop) this.show(false);
      else this.check(stop - quiet);
    }, afterMs);
  }

  private show(blinking: boolean): void {
    if (this.widget.options.cursorBlink !== blinking) this.widget.options.cursorBlink = blinking;
  }
}
