import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider, useTheme } from "./theme";
import type { Device } from "../model/devices";
import { ApiError } from "../model/errors";
import { daemonFacade, type DaemonFacade, type TerminalHandlers } from "../model/facade";
import { resetStore, setActiveFacade } from "../model/store";
import { deviceRecord } from "../test/daemons";
import { ComputerPage } from "./computer";
import TerminalView, {
  clipboardKey,
  darkTerminalTheme,
  exitLine,
  FrameWriter,
  leaveKey,
  lightTerminalTheme,
  type TerminalReport,
} from "./terminal";

// A widget that keeps what the view asks of it, and a fit add-on that can be told to fail or to
// change the widget's size the way a real fit to a resized element does.
const fake = vi.hoisted(() => {
  type Listener<T> = (value: T) => void;
  const state = { os: "linux", fitTo: null as null | { cols: number; rows: number }, fitThrows: false };

  class FakeTerminal {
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

  class FakeFit {
    term: FakeTerminal | null = null;
    activate(term: FakeTerminal) {
      this.term = term;
    }
    fit() {
      if (state.fitThrows) throw new Error("no size yet");
      if (state.fitTo && this.term) this.term.resizeTo(state.fitTo.cols, state.fitTo.rows);
    }
    dispose() {}
  }

  return { state, FakeTerminal, FakeFit };
});

vi.mock("@xterm/xterm", () => ({ Terminal: fake.FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: fake.FakeFit }));
vi.mock("../platform/os", () => ({ currentOs: () => fake.state.os }));

type FakeTerminal = InstanceType<typeof fake.FakeTerminal>;

interface Opening {
  id: string;
  size: { cols: number; rows: number };
  handlers: TerminalHandlers;
  send: ReturnType<typeof vi.fn>;
  resize: ReturnType<typeof vi.fn>;
  close: ReturnType<typeof vi.fn>;
  open: () => Promise<void>;
  fail: (error: unknown) => Promise<void>;
}

let openings: Opening[];
let observed: (() => void)[];

beforeEach(() => {
  fake.FakeTerminal.made = [];
  fake.state.os = "linux";
  fake.state.fitTo = null;
  fake.state.fitThrows = false;
  openings = [];
  observed = [];
  localStorage.clear();
  document.documentElement.setAttribute("data-theme", "light");
  vi.stubGlobal(
    "ResizeObserver",
    class {
      private fn: () => void;
      constructor(fn: () => void) {
        this.fn = fn;
      }
      observe() {
        observed.push(this.fn);
      }
      disconnect() {
        observed = observed.filter((f) => f !== this.fn);
      }
    },
  );
  setActiveFacade({
    ...daemonFacade,
    openTerminal: (id: string, size: { cols: number; rows: number }, handlers: TerminalHandlers) =>
      new Promise((resolve, reject) => {
        const session = { send: vi.fn(), resize: vi.fn(), close: vi.fn() };
        openings.push({
          id,
          size,
          handlers,
          ...session,
          open: () => act(async () => resolve(session)),
          fail: (error) => act(async () => reject(error)),
        });
      }),
  } as DaemonFacade);
});

afterEach(() => {
  cleanup();
  resetStore();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const studio = deviceRecord({ id: "acct.s", name: "Studio" });

function mount(device: Device = studio) {
  const reports: TerminalReport[] = [];
  let setPref: ((pref: "light" | "dark") => void) | null = null;
  function ThemeSwitch() {
    setPref = useTheme().setPref;
    return null;
  }
  const tree = (d: Device) => (
    <ThemeProvider>
      <ThemeSwitch />
      <TerminalView device={d} onStatus={(r) => reports.push(r)} />
    </ThemeProvider>
  );
  const view = render(tree(device));
  return {
    ...view,
    reports,
    statuses: () => reports.map((r) => r.status),
    show: (d: Device) => view.rerender(tree(d)),
    theme: (pref: "light" | "dark") => act(() => setPref?.(pref)),
  };
}

const widget = (n = -1): FakeTerminal => fake.FakeTerminal.made[n < 0 ? fake.FakeTerminal.made.length + n : n];
const last = <T,>(list: T[]): T | undefined => list[list.length - 1];
const group = () => screen.getByRole("group", { name: "Terminal on Studio" });
const key = (over: Partial<KeyboardEvent>) =>
  ({ type: "keydown", key: "a", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, preventDefault: vi.fn(), ...over }) as unknown as KeyboardEvent;

describe("terminal session", () => {
  it("opens at the widget's size, waits for approval after 2.5 s, then goes live with a resize and focus", async () => {
    vi.useFakeTimers();
    const view = mount();
    const term = widget();
    expect(term.element && group().contains(term.element)).toBe(true);
    expect(term.options).toMatchObject({ fontSize: 13, lineHeight: 1.35, cursorStyle: "bar", cursorBlink: true, scrollback: 5000, allowTransparency: true });
    expect(term.options.theme).toEqual(lightTerminalTheme);
    expect(openings.map((o) => [o.id, o.size])).toEqual([["acct.s", { cols: 80, rows: 24 }]]);
    expect(within(group()).getByText("Connecting to Studio")).toBeTruthy();

    act(() => vi.advanceTimersByTime(2499));
    expect(within(group()).queryByText("Waiting for approval on Studio")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(within(group()).getByText("Waiting for approval on Studio")).toBeTruthy();
    expect(
      within(group()).getByText("This computer asks before opening a terminal. Approve it from Approvals or on that computer. It times out after 120 seconds."),
    ).toBeTruthy();

    term.resizeTo(100, 30); // the element settled while the owner decided
    await openings[0].open();
    expect(view.statuses()).toEqual(["connecting", "waiting", "live"]);
    expect(screen.queryByTestId("terminal-overlay")).toBeNull();
    expect(openings[0].resize.mock.calls).toEqual([[100, 30]]);
    expect(term.focused).toBe(1);
  });

  it("an answer within 2.5 s never shows the waiting text, and the timer does not fire after", async () => {
    vi.useFakeTimers();
    const view = mount();
    await openings[0].open();
    act(() => vi.advanceTimersByTime(5000));
    expect(view.statuses()).toEqual(["connecting", "live"]);
  });

  it("sends input and size changes only once the session exists, each as it happens", async () => {
    mount();
    const term = widget();
    term.type("early");
    term.resizeTo(90, 20);
    await openings[0].open();
    const { send, resize } = openings[0];
    expect(send).not.toHaveBeenCalled();
    expect(resize.mock.calls).toEqual([[90, 20]]); // only the one sent after the open

    term.type("l");
    term.type("s");
    term.type("\r");
    expect(send.mock.calls).toEqual([["l"], ["s"], ["\r"]]);
    // A mouse report of the old encoding carries bytes above 127 that must go out as themselves.
    term.report("\x1b[M \xa1\xb3");
    expect(send.mock.calls[3]).toEqual([new Uint8Array([0x1b, 0x5b, 0x4d, 0x20, 0xa1, 0xb3])]);

    // The element grows: the widget is fitted again and the new grid goes out.
    fake.state.fitTo = { cols: 132, rows: 40 };
    act(() => observed.forEach((fn) => fn()));
    expect(last(resize.mock.calls)).toEqual([132, 40]);
  });

  it("writes output as it comes and ends with a dim exit line and the Session ended card", async () => {
    const view = mount();
    await openings[0].open();
    const drawn = vi.fn();
    act(() => openings[0].handlers.onData?.("hello\r\n", drawn));
    expect(drawn).toHaveBeenCalledTimes(1);
    act(() => openings[0].handlers.onExit?.(0));
    expect(widget().text()).toBe("hello\r\n\r\n\x1b[2m[process exited with code 0]\x1b[0m\r\n");
    act(() => openings[0].handlers.onClose?.("closed"));
    expect(view.statuses()).toEqual(["connecting", "live", "closed"]);
    const card = screen.getByTestId("terminal-ended");
    expect(within(card).getByText("Session ended")).toBeTruthy();
    expect(within(card).getByText("The connection to the terminal closed.")).toBeTruthy();
  });

  it.each([
    [0, "[process exited with code 0]"],
    [130, "[process exited with code 130]"],
    [null, "[process exited]"],
  ])("exit code %j reads %s", (code, text) => {
    expect(exitLine(code)).toBe(`\r\n\x1b[2m${text}\x1b[0m\r\n`);
  });

  it("a socket that closes while waiting ends the session; a close after a failed open keeps the error", async () => {
    vi.useFakeTimers();
    const view = mount();
    act(() => vi.advanceTimersByTime(2500));
    act(() => openings[0].handlers.onClose?.("gone"));
    expect(view.statuses()).toEqual(["connecting", "waiting", "closed"]);
    expect(screen.getByTestId("terminal-ended")).toBeTruthy();

    // A close that came before the open's answer: the answer must not bring the view back to live.
    await openings[0].open();
    expect(last(view.statuses())).toBe("closed");

    fireEvent.click(screen.getByTestId("terminal-new-session"));
    await openings[1].fail(new ApiError(0, "unreachable", "connection refused"));
    act(() => openings[1].handlers.onClose?.("gone"));
    expect(last(view.reports)).toEqual({ status: "error", detail: "connection refused" });
  });

  it("a failed open shows the mapped error; Try again starts over with a new widget and socket", async () => {
    const view = mount();
    await openings[0].fail(new ApiError(403, "forbidden", "Terminal access is turned off on this computer", "acct.s"));
    const panel = screen.getByTestId("terminal-error");
    expect(within(panel).getByText("Blocked by that computer's policy")).toBeTruthy();
    expect(within(panel).getByText("Terminal access is turned off on this computer")).toBeTruthy();
    expect(last(view.reports)).toEqual({ status: "error", detail: "Terminal access is turned off on this computer" });

    const first = widget();
    fireEvent.click(within(panel).getByRole("button", { name: "Try again" }));
    expect(first.disposed).toBe(true);
    expect(fake.FakeTerminal.made).toHaveLength(2);
    expect(openings).toHaveLength(2);
    expect(last(view.reports)).toEqual({ status: "connecting", detail: undefined });
    expect(screen.getByText("Connecting to Studio")).toBeTruthy();

    await openings[1].open();
    expect(last(view.statuses())).toBe("live");
  });

  it("New session closes the old socket and disposes of the old widget before the next one opens", async () => {
    mount();
    await openings[0].open();
    act(() => openings[0].handlers.onExit?.(null));
    const first = widget();
    fireEvent.click(screen.getByRole("button", { name: "New session" }));
    expect(openings[0].close).toHaveBeenCalledTimes(1);
    expect(first.disposed).toBe(true);
    expect(openings).toHaveLength(2);
    expect(widget()).not.toBe(first);
  });
});

describe("sessions that are replaced or left while opening", () => {
  it("leaving before the open answers closes the socket that arrives later and never goes live", async () => {
    vi.useFakeTimers();
    const view = mount();
    const term = widget();
    view.unmount();
    expect(term.disposed).toBe(true);
    act(() => vi.advanceTimersByTime(3000));
    await openings[0].open();
    expect(openings[0].close).toHaveBeenCalledTimes(1);
    expect(openings[0].resize).not.toHaveBeenCalled();
    expect(view.statuses()).toEqual(["connecting"]);
  });

  it("leaving a live session closes its socket", async () => {
    const view = mount();
    await openings[0].open();
    view.unmount();
    expect(openings[0].close).toHaveBeenCalledTimes(1);
    expect(widget().disposed).toBe(true);
  });

  it("a new session never receives the frames of the one it replaced", async () => {
    const view = mount();
    const first = widget();
    view.show(deviceRecord({ id: "acct.b", name: "Box" }));
    expect(openings.map((o) => o.id)).toEqual(["acct.s", "acct.b"]);
    const second = widget();

    await openings[0].open(); // the first socket arrives after it was replaced
    expect(openings[0].close).toHaveBeenCalledTimes(1);
    act(() => {
      openings[0].handlers.onData?.("stale", () => {});
      openings[0].handlers.onExit?.(1);
      openings[0].handlers.onClose?.("closed");
    });
    expect(first.written).toEqual([]);
    expect(second.written).toEqual([]);
    expect(last(view.statuses())).toBe("connecting");

    await openings[1].open();
    second.type("x");
    expect(openings[0].send).not.toHaveBeenCalled();
    expect(openings[1].send.mock.calls).toEqual([["x"]]);
  });

  it("a replaced open that fails late does not mark the new session failed", async () => {
    const view = mount();
    view.show(deviceRecord({ id: "acct.b", name: "Box" }));
    await openings[0].fail(new ApiError(0, "unreachable", "timed out"));
    expect(screen.queryByTestId("terminal-error")).toBeNull();
    expect(view.statuses()).not.toContain("error");
  });

  it("a fit that fails does not stop the start", async () => {
    fake.state.fitThrows = true;
    const view = mount();
    await openings[0].open();
    expect(last(view.statuses())).toBe("live");
  });
});

describe("theme", () => {
  it("starts with the document's theme and follows a switch without a new session", async () => {
    localStorage.setItem("zvstream.theme", "dark");
    document.documentElement.setAttribute("data-theme", "dark");
    const view = mount();
    await openings[0].open();
    const term = widget();
    expect(term.options.theme).toEqual(darkTerminalTheme);

    view.theme("light");
    expect(term.options.theme).toEqual(lightTerminalTheme);
    view.theme("dark");
    expect(term.options.theme).toEqual(darkTerminalTheme);
    expect((term.options.theme as { cursor: string }).cursor).toBe("#FF6A00");
    expect(openings).toHaveLength(1);
    expect(fake.FakeTerminal.made).toHaveLength(1);
  });
});

describe("clipboard keys", () => {
  it.each([
    [{ ctrlKey: true, shiftKey: true, key: "C" }, "copy"],
    [{ ctrlKey: true, key: "Insert" }, "copy"],
    [{ ctrlKey: true, shiftKey: true, key: "V" }, "paste"],
    [{ shiftKey: true, key: "Insert" }, "paste"],
    [{ ctrlKey: true, shiftKey: true, key: "Insert" }, "pass"],
    [{ ctrlKey: true, key: "c" }, "pass"], // the shell's interrupt
    [{ ctrlKey: true, key: "v" }, "pass"],
    [{ ctrlKey: true, shiftKey: true, altKey: true, key: "V" }, "pass"],
    [{ ctrlKey: true, shiftKey: true, metaKey: true, key: "C" }, "pass"],
    [{ type: "keyup", ctrlKey: true, shiftKey: true, key: "V" }, "pass"],
  ] as const)("%j is %s", (over, action) => {
    expect(clipboardKey(key(over))).toBe(action);
  });

  it("copies the selection and pastes the clipboard's text, consuming the keys; failures are quiet", async () => {
    const writeText = vi.fn(async () => {});
    let clip: () => Promise<string> = async () => "echo hi";
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText, readText: () => clip() } });
    mount();
    await openings[0].open();
    const term = widget();
    const handler = term.keyHandler!;

    const paste = key({ ctrlKey: true, shiftKey: true, key: "V" });
    expect(handler(paste)).toBe(false);
    expect(paste.preventDefault).toHaveBeenCalled();
    await waitFor(() => expect(term.pasted).toEqual(["echo hi"]));

    clip = async () => "";
    expect(handler(key({ shiftKey: true, key: "Insert" }))).toBe(false);
    clip = async () => Promise.reject(new Error("denied"));
    expect(handler(key({ shiftKey: true, key: "Insert" }))).toBe(false);
    await act(async () => {});
    expect(term.pasted).toEqual(["echo hi"]);

    expect(handler(key({ ctrlKey: true, key: "Insert" }))).toBe(false);
    expect(writeText).not.toHaveBeenCalled(); // nothing selected
    term.selection = "total 12";
    expect(handler(key({ ctrlKey: true, shiftKey: true, key: "C" }))).toBe(false);
    expect(writeText).toHaveBeenCalledWith("total 12");

    expect(handler(key({ ctrlKey: true, key: "c" }))).toBe(true);
  });

  it("on macOS the keys go to the shell unchanged", () => {
    fake.state.os = "macos";
    mount();
    const handler = widget().keyHandler!;
    for (const over of [{ ctrlKey: true, shiftKey: true, key: "V" }, { shiftKey: true, key: "Insert" }, { ctrlKey: true, shiftKey: true, key: "C" }]) {
      const event = key(over);
      expect(handler(event)).toBe(true);
      expect(event.preventDefault).not.toHaveBeenCalled();
    }
  });
});

describe("leaving the terminal by keyboard", () => {
  it.each([
    [{ ctrlKey: true, key: "Tab" }, "next"],
    [{ ctrlKey: true, shiftKey: true, key: "Tab" }, "previous"],
    // As WebKitGTK reports Tab with Shift held.
    [{ ctrlKey: true, shiftKey: true, key: "Unidentified", keyCode: 9 }, "previous"],
    // The shell's own keys: completion, reverse completion, Escape, F6, word motion.
    [{ key: "Tab" }, null],
    [{ shiftKey: true, key: "Tab" }, null],
    [{ key: "Escape" }, null],
    [{ key: "F6" }, null],
    [{ altKey: true, key: "ArrowLeft" }, null],
    [{ ctrlKey: true, altKey: true, key: "Tab" }, null],
    [{ ctrlKey: true, metaKey: true, key: "Tab" }, null],
    [{ type: "keyup", ctrlKey: true, key: "Tab" }, null],
  ] as const)("%j is %s", (over, way) => {
    expect(leaveKey(key(over))).toBe(way);
  });

  // The test document has no layout (every element counts as shown here) and gives every element
  // a tab index of -1; a browser gives its controls 0.
  beforeEach(() => {
    vi.spyOn(Element.prototype, "getClientRects").mockReturnValue([{}] as unknown as DOMRectList);
    vi.spyOn(HTMLElement.prototype, "tabIndex", "get").mockImplementation(function (this: HTMLElement) {
      const given = this.getAttribute("tabindex");
      if (given !== null) return Number(given);
      return /^(BUTTON|INPUT|SELECT|TEXTAREA)$/.test(this.tagName) || (this.tagName === "A" && this.hasAttribute("href")) ? 0 : -1;
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  function between(before: boolean, after: boolean) {
    render(
      <ThemeProvider>
        {before && <button type="button">Before</button>}
        <TerminalView device={studio} onStatus={() => {}} />
        {after && <button type="button">After</button>}
      </ThemeProvider>,
    );
  }

  /** Presses `over` in the widget's field; answers whether the widget would have taken the key. */
  function press(term: FakeTerminal, over: Partial<KeyboardEvent>): boolean {
    term.textarea!.focus();
    const event = key(over);
    const taken = term.keyHandler!(event);
    if (!taken) expect(event.preventDefault).toHaveBeenCalled();
    return taken;
  }

  it.each(["linux", "macos"])("on %s Ctrl+Tab goes to the next control and Ctrl+Shift+Tab to the one before, and the shell gets neither", async (os) => {
    fake.state.os = os;
    between(true, true);
    await openings[0].open();
    const term = widget();
    expect(press(term, { ctrlKey: true, key: "Tab" })).toBe(false);
    expect(document.activeElement?.textContent).toBe("After");
    expect(press(term, { ctrlKey: true, shiftKey: true, key: "Tab" })).toBe(false);
    expect(document.activeElement?.textContent).toBe("Before");
    // Tab itself stays the shell's.
    expect(press(term, { key: "Tab" })).toBe(true);
    expect(document.activeElement).toBe(term.textarea);
  });

  it("goes round the page's ends, and reaches the view's own button once the session has ended", async () => {
    between(true, false);
    await openings[0].open();
    const term = widget();
    press(term, { ctrlKey: true, key: "Tab" });
    expect(document.activeElement?.textContent).toBe("Before");

    act(() => openings[0].handlers.onClose?.("closed by remote"));
    press(term, { ctrlKey: true, key: "Tab" });
    expect(document.activeElement).toBe(screen.getByTestId("terminal-new-session"));
  });

  it("with nothing else on the page, Ctrl+Tab lets go of the focus", async () => {
    between(false, false);
    await openings[0].open();
    const term = widget();
    press(term, { ctrlKey: true, key: "Tab" });
    expect(document.activeElement).not.toBe(term.textarea);
  });
});

/** Studio's terminal tab; the page and provider are passed in, as a test may load them anew. */
function showTab(Page: typeof ComputerPage, Themes: typeof ThemeProvider) {
  render(
    <Themes>
      <MemoryRouter initialEntries={["/computers/acct.s/terminal"]}>
        <Routes>
          <Route path="/computers/:id/:tab?" element={<Page />} />
        </Routes>
      </MemoryRouter>
    </Themes>,
  );
}

describe("terminal tab", () => {
  it("loads the view on demand and its chip follows the session", async () => {
    setActiveFacade({
      ...daemonFacade,
      listDevices: async () => ({ devices: [studio] }),
      openTerminal: () => Promise.reject(new ApiError(0, "approval_denied", "The owner said no")),
    } as DaemonFacade);
    showTab(ComputerPage, ThemeProvider);
    const chip = await screen.findByTestId("terminal-status");
    const hint = screen.getByText("A real shell on Studio. It resizes with the window. Ctrl+Tab and Ctrl+Shift+Tab leave the terminal.");
    // The field that holds the focus in the terminal is described by the way out.
    await waitFor(() => expect(widget().textarea?.getAttribute("aria-describedby")).toBe(hint.id));
    expect(hint.id).not.toBe("");
    await waitFor(() => expect(chip.textContent).toBe("Failed"));
    expect(chip.className).toBe("chip danger");
    expect(within(group()).getByText("Blocked by that computer's policy")).toBeTruthy();
  });
});

describe("terminal tab without its widget", () => {
  it("says the terminal failed to load instead of leaving the page blank", async () => {
    vi.resetModules();
    vi.doMock("./terminal", () => {
      throw new Error("Importing a module script failed.");
    });
    const { ComputerPage: Page } = await import("./computer");
    const store = await import("../model/store");
    const { ThemeProvider: Themes } = await import("./theme");
    store.setActiveFacade({ ...daemonFacade, listDevices: async () => ({ devices: [studio] }) } as DaemonFacade);
    showTab(Page, Themes);
    await waitFor(() => expect(screen.getByTestId("terminal-status").textContent).toBe("Failed"));
    expect(screen.getByRole("alert").querySelector("b")?.textContent).toBeTruthy();
    store.resetStore();
    vi.doUnmock("./terminal");
  });
});

describe("FrameWriter", () => {
  it("writes at once when idle, writes what comes while the widget is busy once per frame, each chunk as it came, and reports each chunk drawn", () => {
    const writes: string[] = [];
    const finish: Array<() => void> = [];
    const frames: Array<() => void> = [];
    const writer = new FrameWriter(
      (text, done) => {
        writes.push(text);
        finish.push(done);
      },
      (fn) => frames.push(fn),
    );
    const drawn: string[] = [];
    writer.push("a", () => drawn.push("a"));
    expect(writes).toEqual(["a"]); // an echo is not held back
    writer.push("b", () => drawn.push("b"));
    writer.push("c", () => drawn.push("c"));
    expect(writes).toEqual(["a"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a"]);
    expect(frames).toHaveLength(1);
    writer.push("d", () => drawn.push("d")); // a frame is already due: it takes this too
    frames.shift()?.();
    // Not joined: a flood's chunks are large, and a joined copy of them is garbage the page holds.
    expect(writes).toEqual(["a", "b", "c", "d"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b"]);
    writer.push("e", () => drawn.push("e")); // the widget is still busy with c and d
    expect(writes).toHaveLength(4);
    finish.shift()?.();
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b", "c", "d"]);
    expect(frames).toHaveLength(1);
    frames.shift()?.();
    expect(writes).toEqual(["a", "b", "c", "d", "e"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b", "c", "d", "e"]);
    expect(frames).toHaveLength(0);
    writer.push("f", () => drawn.push("f")); // idle again
    expect(writes).toEqual(["a", "b", "c", "d", "e", "f"]);
  });

  it("writes nothing after it is disposed", () => {
    const writes: string[] = [];
    const frames: Array<() => void> = [];
    let finish = () => {};
    const writer = new FrameWriter(
      (text, done) => {
        writes.push(text);
        finish = done;
      },
      (fn) => frames.push(fn),
    );
    writer.push("a", () => {});
    writer.push("b", () => {});
    writer.dispose();
    finish();
    frames.forEach((fn) => fn());
    writer.push("c", () => {});
    expect(writes).toEqual(["a"]);
  });
});
