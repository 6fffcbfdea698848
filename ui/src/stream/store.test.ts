import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { T0, resp, sampleAccount } from "../test/daemons";
import { removeNative } from "../test/native";
import { resetDeviceModel } from "../model/devices";
import { resetFacade } from "../model/facade";
import { resetDisplayCache } from "./prefs";
import {
  EMPTY_STREAMS,
  helperExited,
  helperLine,
  helperStarted,
  registerStream,
  registered,
  resetStreams,
  stopStreamSession,
  streamEventHandlers as on,
  streamSnapshot,
  viewerEnded,
  viewerEvent,
  type StreamSnapshot,
} from "./store";

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["Date"] });
  resetDeviceModel();
  resetFacade();
  resetDisplayCache();
  resetStreams();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  removeNative();
  resetStreams();
});

const live = (over: Partial<StreamSnapshot["streams"][string]> = {}) =>
  ({
    ...registered(EMPTY_STREAMS, "studio", "1080p60", 41, "", T0),
    streams: { studio: { ...registered(EMPTY_STREAMS, "studio", "1080p60", 41, "", T0).streams.studio, ...over } },
  }) as StreamSnapshot;

const event = (name: string, members: Record<string, unknown> = {}) => ({ event: name, ...members });

describe("viewer events change the stream record", () => {
  it("reads settings, and takes the preset only when the size and rate match one", () => {
    const s1 = viewerEvent(
      live(),
      "studio",
      event("settings_changed", {
        width: 2560,
        height: 1440,
        fps: 120,
        bitrate_kbps: 50000,
        codec: "h265",
        fullscreen: true,
        display: "d2",
        display_supported: true,
      }),
      T0,
    );
    expect(s1.streams.studio).toMatchObject({
      phase: "connected",
      preset: "1440p120",
      display: "d2",
      displaySupported: true,
      settings: { width: 2560, height: 1440, fps: 120, bitrateKbps: 50000, codec: "h265", fullscreen: true },
    });
    const s2 = viewerEvent(
      s1,
      "studio",
      event("settings_changed", {
        width: 2560,
        height: 1440,
        fps: 60,
        active_codec: "av1",
        codec: "h265",
        bitrate_kbps: "fast",
      }),
      T0,
    );
    expect(s2.streams.studio.preset).toBe("1440p120");
    expect(s2.streams.studio.settings).toMatchObject({ codec: "av1", bitrateKbps: 0, fullscreen: false });
  });

  it("tells a screen switch from a dropped connection, and marks the return from a drop", () => {
    const switching = viewerEvent(live(), "studio", event("reconnecting", { display: "d2", attempt: 1 }), T0);
    expect(switching.streams.studio.switching).toBe("d2");
    expect(switching.streams.studio.reconnect).toEqual({ attempt: 1, since: T0 });
    expect(
      viewerEvent(switching, "studio", event("connected", { width: 1920, height: 1080, fps: 60 }), T0 + 5).streams
        .studio.recoveredAt,
    ).toBeUndefined();

    const dropped = viewerEvent(
      live(),
      "studio",
      event("reconnecting", { reason: "network", display: "d2", attempt: 1 }),
      T0,
    );
    expect(dropped.streams.studio.switching).toBeUndefined();
    const again = viewerEvent(dropped, "studio", event("reconnecting", { reason: "network", attempt: 2 }), T0 + 9000);
    expect(again.streams.studio.reconnect).toEqual({ reason: "network", attempt: 2, since: T0 });
    const back = viewerEvent(again, "studio", event("connected", {}), T0 + 10_000);
    expect(back.streams.studio).toMatchObject({ phase: "connected", recoveredAt: T0 + 10_000 });
    expect(back.streams.studio.reconnect).toBeUndefined();
  });

  const displays = [
    {
      id: 1,
      name: "DELL",
      x: 0,
      y: 0,
      w: 1920,
      h: 1080,
      primary: true,
      scale_factor: 1,
      refresh_hz: 60,
      stream_id: "d1",
    },
    {
      id: 2,
      name: "LG",
      x: 0,
      y: 0,
      w: 2560,
      h: 1440,
      primary: false,
      scale_factor: 1,
      refresh_hz: null,
      stream_id: "d2",
    },
  ];
  it.each([
    ["applied", event("display_changed", { display: "d2", applied: true }), "Now showing LG.", "ok"],
    ["applied to the default", event("display_changed", { display: "" }), "Now showing the default screen.", "ok"],
    [
      "refused",
      event("display_changed", { display: "d1", requested: "zz", applied: false }),
      "studio would not switch to zz, so ZV went back to the main screen.",
      "warn",
    ],
    [
      "acknowledged as unknown",
      event("ack", { cmd: "set_display", ok: false, message: "Unknown display zz" }),
      "studio no longer lists that screen. Wait a moment for the list to refresh and pick again.",
      "warn",
    ],
    [
      "acknowledged as unsupported",
      event("ack", { cmd: "set_display", ok: false, message: "host does not support it" }),
      "studio's stream service cannot switch screens yet. Update the RI Vidovo host there.",
      "warn",
    ],
    [
      "acknowledged when idle",
      event("ack", { cmd: "set_display", ok: false, message: "not streaming" }),
      "The stream is not running.",
      "warn",
    ],
    [
      "acknowledged with no reason",
      event("ack", { cmd: "set_display", ok: false }),
      "The stream would not switch screens.",
      "warn",
    ],
  ])("a screen switch %s leaves a notice", (_, e, text, tone) => {
    const s = viewerEvent(live({ switching: "d2", displays }), "studio", e, T0);
    expect(s.streams.studio.notice).toEqual({ text, tone, at: T0 });
    expect(s.streams.studio.switching).toBeUndefined();
  });

  it("ignores acknowledgements that are not refused screen switches, and unknown events", () => {
    const s = live({ switching: "d2" });
    expect(viewerEvent(s, "studio", event("ack", { cmd: "set_display", ok: true }), T0)).toBe(s);
    expect(viewerEvent(s, "studio", event("ack", { cmd: "set_quality", ok: false }), T0)).toBe(s);
    expect(viewerEvent(s, "studio", event("mic_toggled", { enabled: true }), T0)).toBe(s);
    expect(viewerEvent(s, "box", event("connected"), T0)).toBe(s);
  });

  it("keeps a disconnect's reason over the exit code that follows it within 3 s", () => {
    const gone = viewerEvent(live(), "studio", event("disconnected", { reason: "user" }), T0);
    expect(gone.streams.studio).toBeUndefined();
    expect(viewerEnded(gone, "studio", 0, undefined, T0 + 2999).ended.studio.reason).toBe("user");
    expect(viewerEnded(gone, "studio", 0, "bye", T0 + 3000).ended.studio).toEqual({
      reason: "ended",
      message: "bye",
      at: T0 + 3000,
    });
    expect(viewerEnded(EMPTY_STREAMS, "studio", 2, undefined, T0).ended.studio.reason).toBe("not_paired");
    expect(viewerEnded(EMPTY_STREAMS, "studio", 3, undefined, T0).ended.studio.reason).toBe("connect_failed");
    expect(viewerEnded(EMPTY_STREAMS, "studio", null, undefined, T0).ended.studio.reason).toBe("ended");
  });
});

