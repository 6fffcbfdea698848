import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../kit/theme";
import type { Device } from "../../model/devices";
import { ApiError } from "../../model/errors";
import { resetCursorBlink } from "../../platform/cursor";
import { deviceRecord } from "../../test/daemons";
import { errReply, fakeNative, okReply, removeNative } from "../../test/native";
import { key, openings, withTerminalSockets } from "../../test/terminal";
import { FakeTerminal, widget, widgets } from "../../test/xterm";
import TerminalView, { type TerminalReport } from "./terminal";
import { lightTerminalTheme } from "./terminal-theme";

vi.mock("@xterm/xterm", () => import("../../test/xterm"));
vi.mock("@xterm/addon-fit", () => import("../../test/xterm"));
vi.mock("../../platform/os", () => import("../../test/xterm"));

withTerminalSockets();

const studio = deviceRecord({ id: "acct.s", name: "Studio" });

function mount(device: Device = studio) {
  const reports: TerminalReport[] = [];
  const view = render(
    <ThemeProvider>
      <TerminalView device={device} onStatus={(r) => reports.push(r)} />
    </ThemeProvider>,
  );
  return { ...view, reports, statuses: () => reports.map((r) => r.status) };
}

const last = <T,>(list: T[]): T | undefined => list[list.length - 1];
const group = () => screen.getByRole("group", { name: "Terminal on Studio" });

describe("terminal session", () => {
  it("opens at the widget's size, waits for approval after 2.5 s, then goes live with a resize and focus", async () => {
    vi.useFakeTimers();
    const view = mount();
    const term = widget();
    expect(term.element && group().contains(term.element)).toBe(true);
    expect(term.options).toMatchObject({
      fontSize: 13,
      lineHeight: 1.35,
      cursorStyle: "bar",
      cursorBlink: true,
      scrollback: 5000,
      allowTransparency: true,
    });
    expect(term.options.theme).toEqual(lightTerminalTheme);
    expect(openings.map((o) => [o.id, o.size])).toEqual([["acct.s", { cols: 80, rows: 24 }]]);
    expect(within(group()).getByText("Connecting to Studio")).toBeTruthy();

    act(() => vi.advanceTimersByTime(2499));
    expect(within(group()).queryByText("Waiting for approval on Studio")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(within(group()).getByText("Waiting for approval on Studio")).toBeTruthy();
    expect(
      within(group()).getByText(
        "This computer asks before opening a terminal. Approve it from Approvals or on that computer. It times out after 120 seconds.",
      ),
    ).toBeTruthy();

    term.resizeTo(100, 30); // the element settled while the owner decided
    await openings[0].open();
    expect(view.statuses()).toEqual(["connecting", "waiting", "live"]);
    expect(screen.queryByTestId("terminal-overlay")).toBeNull();
    expect(openings[0].resize.mock.calls).toEqual([[100, 30]]);
    expect(term.focused).toBe(1);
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
    expect(FakeTerminal.made).toHaveLength(2);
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

describe("the cursor's blink", () => {
  beforeEach(() => {
    resetCursorBlink();
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  });
  afterEach(() => {
    removeNative();
    resetCursorBlink();
  });

  /** The terminal, live, on a desktop whose settings answer `blink` (a failure when it is an Error). */
  async function liveOn(blink: unknown) {
    fakeNative((call) =>
      call.cmd !== "platform_info"
        ? okReply(null)
        : blink instanceof Error
          ? errReply(blink.message)
          : okReply({ os: "linux", cursor_blink: blink }),
    );
    mount();
    await openings[0].open();
    return widget();
  }
  const after = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it("blinks while typed in, printed to or given the keyboard, and stays lit after the desktop's timeout", async () => {
    const term = await liveOn({ blinks: true, timeout_s: 4 });
    expect(term.options.cursorBlink).toBe(true);
    after(3999);
    expect(term.options.cursorBlink).toBe(true);
    after(1);
    expect(term.options.cursorBlink).toBe(false);

    // A key blinks it again, for the whole timeout from that key.
    term.type("l");
    expect(term.options.cursorBlink).toBe(true);
    after(3000);
    term.type("s");
    after(3999);
    expect(term.options.cursorBlink).toBe(true);
    after(1);
    expect(term.options.cursorBlink).toBe(false);

    // So does output, and so does the keyboard coming back to the terminal.
    act(() => openings[0].handlers.onData?.("total 0\r\n", () => {}));
    expect(term.options.cursorBlink).toBe(true);
    after(4000);
    expect(term.options.cursorBlink).toBe(false);
    term.textarea!.dispatchEvent(new FocusEvent("focus"));
    expect(term.options.cursorBlink).toBe(true);
  });

  it.each([
    ["a desktop that blinks no cursor", { blinks: false, timeout_s: 10 }, [false, false, false]],
    ["a desktop that never stops blinking", { blinks: true, timeout_s: 2147483647 }, [true, true, true]],
    ["a desktop that says nothing readable", { blinks: "yes", timeout_s: -1 }, [true, true, false]],
    ["settings that cannot be read", new Error("internal: no settings"), [true, true, false]],
  ])("follows %s (GTK's defaults when it says nothing)", async (_, blink, [atStart, before, after10s]) => {
    const term = await liveOn(blink);
    const seen = [term.options.cursorBlink];
    term.type("x");
    after(9999);
    seen.push(term.options.cursorBlink);
    after(1);
    seen.push(term.options.cursorBlink);
    expect(seen).toEqual([atStart, before, after10s]);
  });

  it("keeps the window's carets still while its hidden field has the keyboard, and no longer", async () => {
    const native = fakeNative(() => okReply(null));
    const view = mount();
    await openings[0].open();
    const field = widget().textarea!;
    const asked = () => native.calls.filter((c) => c.cmd === "carets_still").map((c) => c.args.still);
    field.focus();
    field.blur();
    expect(asked()).toEqual([true, false]);
    field.focus();
    view.unmount();
    expect(asked()).toEqual([true, false, true, false]);
  });

  it("asks the desktop once, whatever the number of terminals", async () => {
    const native = fakeNative((call) => okReply(call.cmd === "platform_info" ? {} : null));
    mount();
    await openings[0].fail(new ApiError(0, "unreachable", "gone"));
    fireEvent.click(screen.getByTestId("terminal-retry"));
    await openings[1].open();
    expect(native.calls.filter((c) => c.cmd === "platform_info")).toHaveLength(1);
  });
});

describe("leaving the terminal by keyboard", () => {
  // The test document has no layout (every element counts as shown here) and gives every element
  // a tab index of -1; a browser gives its controls 0.
  beforeEach(() => {
    vi.spyOn(Element.prototype, "getClientRects").mockReturnValue([{}] as unknown as DOMRectList);
    vi.spyOn(HTMLElement.prototype, "tabIndex", "get").mockImplementation(function (this: HTMLElement) {
      const given = this.getAttribute("tabindex");
      if (given !== null) return Number(given);
      return /^(BUTTON|INPUT|SELECT|TEXTAREA)$/.test(this.tagName) ||
        (this.tagName === "A" && this.hasAttribute("href"))
        ? 0
        : -1;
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

  it.each(["linux", "macos"])(
    "on %s Ctrl+Tab goes to the next control and Ctrl+Shift+Tab to the one before, and the shell gets neither",
    async (os) => {
      widgets.os = os;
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
    },
  );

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
