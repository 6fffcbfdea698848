import { describe, expect, it, vi } from "vitest";
import { connectStudio, deviceRecord, scriptedNative } from "../test/daemons";
import { withFreshStreams } from "../test/streams";
import { daemonFacade } from "../model/facade";
import { ApiError } from "../model/errors";
import type { Device } from "../model/devices";
import { setActiveFacade } from "../model/store";
import { resetDisplayCache, writeChosenScreen } from "./prefs";
import { hostProblem, openStream } from "./launch";
import { resetStreams, streamEventHandlers, streamSnapshot } from "./store";
import type { DisplayEntry } from "../model/streams";

const home = connectStudio({ streamIp: "192.168.1.20" });
const tailnet = deviceRecord({ id: "box", name: "Box", ip: "100.64.0.9" });
const HOME_OK = { installed: true, running: true, bind_mode: "direct", bind_address: "192.168.1.20" };

function setUp({ status = HOME_OK as unknown, paired = true, displays = [] as Partial<DisplayEntry>[] } = {}) {
  const native = scriptedNative();
  native.command("stream_env", () => ({ installed: true, path: "/opt/viewer" }));
  native.command("stream_pair_status", () => ({
    identity: true,
    name: "Desk",
    fingerprint: "ab",
    reachable: true,
    paired,
    detail: null,
  }));
  native.command("stream_start", () => 4242);
  native.command("stream_stop", () => true);
  const facade = {
    ...daemonFacade,
    streamStatus: vi.fn(async () => {
      if (status instanceof ApiError) throw status;
      return status;
    }),
    displays: vi.fn(async () => displays as DisplayEntry[]),
    listApprovals: async () => ({ items: [], issues: [] }),
  };
  setActiveFacade(facade);
  return { native, facade };
}

async function launch(device: Device, signal?: { cancelled: boolean }) {
  const steps: string[] = [];
  const result = await openStream(device, "1440p120", (s) => steps.push(s), signal);
  return { result, steps };
}

withFreshStreams();