describe("helper records", () => {
  const started = helperStarted(EMPTY_STREAMS, { id: 7, kind: "clip", device: "studio", noImages: true }, T0);

  it("follow the helper's lines from starting to running, trouble and back", () => {
    let s = helperLine(started, 7, "  reconnecting soon ");
    expect(s.helpers["clip:studio"]).toMatchObject({ status: "starting", last: "reconnecting soon" });
    s = helperLine(s, 7, "→ Connected to studio via Sunshine");
    expect(s.helpers["clip:studio"]).toMatchObject({
      status: "running",
      last: "→ Connected to studio via DU Zozidi host",
    });
    s = helperLine(s, 7, "connection lost");
    expect(s.helpers["clip:studio"].status).toBe("reconnecting");
    s = helperLine(s, 7, "clipboard sync: reconnected to studio");
    expect(s.helpers["clip:studio"].status).toBe("running");
    s = helperLine(s, 7, "   ");
    expect(s.helpers["clip:studio"].last).toBe("clipboard sync: reconnected to studio");
    expect(helperLine(s, 8, "connected to x")).toBe(s);
    expect(helperStarted(s, { id: 7, kind: "clip", device: "studio" }, T0 + 1)).toBe(s);
  });

  it.each([
    ["a clean exit", 0, false, undefined, { status: "ended" }],
    ["a stop by signal", null, true, "connection lost", { status: "ended" }],
    ["a failure after a line", 1, false, "cannot reconnect", { status: "error", reason: "cannot reconnect" }],
    ["a failure with nothing said", null, false, undefined, { status: "error", reason: "zv stopped with code ?" }],
  ])("end with %s", (_, code, signal, line, expected) => {
    const s = line ? helperLine(started, 7, line) : started;
    const end = helperExited(s, 7, code, signal).helpers["clip:studio"];
    expect(end).toMatchObject(expected);
    if (expected.status === "ended") expect(end.reason).toBeUndefined();
  });
});

