import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../kit/toasts-and-dialog";
import { connectStudio, scriptedNative, T0 } from "../../test/daemons";
import { withFreshStreams } from "../../test/streams";
import { daemonFacade } from "../../model/facade";
import type { Device } from "../../model/devices";
import { setActiveFacade } from "../../model/store";
import {
  EMPTY_STREAMS,
  registered,
  registerStream,
  replaceStreams,
  streamEventHandlers,
  streamSnapshot,
  type StreamRecord,
} from "../../stream/store";
import { deferred, settle } from "../../test/native";
import type { DisplayEntry } from "../../model/streams";
import { chipText, networkText, StreamControls, StreamDock } from "./stream-controls";

const studio = connectStudio({
  streamIp: "192.168.1.20",
  info: { capabilities: ["voice", "clipboard_sync", "stream_displays"] },
});

const screenOf = (over: Partial<DisplayEntry>): DisplayEntry => ({
  id: 1,
  name: "DELL",
  x: 0,
  y: 0,
  w: 1920,
  h: 1080,
  primary: false,
  scale_factor: 1,
  refresh_hz: null,
  stream_id: "d1",
  ...over,
});

function stubFacade(displays: DisplayEntry[] = []) {
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => ({ devices: [studio] }),
    pingMs: async () => 12,
    voiceInfo: async () => ({}),
    displays: async () => displays,
    listApprovals: async () => ({ items: [], issues: [] }),
    streamStatus: async () => ({ installed: true, running: true, bind_mode: "direct", bind_address: "192.168.1.20" }),
  });
}

function controls(device: Device = studio, variant: "inline" | "dock" = "inline") {
  render(
    <MemoryRouter>
      <AppProvider>
        <StreamControls device={device} variant={variant} />
      </AppProvider>
    </MemoryRouter>,
  );
  return screen.getByRole("region", { name: `Stream controls for ${device.name}` });
}

const switchOf = (root: HTMLElement, name: string) => within(root).getByRole("switch", { name }) as HTMLButtonElement;

withFreshStreams();
afterEach(cleanup);

describe("the state words", () => {
  const record = (over: Partial<StreamRecord>): StreamRecord => ({
    ...registered(EMPTY_STREAMS, "d", "4k60", 1, "", T0).streams.d,
    ...over,
  });

  it.each([
    ["no stream", undefined, T0, "Not streaming"],
    ["a new stream", record({}), T0 + 59_999, "Streaming · 4K · under a minute"],
    ["an older stream", record({}), T0 + 150_000, "Streaming · 4K · 2 min"],
    [
      "a dropped connection",
      record({ phase: "reconnecting", reconnect: { reason: "network", attempt: 1, since: T0 } }),
      T0,
      "Reconnecting",
    ],
    [
      "a screen switch",
      record({ phase: "reconnecting", reconnect: { attempt: 0, since: T0 } }),
      T0,
      "Streaming · 4K · under a minute",
    ],
    ["a return", record({ recoveredAt: T0 }), T0 + 7999, "Back online"],
  ])("of the chip for %s", (_, stream, now, text) => {
    expect(chipText(stream, now).text).toBe(text);
  });

  it.each([
    ["no stream", undefined, "Network"],
    ["a starting stream", record({}), "Connecting…"],
    [
      "live numbers",
      record({
        phase: "connected",
        stats: {
          fps: 59.6,
          bitrateKbps: 18_450,
          rttMs: 3,
          latencyMs: 6.6,
          decodeMs: 1,
          droppedFrames: 0,
          width: 2560,
          height: 1440,
          codec: "h265",
        },
      }),
      "2560x1440 · 60 fps · 18.4 Mbps · 7 ms",
    ],
    [
      "frames at zero",
      record({
        phase: "connected",
        stats: {
          fps: 0,
          bitrateKbps: 1,
          rttMs: 0,
          latencyMs: 0,
          decodeMs: 0,
          droppedFrames: 0,
          width: 1,
          height: 1,
          codec: "",
        },
      }),
      "Live",
    ],
    [
      "a dropped connection",
      record({ phase: "reconnecting", reconnect: { reason: "x", attempt: 1, since: T0 } }),
      "Reconnecting…",
    ],
    [
      "a change being applied",
      record({ phase: "reconnecting", reconnect: { attempt: 1, since: T0 } }),
      "Applying your change…",
    ],
  ])("of the network line for %s", (_, stream, text) => {
    expect(networkText(stream)).toBe(text);
  });
});

