import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { errReply, fakeNative, okReply, removeNative, settle } from "../../test/native";
import { deviceRecord } from "../../test/daemons";
import { AppProvider, useApp } from "../kit/toasts-and-dialog";
import type { Device, DeviceList } from "../../model/devices";
import { daemonFacade } from "../../model/facade";
import { resetStore, setActiveFacade } from "../../model/store";
import { addressAsksWelcome, welcomeOpen } from "../../model/welcome";
import { PageHeader } from "../kit/page";
import { WelcomeDialog, showWelcome, welcomeStatusText } from "./welcome";

const me = deviceRecord({ id: "me", name: "Desk", isThisMachine: true, connection: "local" });
const studio = deviceRecord({
  id: "studio",
  name: "Studio",
  route: "direct",
  connectId: "studio",
  streamIp: "192.168.1.20",
});
const sleeper = deviceRecord({ id: "old", name: "Old", online: false });

let listed: DeviceList;
let loads = 0;
beforeEach(() => {
  listed = { devices: [me, studio, sleeper] };
  loads = 0;
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => {
      loads += 1;
      return listed;
    },
  });
  localStorage.clear();
  window.location.hash = "";
  fakeNative((call) => (call.cmd === "account_call" ? errReply("unreachable: down") : okReply(null)));
});

afterEach(() => {
  cleanup();
  removeNative();
  resetStore();
  welcomeOpen.reset();
  window.location.hash = "";
});

function Where() {
  return (
    <main>
      <PageHeader title="Computers" actions={<button type="button">Add computer</button>} />
      <p data-testid="where">{useLocation().pathname}</p>
    </main>
  );
}

/** Which dialog the window was asked for: drawing it is the dialog host's. */
function DialogSlot() {
  return <p data-testid="dialog-slot">{useApp().dialog?.kind ?? ""}</p>;
}

function mount(at = "/somewhere") {
  return render(
    <MemoryRouter initialEntries={[at]}>
      <AppProvider>
        <Routes>
          <Route path="*" element={<Where />} />
        </Routes>
        <DialogSlot />
        <WelcomeDialog />
      </AppProvider>
    </MemoryRouter>,
  );
}

const dialog = () => screen.getByTestId("welcome") as HTMLDialogElement;
const isOpen = () => dialog().open && dialog().querySelector(".modal-content") !== null;
const steps = () =>
  within(dialog())
    .getAllByRole("listitem")
    .filter((li) => li.getAttribute("aria-label")?.startsWith("Step"));

