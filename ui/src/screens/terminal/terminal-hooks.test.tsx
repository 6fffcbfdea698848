import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { ThemeProvider, useTheme } from "../kit/theme";
import { ApiError } from "../../model/errors";
import { key, openings, observed, withTerminalSockets } from "../../test/terminal";
import { FakeTerminal, widget, widgets } from "../../test/xterm";
import { exitLine } from "../../copy/terminal";
import { clipboardKey, leaveKey } from "./terminal-keys";
import { useTerminalSession, type TerminalReport } from "./terminal-hooks";
import { darkTerminalTheme, lightTerminalTheme } from "./terminal-theme";

vi.mock("@xterm/xterm", () => import("../../test/xterm"));
vi.mock("@xterm/addon-fit", () => import("../../test/xterm"));
vi.mock("../../platform/os", () => import("../../test/xterm"));

withTerminalSockets();

/** A session on `deviceId` in an element of its own, with the theme switch a user has. */
function mount(deviceId = "acct.s") {
  const reports: TerminalReport[] = [];
  const host = { current: document.createElement("div") };
  let setPref: ((pref: "light" | "dark") => void) | null = null;
  function ThemeSwitch() {
    setPref = useTheme().setPref;
    return null;
  }
  const wrapper = ({ children }: { children: ReactNode }) => (
    <ThemeProvider>
      <ThemeSwitch />
      {children}
    </ThemeProvider>
  );
  const hook = renderHook(
    (id: string) => useTerminalSession(host, { deviceId: id, onStatus: (r) => reports.push(r) }),
    { wrapper, initialProps: deviceId },
  );
  return {
    ...hook,
    reports,
    statuses: () => reports.map((r) => r.status),
    show: (id: string) => hook.rerender(id),
    theme: (pref: "light" | "dark") => act(() => setPref?.(pref)),
  };
}

const last = <T,>(list: T[]): T | undefined => list[list.length - 1];

describe("terminal session", () => {
  it("an answer within 2.5 s never waits, and the timer does not fire after", async () => {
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
    widgets.fitTo = { cols: 132, rows: 40 };
    act(() => observed.forEach((fn) => fn()));
    expect(last(resize.mock.calls)).toEqual([132, 40]);
  });

  it("says in the terminal when input was refused, and stays live", async () => {
    const view = mount();
    await openings[0].open();
    act(() => openings[0].handlers.onData?.("$ ", () => {}));
    act(() => openings[0].handlers.onInputRefused?.("the terminal has taken none of the input for 30 s"));
    expect(widget().text()).toBe(
      "$ \r\n\x1b[2m[The rest of the input was not sent: the terminal has taken none of the input for 30 s.]\x1b[0m\r\n",
    );
    expect(last(view.statuses())).toBe("live");
    widget().type("x");
    expect(openings[0].send).toHaveBeenLastCalledWith("x");
  });

  it.each([
    [0, "[process exited with code 0]"],
    [130, "[process exited with code 130]"],
    [null, "[process exited]"],
  ])("exit code %j reads %s", (code, text) => {
    expect(exitLine(code)).toBe(`\r\n\x1b[2m${text}\x1b[0m\r\n`);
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
    view.show("acct.b");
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
    view.show("acct.b");
    await openings[0].fail(new ApiError(0, "unreachable", "timed out"));
    expect(view.result.current.error).toBeNull();
    expect(view.statuses()).not.toContain("error");
  });

  it("a fit that fails does not stop the start", async () => {
    widgets.fitThrows = true;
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
    expect(FakeTerminal.made).toHaveLength(1);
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
    widgets.os = "macos";
    mount();
    const handler = widget().keyHandler!;
    for (const over of [
      { ctrlKey: true, shiftKey: true, key: "V" },
      { shiftKey: true, key: "Insert" },
      { ctrlKey: true, shiftKey: true, key: "C" },
    ]) {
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
});
