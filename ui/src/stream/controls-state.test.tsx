import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useScreenPicker, useStreamControls } from "./controls-state";
import { copy } from "../copy/os";
import { ApiError } from "../model/errors";
import { daemonFacade } from "../model/facade";
import { setActiveFacade } from "../model/store";
import { connectStudio, scriptedNative } from "../test/daemons";
import { withFreshStreams } from "../test/streams";

// The microphone's permission is asked only where the system keeps one per application.
vi.mock("../platform/os", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../platform/os")>()),
  currentOs: () => "macos",
}));

const studio = connectStudio({ info: { capabilities: ["voice", "stream_displays"] } });

function stubFacade(displays: () => Promise<never> = () => new Promise(() => undefined)) {
  setActiveFacade({
    ...daemonFacade,
    pingMs: async () => 12,
    voiceInfo: async () => ({}),
    displays,
    listApprovals: async () => ({ items: [], issues: [] }),
  });
}

// What the hooks said through the toast they were handed.
let said: string[] = [];
const say = (text: string) => void said.push(text);
const toasts = () => said.join("");

withFreshStreams();
afterEach(() => {
  cleanup();
  said = [];
});

describe("the microphone switch on a system that asks for permission", () => {
  it.each([
    ["granted", null, ["microphone_status", "helper_start"], ""],
    ["not asked yet, then allowed", "ok", ["microphone_status", "microphone_request", "helper_start"], ""],
    [
      "not asked yet, and the question fails",
      "fail",
      ["microphone_status", "microphone_request"],
      "the portal did not answer",
    ],
    ["denied", null, ["microphone_status", "open_privacy_pane"], copy().allowDenied("RI Vidovo")],
  ])("%s", async (status, request, commands, toast) => {
    const native = scriptedNative();
    native.command("microphone_status", () =>
      status === "granted" || status === "denied" ? status : "not_determined",
    );
    native.command("microphone_request", () => {
      if (request === "fail") throw "unavailable: the portal did not answer";
      return null;
    });
    native.command("open_privacy_pane", () => null);
    native.command("helper_start", () => 4);
    stubFacade();
    const { result } = renderHook(() => useStreamControls(studio, say));
    await act(async () => result.current.applyVoice(true, false));
    await vi.waitFor(() => expect(native.count(commands[commands.length - 1])).toBe(1));
    expect(
      native.calls
        .map((c) => c.cmd)
        .filter((cmd) =>
          ["microphone_status", "microphone_request", "open_privacy_pane", "helper_start"].includes(cmd),
        ),
    ).toEqual(commands);
    expect(toasts()).toBe(toast);
  });

  it("is not asked again to add the speaker to a microphone already on", async () => {
    const native = scriptedNative();
    native.command("helper_start", () => 4);
    native.command("helper_stop", () => true);
    stubFacade();
    const { result } = renderHook(() => useStreamControls(studio, say));
    native.command("microphone_status", () => "granted");
    await act(async () => result.current.applyVoice(true, false));
    await vi.waitFor(() => expect(result.current.micOn).toBe(true));
    await act(async () => result.current.applyVoice(true, true));
    await vi.waitFor(() =>
      expect(
        native.calls.filter((c) => c.cmd === "helper_start").map((c) => (c.args.spec as { mode: string }).mode),
      ).toEqual(["mic", "duplex"]),
    );
    expect(native.count("microphone_status")).toBe(1);
  });
});

describe("the screen picker's list", () => {
  it.each([
    ["an older daemon without the endpoint", new ApiError(404, "http", "Not Found"), "unavailable"],
    ["a build without it", new ApiError(0, "unsupported", "not available in this build yet"), "unavailable"],
    ["a computer that did not answer", new ApiError(0, "unreachable", "timed out"), "error"],
  ])("tells %s from a failed read", async (_, error, state) => {
    scriptedNative();
    stubFacade(() => Promise.reject(error));
    const { result } = renderHook(() => useScreenPicker(studio, undefined, say));
    expect(result.current.state).toBe("loading");
    await vi.waitFor(() => expect(result.current.state).toBe(state));
    expect([result.current.haveList, result.current.list]).toEqual([false, []]);
  });
});