describe("events from the native side", () => {
  it("ignore payloads of the wrong shape", () => {
    registerStream("studio", "1080p60", 41);
    const before = streamSnapshot();
    on["stream-event"]({ pid: 41, device: "studio", event: "connected" });
    on["stream-event"]({ pid: 41, device: "studio", event: ["connected"] });
    on["stream-event"]("connected");
    on["stream-event"](null);
    on["stream-event"]({ pid: "41", device: "studio", event: { event: "connected" } });
    on["stream-exit"]({ pid: 41 });
    on["stream-ended"]([41]);
    on["helper-started"]({ id: 1, kind: "video", device: "studio" });
    on["helper-line"]({ id: 1, line: 5 });
    expect(streamSnapshot()).toBe(before);
  });

  it("never let an old viewer's late end remove the newer stream of the same computer", () => {
    registerStream("studio", "1080p60", 41);
    registerStream("studio", "4k60", 42);
    on["stream-event"]({ pid: 41, device: "studio", event: { event: "disconnected", reason: "connection_lost" } });
    on["stream-event"]({
      pid: 41,
      device: "studio",
      event: { event: "connected", width: 1920, height: 1080, fps: 60 },
    });
    on["stream-exit"](41);
    on["stream-ended"]({ pid: 41, device: "studio", code: 2, message: null });
    expect(streamSnapshot().streams.studio).toMatchObject({ pid: 42, preset: "4k60", phase: "starting" });
    expect(streamSnapshot().ended.studio).toBeUndefined();

    on["stream-event"]({ pid: 42, device: "studio", event: { event: "disconnected", reason: "host_ended" } });
    expect(streamSnapshot().streams.studio).toBeUndefined();
    expect(streamSnapshot().ended.studio.reason).toBe("host_ended");
  });

  it("keep what a viewer reports before stream_start answers, and apply it once the stream is registered", () => {
    on["stream-event"]({
      pid: 50,
      device: "studio",
      event: { event: "connected", width: 3840, height: 2160, fps: 60 },
    });
    on["stream-event"]({
      pid: 50,
      device: "studio",
      event: { event: "stats", fps: 59.6, bitrate_kbps: 18000, latency_ms: 7 },
    });
    expect(streamSnapshot().streams.studio).toBeUndefined();
    registerStream("studio", "1080p60", 50);
    expect(streamSnapshot().streams.studio).toMatchObject({
      phase: "connected",
      preset: "4k60",
      stats: { fps: 59.6, latencyMs: 7 },
    });
  });

  it("replay an early end, so a viewer that died before its pid was known leaves no stream behind", () => {
    on["stream-exit"](51);
    on["stream-ended"]({ pid: 51, device: "studio", code: 3, message: "no route" });
    expect(streamSnapshot().ended.studio).toMatchObject({ reason: "connect_failed", message: "no route" });
    registerStream("studio", "1080p60", 51);
    expect(streamSnapshot().streams.studio).toBeUndefined();
    expect(streamSnapshot().ended.studio).toMatchObject({ reason: "connect_failed" });
  });

  it("record how a stopped stream closed, and drop its other late events", async () => {
    sampleAccount();
    registerStream("studio", "1080p60", 60);
    await stopStreamSession("studio");
    expect(streamSnapshot().streams.studio).toBeUndefined();
    on["stream-event"]({ pid: 60, device: "studio", event: { event: "disconnected", reason: "user" } });
    on["stream-ended"]({ pid: 60, device: "studio", code: 0, message: null });
    expect(streamSnapshot().ended.studio.reason).toBe("user");
    registerStream("studio", "1080p60", 61);
    on["stream-event"]({ pid: 60, device: "studio", event: { event: "connected" } });
    expect(streamSnapshot().streams.studio.phase).toBe("starting");
  });

  it("push the screen list to the viewer once it connects", async () => {
    const native = sampleAccount();
    native.route("GET", "connect:studio", "/v1/displays", () =>
      resp({ status: 200, json: { displays: [{ id: 1, stream_id: "d1", primary: true }] } }),
    );
    native.command("stream_command", () => null);
    registerStream("acct.studio", "1080p60", 70);
    on["stream-event"]({ pid: 70, device: "acct.studio", event: { event: "connected" } });
    await vi.waitFor(() => expect(native.count("stream_command")).toBe(1));
    const sent = native.calls.filter((c) => c.cmd === "stream_command").map((c) => c.args);
    expect(sent).toEqual([
      {
        pid: 70,
        command: {
          cmd: "set_displays",
          displays: [
            {
              id: 1,
              name: "Display",
              x: 0,
              y: 0,
              w: 0,
              h: 0,
              primary: true,
              scale_factor: 1,
              refresh_hz: null,
              stream_id: "d1",
            },
          ],
        },
      },
    ]);
    expect(streamSnapshot().streams["acct.studio"].displays).toHaveLength(1);
  });
});