describe("stream controls", () => {
  it("read as usual for a computer without info, with every helper switch off limits", () => {
    scriptedNative();
    stubFacade();
    const root = controls({ ...studio, info: undefined });
    expect(within(root).getByText(/Apps on Studio hear your microphone/)).toBeTruthy();
    expect(within(root).getByText(/Copy on one computer, paste on the other/)).toBeTruthy();
    expect(["Microphone", "Speaker only", "Clipboard sync"].map((n) => switchOf(root, n).disabled)).toEqual([
      true,
      true,
      true,
    ]);
  });

  it("restart the voice helper in the mode both switches ask for, and stop it when neither does", async () => {
    const native = scriptedNative();
    let id = 0;
    native.command("helper_start", () => ++id);
    native.command("helper_stop", () => true);
    stubFacade();
    const root = controls();
    const modes = () =>
      native.calls.filter((c) => c.cmd === "helper_start").map((c) => (c.args.spec as { mode: string }).mode);

    await act(async () => fireEvent.click(switchOf(root, "Microphone")));
    await vi.waitFor(() => expect(modes()).toEqual(["mic"]));
    await act(async () => fireEvent.click(switchOf(root, "Speaker only")));
    await vi.waitFor(() => expect(modes()).toEqual(["mic", "duplex"]));
    await act(async () => fireEvent.click(switchOf(root, "Microphone")));
    await vi.waitFor(() => expect(modes()).toEqual(["mic", "duplex", "speaker"]));
    expect(switchOf(root, "Speaker only").getAttribute("aria-checked")).toBe("true");
    await act(async () => fireEvent.click(switchOf(root, "Speaker only")));
    await vi.waitFor(() =>
      expect(native.calls.filter((c) => c.cmd === "helper_stop").map((c) => c.args.id)).toEqual([1, 2, 3]),
    );
    expect(streamSnapshot().helpers).toEqual({});
    expect(native.calls.find((c) => c.cmd === "helper_start")?.args.spec).toEqual({
      kind: "voice",
      device: "acct.studio",
      mode: "mic",
      connect_id: "studio",
    });
  });

  it.each([
    ["its answer", "Microphone", false],
    ["its event before its answer", "Microphone", true],
    ["its answer", "Clipboard sync", false],
    ["its event before its answer", "Speaker only", true],
  ])("stop a session switched off while it starts once %s brings its id (%s)", async (_, name, eventFirst) => {
    const native = scriptedNative();
    const answer = deferred<number>();
    native.command("helper_start", () => answer.promise);
    native.command("helper_stop", () => true);
    stubFacade();
    const root = controls();
    await act(async () => fireEvent.click(switchOf(root, name)));
    await vi.waitFor(() => expect(native.count("helper_start")).toBe(1));
    expect(switchOf(root, name).getAttribute("aria-checked")).toBe("true");
    await act(async () => fireEvent.click(switchOf(root, name)));
    expect(switchOf(root, name).getAttribute("aria-checked")).toBe("false");
    expect(native.count("helper_stop")).toBe(0);

    const kind = name === "Clipboard sync" ? "clip" : "voice";
    await act(async () => {
      if (eventFirst) streamEventHandlers["helper-started"]({ id: 9, kind, device: "acct.studio", mode: "mic" });
      answer.resolve(9);
      await settle();
    });
    await vi.waitFor(() =>
      expect(native.calls.filter((c) => c.cmd === "helper_stop").map((c) => c.args)).toEqual([{ id: 9 }]),
    );
    // A late event of the same session changes nothing either.
    act(() => streamEventHandlers["helper-started"]({ id: 9, kind, device: "acct.studio", mode: "mic" }));
    expect(switchOf(root, name).getAttribute("aria-checked")).toBe("false");
    expect(streamSnapshot().helpers).toEqual({});
    expect(native.count("helper_stop")).toBe(1);
  });

  it("start clipboard sync without images when the box is cleared, and show a failed start", async () => {
    const native = scriptedNative();
    native.command("helper_start", () => {
      throw "busy: too many voice or clipboard sessions are already running";
    });
    stubFacade();
    const root = controls();
    fireEvent.click(within(root).getByRole("checkbox", { name: "Include images" }));
    await act(async () => fireEvent.click(switchOf(root, "Clipboard sync")));
    await vi.waitFor(() =>
      expect(within(root).getByRole("alert").textContent).toBe(
        "too many voice or clipboard sessions are already running",
      ),
    );
    expect(native.calls.find((c) => c.cmd === "helper_start")?.args.spec).toEqual({
      kind: "clip",
      device: "acct.studio",
      no_images: true,
      connect_id: "studio",
    });
  });

  it("offer Fullscreen and Stop for a running stream, and keep Speaker only off while it runs", async () => {
    const native = scriptedNative();
    native.command("stream_stop", () => true);
    native.command("stream_command", () => null);
    stubFacade();
    registerStream("acct.studio", "1080p60", 31);
    const root = controls();
    expect(
      within(root).getByText("A stream already carries the sound. Close it to listen to this computer without video."),
    ).toBeTruthy();
    expect(switchOf(root, "Speaker only").disabled).toBe(true);
    fireEvent.click(within(root).getByRole("radio", { name: "1440p" }));
    await vi.waitFor(() =>
      expect(native.calls.find((c) => c.cmd === "stream_command")?.args).toEqual({
        pid: 31,
        command: { cmd: "set_quality", width: 2560, height: 1440, fps: 120, bitrate_kbps: 50000 },
      }),
    );
    await act(async () => fireEvent.click(within(root).getByRole("button", { name: "Stop" })));
    expect(native.calls.find((c) => c.cmd === "stream_stop")?.args).toEqual({ pid: 31 });
    expect(within(root).getByTestId("stream-chip").textContent?.trim()).toBe("Not streaming");
  });

  it("keep the keyboard on Stream while it launches, then give it to Stop, and Stop back to Stream", async () => {
    const native = scriptedNative();
    const started = deferred<number>();
    native.command("stream_env", () => ({ installed: true, path: "/opt/viewer" }));
    native.command("stream_pair_status", () => ({
      identity: true,
      name: "Desk",
      fingerprint: "ab",
      reachable: true,
      paired: true,
      detail: null,
    }));
    native.command("stream_start", () => started.promise);
    native.command("stream_stop", () => true);
    stubFacade();
    const root = controls();
    const stream = within(root).getByTestId("controls-stream");
    stream.focus();
    await act(async () => fireEvent.click(stream));
    await vi.waitFor(() => expect(native.count("stream_start")).toBe(1));
    expect([document.activeElement, stream.getAttribute("aria-disabled")]).toEqual([stream, "true"]);
    fireEvent.click(stream);
    await act(async () => started.resolve(31));
    expect(document.activeElement).toBe(within(root).getByTestId("controls-stop"));
    await act(async () => fireEvent.click(within(root).getByTestId("controls-stop")));
    expect(document.activeElement).toBe(within(root).getByTestId("controls-stream"));
    expect(native.count("stream_start")).toBe(1);
  });

  it.each([
    ["a stop by the user", { reason: "user" }, 0, null],
    ["a host that forgot this computer", { reason: "not_paired" }, 0, `That computer no longer knows`],
    [
      "a lost connection",
      { reason: "connection_lost", message: "Moonlight timeout" },
      0,
      "The connection to the stream host was lost. (RI Vidovo timeout)",
    ],
    [
      "a screen clash",
      { reason: "ended", message: "already showing a Different Display" },
      0,
      "Another viewer is already showing a different screen",
    ],
    ["an end long ago", { reason: "host_ended" }, 10 * 60_000, null],
  ])("show the end box after %s", (_, entry, age, text) => {
    scriptedNative();
    stubFacade();
    replaceStreams((s) => ({ ...s, ended: { "acct.studio": { ...entry, at: T0 - age } } }));
    const root = controls();
    const box = within(root).queryByTestId("stream-ended");
    if (text === null) expect(box).toBeNull();
    else expect(box?.textContent).toContain(text);
    expect(within(root).queryByRole("button", { name: "Pair again" }) !== null).toBe(entry.reason === "not_paired");
  });
});