describe("opening a stream", () => {
  it("checks, starts the viewer with the home-network address and registers the stream", async () => {
    const { native } = setUp();
    const { result, steps } = await launch(home);
    expect(result).toEqual({ ok: true, message: "Streaming Studio.", pid: 4242 });
    expect(steps).toEqual(["Checking the stream host", "Checking pairing", "Opening the stream"]);
    expect(native.calls.find((c) => c.cmd === "stream_start")?.args).toEqual({
      ip: "192.168.1.20",
      preset: "1440p120",
      device: "acct.studio",
      name: "Studio",
      display: null,
      connectId: "studio",
    });
    expect(streamSnapshot().streams["acct.studio"]).toMatchObject({ pid: 4242, preset: "1440p120", phase: "starting" });
  });

  it("pairs first when the computer does not know this one, and stops when pairing fails", async () => {
    const { native } = setUp({ paired: false });
    native.command("stream_pair", () => ({ ok: true }));
    const ok = await launch(home);
    expect(ok.steps).toEqual([
      "Checking the stream host",
      "Checking pairing",
      "Pairing with Studio",
      "Opening the stream",
    ]);
    expect(ok.result.ok).toBe(true);

    resetStreams();
    native.command("stream_pair", () => ({ ok: false, error: "approval_timeout" }));
    const refused = await launch(home);
    expect(refused.result).toEqual({
      ok: false,
      message: "Nobody approved on Studio in time. Try again when someone is at that computer.",
    });
    expect(native.count("stream_start")).toBe(1);
  });

  it("goes on when the daemon does not know the status route, and stops on other failures", async () => {
    setUp({ status: new ApiError(404, "http_404", "no such route", "box") });
    expect((await launch(tailnet)).result.ok).toBe(true);
    resetStreams();
    setUp({ status: new ApiError(500, "http_500", "the daemon broke", "box") });
    expect((await launch(tailnet)).result).toEqual({ ok: false, message: "the daemon broke" });
  });

  it("asks for the default screen when the stored one is no longer listed, and keeps the stored choice", async () => {
    const { native } = setUp({ displays: [{ stream_id: "d1" }, { stream_id: null }] });
    writeChosenScreen("acct.studio", "d9");
    await launch(home);
    expect(native.calls.find((c) => c.cmd === "stream_start")?.args.display).toBeNull();
    expect(localStorage.getItem("zvstream.display.acct.studio")).toBe("d9");
    writeChosenScreen("acct.studio", "d1");
    resetStreams();
    resetDisplayCache();
    await launch(home);
    expect(native.calls.filter((c) => c.cmd === "stream_start")[1].args.display).toBe("d1");
  });

  it("stops the viewer of a cancelled launch and forgets what it reports", async () => {
    const { native } = setUp();
    const signal = { cancelled: false };
    native.command("stream_start", () => {
      signal.cancelled = true;
      return 77;
    });
    const { result } = await launch(home, signal);
    expect(result).toEqual({ ok: false, message: "Cancelled." });
    expect(native.calls.find((c) => c.cmd === "stream_stop")?.args).toEqual({ pid: 77 });
    streamEventHandlers["stream-event"]({ pid: 77, device: "acct.studio", event: { event: "connected" } });
    expect(streamSnapshot().streams).toEqual({});
  });

  it.each([
    ["a missing viewer", () => ({ installed: false }), null, "The stream viewer is not part of this build yet."],
    [
      "a refusal of the host",
      null,
      "forbidden: not on this account",
      "Studio did not allow pairing: not on this account",
    ],
    [
      "a bad request",
      null,
      "http_400:bad_request: the display is gone",
      "Pairing did not complete: the display is gone",
    ],
    ["another failure", null, "spawn: could not start the viewer", "could not start the viewer"],
  ])("reports %s", async (_, env, startError, message) => {
    const { native } = setUp();
    if (env) native.command("stream_env", env);
    if (startError)
      native.command("stream_start", () => {
        throw startError;
      });
    expect((await launch(home)).result).toEqual({ ok: false, message });
    expect(streamSnapshot().streams).toEqual({});
  });

  it("says why a computer without a stream address cannot be streamed", async () => {
    const { native } = setUp();
    const { result, steps } = await launch({ ...home, streamIp: null, streamWhy: "host_not_direct" });
    expect(result.message).toBe(
      "The screen sharing on this computer is not set up for your home network yet. Update ZV there.",
    );
    expect(steps).toEqual([]);
    expect(native.count("stream_start")).toBe(0);
  });
});

describe("the stream host's status", () => {
  it.each([
    ["only installed, over the tailnet", tailnet, { installed: true }, null],
    [
      "not installed",
      tailnet,
      { installed: false, running: false },
      "The DU Zozidi host is not installed on Box. It is needed on the computer you want to view.",
    ],
    ["stopped", tailnet, { running: false }, "The DU Zozidi host is not running on Box. Start it there and try again."],
    [
      "too old",
      tailnet,
      { min_version_ok: false },
      "The DU Zozidi host on Box is older than the minimum safe version. Update it first.",
    ],
    [
      "open beyond the tailnet",
      tailnet,
      { bound_to_stream_address: null, bound_to_tailnet: false },
      "The DU Zozidi host on Box is listening beyond the private network, so ZV will not stream from it. Fix its bind address first.",
    ],
    [
      "bound to its stream address, whatever the tailnet says",
      tailnet,
      { bound_to_stream_address: true, bound_to_tailnet: false },
      null,
    ],
    [
      "open beyond the home network",
      home,
      { ...HOME_OK, bound_to_stream_address: false },
      "The DU Zozidi host on Studio is listening beyond the home network, so ZV will not stream from it. Fix its bind address first.",
    ],
    [
      "on another home address",
      home,
      { ...HOME_OK, bind_address: "192.168.1.21" },
      "The DU Zozidi host on Studio is not on its home-network address, so nothing was sent.",
    ],
    [
      "not in direct mode at home",
      home,
      { installed: true },
      "The DU Zozidi host on Studio is not on its home-network address, so nothing was sent.",
    ],
  ])("%s", (_, device, status, problem) => {
    expect(hostProblem(status, device, "192.168.1.20")).toBe(problem);
  });
});
