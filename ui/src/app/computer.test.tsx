import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { computerAvailability, type Device } from "../model/devices";
import { deviceRecord } from "../test/daemons";
import { fakeNative, removeNative } from "../test/native";
import { AppProvider } from "../screens/kit/toasts-and-dialog";
import { Overview, connectionText, displayLines } from "./computer";

const rec = (over: Partial<Device>) => deviceRecord({ name: "x", ip: "100.64.0.2", ...over });

describe("connection panel", () => {
  it.each([
    [
      { route: "direct", connection: "direct" },
      "Connected on your home network. Streaming and files run at full speed.",
    ],
    [
      { route: "direct", connection: "unknown" },
      "Online through ZV. Streaming needs a home-network path, which ZV finds when this computer answers.",
    ],
    [{ route: "direct", connection: "local", isThisMachine: true }, "This is the computer you are using."],
    [{ connection: "peer-relay" }, "Connected through one of your own computers. Traffic never touches our servers."],
    [
      { connection: "relay" },
      "Connected through the ZV relay. Streaming and Files need a direct connection; everything else works.",
    ],
  ] as const)("%j", (over, text) => {
    expect(connectionText(rec(over as Partial<Device>))).toBe(text);
  });

  it("lists screens without the Windows device prefix, marking the main one only among several", () => {
    expect(
      displayLines([
        { name: "\\\\.\\DISPLAY1", w: 1920, h: 1080, refresh_hz: 59.94, primary: true },
        { name: "\\\\.\\DISPLAY2", w: 2560, h: 1440 },
      ]),
    ).toEqual(["DISPLAY1 1920×1080 · 60 Hz (main)", "DISPLAY2 2560×1440"]);
    expect(displayLines([{ name: "Built-in", w: 3024, h: 1964, primary: true }])).toEqual(["Built-in 3024×1964"]);
    expect(displayLines("none")).toEqual([]);
  });
});

describe("overview actions", () => {
  afterEach(() => {
    cleanup();
    removeNative();
  });

  it("keeps an unavailable action in the keyboard's reach, with its reason as its description", () => {
    const { calls } = fakeNative();
    const record = rec({ id: "acct.x", route: "direct", connectId: "x", online: true, daemon: "forbidden" });
    render(
      <MemoryRouter>
        <AppProvider>
          <Overview record={record} view={computerAvailability(record)} />
        </AppProvider>
      </MemoryRouter>,
    );
    for (const name of ["Files", "Clipboard", "Screenshot", "Terminal"]) {
      const b = screen.getByRole("button", { name: new RegExp(`^\\s*${name}$`) }) as HTMLButtonElement;
      b.focus();
      expect(document.activeElement).toBe(b);
      expect([
        b.getAttribute("aria-disabled"),
        document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent,
      ]).toEqual(["true", "This computer does not trust this device."]);
      fireEvent.click(b);
    }
    expect(calls).toEqual([]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