describe("the screen picker", () => {
  it.each([
    ["one screen", [screenOf({ refresh_hz: 59.94 })], "One screen: DELL · 1920×1080 · 60 Hz.", 0],
    [
      "none to stream",
      [screenOf({ stream_id: null })],
      "No screen to stream right now. Nobody is signed in at a desktop on Studio.",
      0,
    ],
    [
      "several",
      [screenOf({ primary: true }), screenOf({ stream_id: "d2", name: "\\\\.\\DISPLAY2" })],
      "Choose what you see when the stream starts.",
      3,
    ],
  ])("with %s", async (_, list, text, radios) => {
    scriptedNative();
    stubFacade(list);
    const root = controls();
    const picker = within(root).getByTestId("display-picker");
    await vi.waitFor(() => expect(picker.textContent).toContain(text));
    expect(within(picker).queryAllByRole("radio")).toHaveLength(radios);
  });

  it("remembers a choice for the next launch when nothing streams", async () => {
    scriptedNative();
    stubFacade([screenOf({ primary: true }), screenOf({ stream_id: "d2" })]);
    const root = controls();
    const group = await within(root).findByRole("radiogroup", { name: "Screen to stream from Studio" });
    expect(
      within(group)
        .getAllByRole("radio")
        .map((r) => r.textContent),
    ).toEqual(["DefaultLet Studio choose", "Main screenDELL · 1920×1080", "Screen 2DELL · 1920×1080"]);
    fireEvent.click(within(group).getByRole("radio", { name: /Screen 2/ }));
    expect(localStorage.getItem("zvstream.display.acct.studio")).toBe("d2");
    fireEvent.click(within(group).getByRole("radio", { name: /Default/ }));
    expect(localStorage.getItem("zvstream.display.acct.studio")).toBeNull();
  });
});

