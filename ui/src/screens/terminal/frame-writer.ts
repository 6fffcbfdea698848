// Pacing a terminal's output to the widget's frames.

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
