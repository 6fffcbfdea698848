// A terminal widget that keeps what the view asks of it, and a fit add-on that can be told to fail
// or to change the widget's size the way a real fit to a resized element does. A test puts this
// module in place of the widget's modules and of the operating system's key, whose answer is
// `widgets.os`:
//   vi.mock("@xterm/xterm", () => import("./xterm"));
//   vi.mock("@xterm/addon-fit", () => import("./xterm"));
//   vi.mock("../platform/os", () => import("./xterm"));
type Listener<T> = (value: T) => void;

export const widgets = { os: "linux", fitTo: null as null | { cols: number; rows: number }, fitThrows: false };

export class FakeTerminal {
  static made: FakeTerminal[] = [];
  options: Record<string, unknown>;
  cols = 80;
  rows = 24;
  written: (string | Uint8Array)[] = [];
  pasted: string[] = [];
  selection = "";
  focused = 0;
  disposed = false;
  element: HTMLElement | null = null;
  textarea: HTMLTextAreaElement | undefined;
  keyHandler: ((event: KeyboardEvent) => boolean) | null = null;
  private input = new Set<Listener<string>>();
  private binary = new Set<Listener<string>>();
  private sized = new Set<Listener<{ cols: number; rows: number }>>();
  private parsed = new Set<Listener<void>>();

  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    FakeTerminal.made.push(this);
  }
  loadAddon(addon: { activate: (t: FakeTerminal) => void }) {
    addon.activate(this);
  }
  open(element: HTMLElement) {
    this.element = element;
    // The widget's input field, which holds the focus while the terminal has it.
    this.textarea = document.createElement("textarea");
    element.appendChild(this.textarea);
  }
  write(data: string | Uint8Array, done?: () => void) {
    if (this.disposed) throw new Error("write after dispose");
    this.written.push(data);
    for (const fn of this.parsed) fn();
    done?.();
  }
  focus() {
    this.focused++;
  }
  getSelection() {
    return this.selection;
  }
  paste(text: string) {
    this.pasted.push(text);
  }
  onData(fn: Listener<string>) {
    this.input.add(fn);
    return { dispose: () => this.input.delete(fn) };
  }
  onBinary(fn: Listener<string>) {
    this.binary.add(fn);
    return { dispose: () => this.binary.delete(fn) };
  }
  onWriteParsed(fn: Listener<void>) {
    this.parsed.add(fn);
    return { dispose: () => this.parsed.delete(fn) };
  }
  onResize(fn: Listener<{ cols: number; rows: number }>) {
    this.sized.add(fn);
    return { dispose: () => this.sized.delete(fn) };
  }
  attachCustomKeyEventHandler(fn: (event: KeyboardEvent) => boolean) {
    this.keyHandler = fn;
  }
  dispose() {
    this.disposed = true;
  }
  // What the user does to the widget.
  type(text: string) {
    for (const fn of this.input) fn(text);
  }
  report(raw: string) {
    for (const fn of this.binary) fn(raw);
  }
  resizeTo(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    for (const fn of this.sized) fn({ cols, rows });
  }
  text() {
    return this.written.map((w) => (typeof w === "string" ? w : new TextDecoder().decode(w))).join("");
  }
}

export class FakeFit {
  term: FakeTerminal | null = null;
  activate(term: FakeTerminal) {
    this.term = term;
  }
  fit() {
    if (widgets.fitThrows) throw new Error("no size yet");
    if (widgets.fitTo && this.term) this.term.resizeTo(widgets.fitTo.cols, widgets.fitTo.rows);
  }
  dispose() {}
}

/** The widget made `n`-th (counting from the end when negative; the last by default). */
export const widget = (n = -1): FakeTerminal => FakeTerminal.made[n < 0 ? FakeTerminal.made.length + n : n];

export { FakeTerminal as Terminal, FakeFit as FitAddon };
export const currentOs = () => widgets.os;