describe("the dock", () => {
  function dock(path: string) {
    render(
      <MemoryRouter initialEntries={[path]}>
        <AppProvider>
          <StreamDock />
        </AppProvider>
      </MemoryRouter>,
    );
  }

  it("shows a running stream's controls away from its computer's page until they are closed", async () => {
    scriptedNative();
    stubFacade();
    registerStream("acct.studio", "1080p60", 9);
    dock("/computers/acct.studio");
    await act(async () => undefined);
    expect(screen.queryByRole("region")).toBeNull();
    cleanup();
    dock("/");
    const panel = await screen.findByRole("region", { name: "Stream controls for Studio" });
    fireEvent.click(within(panel).getByRole("button", { name: "Hide stream controls" }));
    expect(screen.queryByRole("region")).toBeNull();
    registerStream("acct.studio", "1080p60", 10);
    await screen.findByRole("region", { name: "Stream controls for Studio" });
  });

  it("keeps its height while the pointer is over it, and publishes it to the page below", async () => {
    scriptedNative();
    stubFacade();
    registerStream("acct.studio", "1080p60", 9);
    dock("/");
    const panel = await screen.findByRole("region", { name: "Stream controls for Studio" });
    const box = panel.parentElement as HTMLElement;
    vi.spyOn(box, "offsetHeight", "get").mockReturnValue(480);
    expect(document.documentElement.dataset.dock).toBe("shown");
    fireEvent.pointerEnter(box, { pointerType: "mouse" });
    expect(box.style.height).toBe("480px");
    fireEvent.pointerLeave(box, { pointerType: "mouse" });
    expect(box.style.height).toBe("");
    cleanup();
    expect(document.documentElement.dataset.dock).toBeUndefined();
    expect(document.documentElement.style.getPropertyValue("--dock-height")).toBe("");
    expect(document.documentElement.style.getPropertyValue("--dock-width")).toBe("");
  });

  it.each([
    ["its computer's page", "/computers/acct.studio", false],
    ["a tab of its computer's page", "/computers/acct.studio/files", false],
    ["its computer's page by the encoded id", "/computers/acct%2Estudio", false],
    ["the page of a computer whose id it begins", "/computers/acct.studio2", true],
    ["the page of a computer whose id begins it", "/computers/acct.stu", true],
  ])("on %s: shown %s", async (_, path, shown) => {
    scriptedNative();
    stubFacade();
    registerStream("acct.studio", "1080p60", 9);
    dock(path);
    await act(async () => undefined);
    await vi.waitFor(() =>
      expect(screen.queryByRole("region", { name: "Stream controls for Studio" }) !== null).toBe(shown),
    );
  });
});