describe("welcome dialog", () => {
  it("opens the first time, with the first step current and the focus in its body", async () => {
    mount();
    await act(settle);
    expect(isOpen()).toBe(true);
    expect(
      steps().map((li) => [li.getAttribute("aria-label"), li.textContent, li.getAttribute("aria-current")]),
    ).toEqual([
      ["Step 1 of 2", "1Your computers", "step"],
      ["Step 2 of 2", "2Done", null],
    ]);
    expect(document.activeElement?.className).toBe("modal-body");
    expect(loads).toBeGreaterThan(0);
    // Closed by other means than its own buttons, it counts as finished too.
    fireEvent(dialog(), new Event("close"));
    expect(isOpen()).toBe(false);
    expect(localStorage.getItem("zvstream.onboarded")).toBe("1");
  });

  it("finishes on Escape, stays closed on the next start, and opens again when the address asks", async () => {
    const first = mount();
    await act(settle);
    fireEvent(dialog(), new Event("cancel", { cancelable: true }));
    expect(isOpen()).toBe(false);
    expect(localStorage.getItem("zvstream.onboarded")).toBe("1");

    first.unmount();
    welcomeOpen.reset();
    const second = mount();
    await act(settle);
    expect(isOpen()).toBe(false);

    second.unmount();
    window.location.hash = "#/?welcome=1";
    mount();
    await act(settle);
    expect(isOpen()).toBe(true);
  });

  it("finishes when skipped, and opens again on request at its first step", async () => {
    mount();
    await act(settle);
    fireEvent.click(screen.getByTestId("welcome-continue"));
    fireEvent.click(screen.getByRole("button", { name: "Try streaming" }));
    expect(isOpen()).toBe(false);
    act(() => showWelcome());
    expect(steps()[0].getAttribute("aria-current")).toBe("step");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(isOpen()).toBe(false);
    expect(localStorage.getItem("zvstream.onboarded")).toBe("1");
  });

  // It opened by itself as the page loaded, so there is nothing to give the keyboard back to: the
  // page's heading takes it, and Tab goes on from there.
  it.each([
    ["Escape", () => fireEvent(dialog(), new Event("cancel", { cancelable: true }))],
    ["Skip for now", () => fireEvent.click(screen.getByRole("button", { name: "Skip for now" }))],
    [
      "Try streaming",
      () => {
        fireEvent.click(screen.getByTestId("welcome-continue"));
        fireEvent.click(screen.getByTestId("welcome-finish"));
      },
    ],
  ])("closed by %s, gives the keyboard to the page's heading", async (_, close) => {
    mount();
    await act(settle);
    screen.getByTestId("welcome-skip").focus();
    close();
    expect(isOpen()).toBe(false);
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Computers" }));
  });

  it("walks to the last step and ends at the start page", async () => {
    mount("/settings");
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(within(dialog()).getByRole("heading", { name: "You're ready" })).toBeTruthy();
    expect(steps().map((li) => [li.className, li.textContent])).toEqual([
      ["passed", "Your computers"],
      ["current", "2Done"],
    ]);
    expect(screen.queryByRole("button", { name: "Skip for now" })).toBeNull();
    fireEvent.click(screen.getByTestId("welcome-finish"));
    expect(isOpen()).toBe(false);
    expect(screen.getByTestId("where").textContent).toBe("/");
    expect(localStorage.getItem("zvstream.onboarded")).toBe("1");
  });

  it("asks for the home dialog for another computer", async () => {
    mount();
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Add another computer" }));
    expect(screen.getByTestId("dialog-slot").textContent).toBe("add");
  });

  it("offers each computer what fits it", async () => {
    mount();
    await act(settle);
    await act(settle);
    const row = (name: string) => within(dialog()).getByRole("listitem", { name });
    expect(row("Desk").textContent).toBe("Desk This computerReady");
    expect(row("Desk").querySelector(".dot")).toBeNull();
    expect(row("Studio").textContent).toBe("Studio Online on your home network Try streaming");
    const wake = within(row("Old")).getByRole("button", { name: /Wake/ }) as HTMLButtonElement;
    expect(row("Old").textContent).toContain("Offline. It shows up here when it wakes.");
    // Nothing is known of its network address yet.
    expect(wake.getAttribute("aria-disabled")).toBe("true");

    // The keyboard that pressed it stays on it while it opens, and after.
    const tryIt = within(row("Studio")).getByRole("button", { name: /Try streaming/ });
    tryIt.focus();
    fireEvent.click(tryIt);
    expect(row("Studio").textContent).toContain("Opening…");
    expect([document.activeElement, tryIt.getAttribute("aria-disabled")]).toEqual([tryIt, "true"]);
    await act(settle);
    await act(settle);
    expect(within(row("Studio")).getByRole("button", { name: /Try streaming/ })).toBe(tryIt);
    expect(document.activeElement).toBe(tryIt);
    expect(document.querySelector(".toast.danger")).not.toBeNull();
  });

  it.each([
    ["direct_off", "This computer is not in your home yet. Join your home from Add computer and they appear here."],
    ["direct_down", "ZV is not running on this computer. Open it and they appear here."],
    ["tailscale_stopped", "Your private network is off. Switch it back on and they appear here."],
    ["error", "Check your private network and they appear here."],
  ] as const)("explains a device list with the problem %s", async (kind, text) => {
    listed = { devices: [], problem: { kind, message: "details" } };
    mount();
    await act(settle);
    await act(settle);
    const box = within(dialog()).getByRole("alert");
    expect(box.textContent).toBe(`ZV cannot see your computers yet${text}`);
  });

  // The detail as the device list gives it: the sentence of the gate's code, then the gate's failure.
  const down = "ZV is not running on this computer.";
  const shortHere = "Your computers appear here by themselves once this computer can ask ZV again.";
  it.each([
    [
      "out of descriptors",
      `${down} io: this computer has too many open files to connect to zvd (error trying to connect: Too many open files)`,
      `Too many files are open on this computer${shortHere}`,
    ],
    [
      "no turn in time",
      `${down} timeout: the request was not sent: this computer waited for one of its 48 open requests to ZV on this computer to end, and none did in time`,
      `This computer did not send the request${shortHere}`,
    ],
    [
      "ZV not reached",
      `${down} unreachable: could not reach ZV on this computer (error trying to connect: Connection refused)`,
      "ZV cannot see your computers yetZV is not running on this computer. Open it and they appear here.",
    ],
  ])("tells ZV's absence or this computer's own failure as the Computers page does: %s", async (_, message, text) => {
    listed = { devices: [], problem: { kind: "direct_down", message } };
    mount();
    await act(settle);
    await act(settle);
    expect(within(dialog()).getByRole("alert").textContent).toBe(text);
  });

  it("waits for the first list", async () => {
    setActiveFacade({ ...daemonFacade, listDevices: () => new Promise(() => undefined) });
    mount();
    await act(settle);
    expect(within(dialog()).getByText("Looking for your computers…")).toBeTruthy();
  });
});

describe("welcome rows", () => {
  const at = (over: Partial<Device>) => deviceRecord({ name: "Box", ...over });
  it.each([
    ["this computer", at({ isThisMachine: true, online: false }), "This computer"],
    ["an offline computer", at({ online: false }), "Offline. It shows up here when it wakes."],
    [
      "a silent daemon",
      at({ daemon: "unreachable" }),
      "ZV is not answering on this computer. Open ZV there, then it appears here by itself.",
    ],
    [
      "a relayed computer",
      at({ connection: "relay" }),
      "Connected through the ZV relay. Streaming and Files need a direct connection.",
    ],
    ["a daemon being checked", at({ daemon: "checking" }), "Online, direct connection"],
    [
      "a home computer with a stream address",
      at({ route: "direct", streamIp: "192.168.1.2" }),
      "Online on your home network",
    ],
    ["a home computer without one", at({ route: "direct", streamIp: null, connection: "unknown" }), "Online"],
    ["a computer through another", at({ connection: "peer-relay" }), "Online through one of your computers"],
    ["a computer of unknown reach", at({ connection: "unknown" }), "Online"],
  ])("says how %s is", (_, device, text) => {
    expect(welcomeStatusText(device)).toBe(text);
  });
});

describe("welcome address", () => {
  it.each([
    ["", "", false],
    ["?welcome", "", true],
    ["", "#/?welcome=1", true],
    ["", "#/settings?x=1&welcome", true],
    ["", "#/welcome", false],
    ["?welcomed=1", "#/", false],
  ])("search %j with fragment %j asks: %s", (search, hash, asks) => {
    expect(addressAsksWelcome({ search, hash })).toBe(asks);
  });
});
