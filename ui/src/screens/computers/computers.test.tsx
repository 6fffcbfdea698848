import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeNative, okReply, removeNative, settle } from "../../test/native";
import { AppProvider } from "../kit/toasts-and-dialog";
import type { Device, DeviceProblem } from "../../model/devices";
import { scriptedNative, studioRecord } from "../../test/daemons";
import { daemonFacade } from "../../model/facade";
import { resetPairing } from "../../stream/pairing";
import { resetStore, setActiveFacade } from "../../model/store";
import { hideStreamControls } from "../../stream/actions";
import { registerStream, resetStreams, streamSnapshot } from "../../stream/store";
import { ComputerCard, DevicesProblem } from "./computers";
import { menuSide } from "./computers-hooks";
import { addStep } from "../../stream/launch-state";
import { LAUNCH_STEPS } from "../../copy/streams";
import type { Approval } from "../../model/facade";
import type { LaunchStep } from "../../stream/launch";

afterEach(() => {
  cleanup();
  removeNative();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const rec = studioRecord;

function card(record: Device, records: Device[] = [record]) {
  render(
    <MemoryRouter>
      <AppProvider>
        <ComputerCard record={record} records={records} />
      </AppProvider>
    </MemoryRouter>,
  );
  return screen.getByRole("article", { name: record.name });
}

const button = (root: HTMLElement, name: string) =>
  within(root).getByRole("button", { name: new RegExp(`^\\s*${name}$`) }) as HTMLButtonElement;
/** The button's accessible description: the reason an unavailable button gives. */
const why = (b: HTMLElement) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null;
/** Whether the button is unavailable, and what it says: its reason as its description, else its tooltip. */
const state = (b: HTMLButtonElement) => [b.disabled || b.getAttribute("aria-disabled") === "true", why(b) ?? b.title];

describe("computer cards", () => {
  it("carries the element id the deep link looks for, and its state", () => {
    fakeNative();
    const el = card(rec({ id: "acct.a b" }));
    expect(document.getElementById("computer-acct.a b")).toBe(el);
    expect(el.dataset.state).toBe("online");
  });

  it.each([
    [
      "a relayed computer",
      { connection: "relay" },
      [true, "Streaming needs a direct connection. Video never goes through our servers."],
      [true, "Files need a direct connection."],
      [false, "Clipboard of Studio"],
    ],
    [
      "an untrusting daemon",
      { daemon: "forbidden" },
      [true, "This computer does not trust this device."],
      [true, "This computer does not trust this device."],
      [true, "This computer does not trust this device."],
    ],
    ["a ready computer", {}, [false, "Stream Studio"], [false, "Files on Studio"], [false, "Clipboard of Studio"]],
  ] as const)("%s", (_, over, stream, files, clipboard) => {
    fakeNative();
    const el = card(rec(over as Partial<Device>));
    expect(state(button(el, "Stream"))).toEqual(stream);
    expect(state(button(el, "Files"))).toEqual(files);
    expect(state(button(el, "Clipboard"))).toEqual(clipboard);
  });

  it("keeps an unavailable button in the keyboard's reach, saying why and doing nothing when pressed", () => {
    const { calls } = fakeNative();
    const el = card(rec({ daemon: "forbidden" }));
    for (const name of ["Stream", "Files", "Clipboard"]) {
      const b = button(el, name);
      expect([b.disabled, b.title]).toEqual([false, ""]);
      b.focus();
      expect(document.activeElement).toBe(b);
      expect(document.getElementById(b.getAttribute("aria-describedby") ?? "")?.getAttribute("role")).toBe("tooltip");
      const before = calls.length;
      fireEvent.click(b);
      expect(calls.length).toBe(before);
    }
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("gates the screenshot and terminal entries like the clipboard", () => {
    fakeNative();
    const el = card(rec({ daemon: "forbidden" }));
    fireEvent.click(button(el, "More"));
    const items = within(el).getAllByRole("menuitem") as HTMLButtonElement[];
    // Unavailable entries stay reachable and say why, in words the keyboard reaches too.
    expect(items.map((i) => [i.getAttribute("aria-disabled") === "true", why(i)])).toEqual([
      [true, "This computer does not trust this device."],
      [true, "This computer does not trust this device."],
      [false, null],
    ]);
    fireEvent.click(items[0]);
    expect(within(el).getByRole("menu")).toBeTruthy();
    fireEvent.keyDown(items[0], { key: "Escape" });
    expect(within(el).queryByRole("menu")).toBeNull();
  });

  it("moves through its menu with the arrow keys and gives focus back to the button", () => {
    fakeNative();
    const el = card(rec({}));
    const more = button(el, "More");
    fireEvent.click(more);
    const items = within(el).getAllByRole("menuitem");
    const focused = () => items.indexOf(document.activeElement as HTMLElement);
    expect(focused()).toBe(0);
    const press = (key: string) => fireEvent.keyDown(document.activeElement as HTMLElement, { key });
    const steps = [
      ["ArrowDown", 1],
      ["ArrowUp", 0],
      ["ArrowUp", items.length - 1],
      ["ArrowDown", 0],
      ["End", items.length - 1],
      ["Home", 0],
    ] as const;
    for (const [key, at] of steps) {
      const event = press(key);
      expect([key, focused()]).toEqual([key, at]);
      expect(event).toBe(false); // the page does not scroll
    }
    press("Escape");
    expect(within(el).queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(more);
  });

  it("offers this computer only its details, and VA Zive when installed", async () => {
    fakeNative((call) => okReply(call.cmd === "zvcode_installed" ? true : null));
    const el = card(rec({ isThisMachine: true, connection: "local" }));
    await settle();
    expect(within(el).getByText("You're using this computer")).toBeTruthy();
    expect(within(el).queryByRole("button", { name: /Stream|Files|Clipboard/ })).toBeNull();
    fireEvent.click(button(el, "More"));
    expect(
      within(el)
        .getAllByRole("menuitem")
        .map((i) => i.textContent),
    ).toEqual(["Details", "Open in VA Zive"]);
  });

  it("lets an offline computer be woken only once its address is known", () => {
    fakeNative();
    const unknown = card(rec({ online: false }));
    const unknownWake = button(unknown, "Wake");
    expect(state(unknownWake)).toEqual([true, "ZV learns how to wake a computer while it is online."]);
    unknownWake.focus();
    expect(document.activeElement).toBe(unknownWake);
    expect(within(unknown).getByText("Not seen recently")).toBeTruthy();
    cleanup();
    const known = card(rec({ online: false, macs: [{ ip: "192.168.1.40", mac: "aa:bb:cc:dd:ee:ff" }] }));
    expect(state(button(known, "Wake"))).toEqual([false, "Wake Studio"]);
  });
});

describe("the card's menu", () => {
  // Boxes along the page, as the window lays them out: the column from 200 to 1200, a menu 200 wide.
  const column = { left: 200, right: 1200 };
  it.each([
    ["a button far from the column's left edge opens leftwards", 700, column, "end"],
    ["a button whose menu just reaches the column's left edge opens leftwards", 366, column, "end"],
    ["a button near the column's left edge opens rightwards", 300, column, "start"],
    [
      "in a column too narrow for both ways, rightwards where that passes less",
      230,
      { left: 200, right: 300 },
      "start",
    ],
    ["in a column too narrow for both ways, leftwards where that passes less", 230, { left: 200, right: 280 }, "end"],
  ] as const)("%s", (_, left, within, side) => {
    expect(menuSide({ left, right: left + 34 }, 200, within)).toBe(side);
  });

  // The card in a column that cuts off what passes its sides, as the page's scrolling column does,
  // with the boxes the window would give them (the page's test document lays nothing out).
  function cardAt(buttonLeft: number) {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const [left, width] = this.dataset.column
        ? [column.left, column.right - column.left]
        : this.classList.contains("menu-root")
          ? [buttonLeft, 34]
          : [0, 0];
      return new DOMRect(left, 0, width, 34);
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.column ? column.right - column.left : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "menu" ? 200 : 0;
    });
    const record = rec({ isThisMachine: true, connection: "local" });
    render(
      <MemoryRouter>
        <AppProvider>
          <div data-column="1" style={{ overflowX: "auto" }}>
            <ComputerCard record={record} records={[record]} />
          </div>
        </AppProvider>
      </MemoryRouter>,
    );
    const el = screen.getByRole("article", { name: record.name });
    fireEvent.click(button(el, "More"));
    return within(el).getByRole("menu");
  }

  it("opens rightwards from its button where leftwards it would pass the column's left edge", () => {
    fakeNative();
    expect(cardAt(column.left + 16).classList.contains("start")).toBe(true);
  });

  it("opens leftwards, lined up with its button's right edge, where that fits", () => {
    fakeNative();
    expect(cardAt(column.left + 400).classList.contains("start")).toBe(false);
  });
});

describe("the list's problem", () => {
  const problem = (kind: DeviceProblem["kind"], message: string) =>
    render(
      <MemoryRouter>
        <AppProvider>
          <DevicesProblem kind={kind} message={message} />
        </AppProvider>
      </MemoryRouter>,
    );

  it("gives the failure's own words in its details, without the code, and the system's words apart", () => {
    problem(
      "direct_down",
      "unreachable: could not reach ZV on this computer (error trying to connect: Connection refused)",
    );
    const details = screen.getByRole("group");
    expect([...details.querySelectorAll("p")].map((p) => [p.className, p.textContent])).toEqual([
      ["muted small", "Could not reach ZV on this computer."],
      ["faint small", "The system said: error trying to connect: Connection refused"],
    ]);
  });

  // The detail as the device list gives it: the sentence of the gate's code, then the gate's failure.
  const down = "ZV is not running on this computer.";
  const notRunning = [
    "ZV is not running on this computer",
    "Open ZV on this computer, then your computers appear here by themselves.",
  ];
  const shortHere = "Your computers appear here by themselves once this computer can ask ZV again.";
  it.each([
    [
      "out of descriptors",
      `${down} io: this computer has too many open files to connect to zvd (error trying to connect: Too many open files)`,
      ["Too many files are open on this computer", shortHere],
    ],
    [
      "no turn in time",
      `${down} timeout: the request was not sent: this computer waited for one of its 48 open requests to ZV on this computer to end, and none did in time`,
      ["This computer did not send the request", shortHere],
    ],
    [
      "ZV not reached",
      `${down} unreachable: could not reach ZV on this computer (error trying to connect: Connection refused)`,
      notRunning,
    ],
    ["ZV silent", `${down} timeout: zvd did not answer in time`, notRunning],
    ["no gate failure", "zvd is not running", notRunning],
  ])("titles ZV's absence or this computer's own failure as what it is: %s", (_, message, [title, text]) => {
    problem("direct_down", message);
    const alert = screen.getByRole("alert");
    expect([alert.querySelector("b")?.textContent, alert.querySelector("b + p")?.textContent]).toEqual([title, text]);
  });
});

describe("the card's stream area", () => {
  beforeEach(() => {
    resetStore();
    resetStreams();
    resetPairing();
  });
  afterEach(() => {
    resetStore();
    resetStreams();
  });

  it("keeps each reported step once, at its latest place", () => {
    const added = (texts: string[]) =>
      texts
        .map((text): LaunchStep => ({ text, kind: "checkingPairing" }))
        .reduce<LaunchStep[]>(addStep, [])
        .map((step) => step.text);
    expect(added(["Checking pairing", "Checking pairing"])).toEqual(["Checking pairing"]);
    expect(added(["a", "b", "a", "c"])).toEqual(["b", "a", "c"]);
  });

  it("shows the pairing request in the card once the launch waits for approval, whatever that step says", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    // The step's words may change; the card goes by the step, not by what it says.
    vi.spyOn(LAUNCH_STEPS, "waiting").mockImplementation((name) => `${name} must say yes first`);
    const native = scriptedNative();
    native.command("stream_env", () => ({ installed: true }));
    native.command("stream_pair_status", () => ({ paired: false, reachable: true }));
    native.command("stream_pair_cancel", () => true);
    native.command("zvcode_installed", () => false);
    const answer = native.postMessage.getMockImplementation()!;
    native.postMessage.mockImplementation(async (text: string) =>
      JSON.parse(text).cmd === "stream_pair" ? new Promise<string>(() => undefined) : answer(text),
    );
    const request = {
      uid: "acct.x/r1",
      id: "r1",
      caller: "Desk",
      scope: "control",
      endpoint: "POST /v1/stream/pair",
      summary: "pair Desk",
      device: "acct.x",
      deviceName: "Studio",
    };
    let items: Approval[] = [];
    setActiveFacade({
      ...daemonFacade,
      streamStatus: async () => ({ installed: true, bind_mode: "direct", bind_address: "192.168.1.20" }),
      listApprovals: async () => ({ items, issues: [] }),
    });
    const el = card(rec({}));
    fireEvent.click(button(el, "Stream"));
    const launch = await within(el).findByTestId("stream-launch");
    await vi.waitFor(() => expect(launch.textContent).toContain("Pairing with Studio"));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(within(el).queryByTestId("inline-approval")).toBeNull();

    items = [request as Approval];
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(launch.textContent).toContain("Studio must say yes first");
    expect(within(el).getByTestId("inline-approval").textContent).toContain("pair Desk");
    await act(async () => fireEvent.click(within(el).getByRole("button", { name: "Cancel" })));
  });

  it("shows the launch's steps, and a cancel while it waits for approval drops it without a toast", async () => {
    const native = scriptedNative();
    native.command("stream_env", () => ({ installed: true }));
    native.command("stream_pair_status", () => ({ paired: false, reachable: true }));
    native.command("stream_pair_cancel", () => true);
    native.command("zvcode_installed", () => false);
    let answerPair: (reply: string) => void = () => undefined;
    const answer = native.postMessage.getMockImplementation()!;
    native.postMessage.mockImplementation(async (text: string) =>
      JSON.parse(text).cmd === "stream_pair" ? new Promise<string>((resolve) => (answerPair = resolve)) : answer(text),
    );
    setActiveFacade({
      ...daemonFacade,
      streamStatus: async () => ({ installed: true, bind_mode: "direct", bind_address: "192.168.1.20" }),
      listApprovals: async () => ({ items: [], issues: [] }),
    });
    const el = card(rec({}));
    fireEvent.click(button(el, "Stream"));
    const launch = await within(el).findByTestId("stream-launch");
    await vi.waitFor(() => expect(launch.textContent).toContain("Pairing with Studio"));
    expect(launch.textContent).toContain("Checking pairing");
    expect(launch.textContent).toContain("Opening the stream window");
    await act(async () => fireEvent.click(within(el).getByRole("button", { name: "Cancel" })));
    expect(within(el).queryByTestId("stream-launch")).toBeNull();
    expect(native.calls.filter((c) => c.cmd === "stream_pair_cancel").map((c) => c.args)).toEqual([
      { device: "acct.x" },
    ]);
    await act(async () => answerPair(okReply({ ok: false, error: "cancelled", message: "Cancelled." })));
    expect(document.querySelector(".toasts")?.textContent).toBe("");
    expect(native.count("stream_start")).toBe(0);
    expect(button(el, "Stream").disabled).toBe(false);
  });

  it("hands the keyboard from Stream to the launch's Cancel, to Stop, and back to Stream", async () => {
    const native = scriptedNative();
    const started = deferred<number>();
    native.command("stream_env", () => ({ installed: true }));
    native.command("stream_pair_status", () => ({ paired: true, reachable: true }));
    native.command("stream_start", () => started.promise);
    native.command("stream_stop", () => true);
    native.command("zvcode_installed", () => false);
    setActiveFacade({
      ...daemonFacade,
      streamStatus: async () => ({ installed: true, bind_mode: "direct", bind_address: "192.168.1.20" }),
      listApprovals: async () => ({ items: [], issues: [] }),
    });
    const el = card(rec({}));
    button(el, "Stream").focus();
    await act(async () => fireEvent.click(button(el, "Stream")));
    expect(document.activeElement).toBe(button(el, "Cancel"));
    await vi.waitFor(() => expect(native.count("stream_start")).toBe(1));
    await act(async () => started.resolve(12));
    expect(document.activeElement).toBe(button(el, "Stop"));
    await act(async () => fireEvent.click(button(el, "Stop")));
    expect(document.activeElement).toBe(button(el, "Stream"));
  });

  it("turns into the live bar while a stream runs, with its controls and stop", async () => {
    const native = scriptedNative();
    native.command("stream_stop", () => true);
    native.command("zvcode_installed", () => false);
    registerStream("acct.x", "1080p60", 12);
    hideStreamControls("acct.x");
    const el = card(rec({}));
    const bar = within(el).getByTestId("stream-live-bar");
    expect(bar.textContent).toContain("Opening stream");
    expect(el.className).toContain("live");
    fireEvent.click(within(bar).getByRole("button", { name: "Controls" }));
    expect(streamSnapshot().dismissed["acct.x"]).toBe(false);
    await act(async () => fireEvent.click(within(bar).getByRole("button", { name: "Stop" })));
    expect(native.calls.find((c) => c.cmd === "stream_stop")?.args).toEqual({ pid: 12 });
    expect(within(el).queryByTestId("stream-live-bar")).toBeNull();
  });
});
