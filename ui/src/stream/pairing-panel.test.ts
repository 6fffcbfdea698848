import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { pairableStudio, scriptedNative } from "../test/daemons";
import { withFreshStreams } from "../test/streams";
import { daemonFacade } from "../model/facade";
import type { Device } from "../model/devices";
import { setActiveFacade } from "../model/store";
import { usePairingPanel } from "./pairing-panel";

const studio = pairableStudio;

function setUp() {
  const native = scriptedNative();
  const streamClients = vi.fn(async () => []);
  setActiveFacade({ ...daemonFacade, streamClients, listApprovals: async () => ({ items: [], issues: [] }) });
  return { native, streamClients };
}

function panel(device: Device = studio) {
  const toast = vi.fn();
  const hook = renderHook((props: { device: Device }) => usePairingPanel(props.device, toast), {
    initialProps: { device },
  });
  return { ...hook, toast };
}

withFreshStreams();
afterEach(cleanup);

describe("the pairing panel's state", () => {
  it("reads the pairing again once the computer's stream address arrives with a later poll", async () => {
    const { native } = setUp();
    native.command("stream_pair_status", () => ({ paired: true, name: "studio-host" }));
    const { rerender } = panel({ ...studio, streamIp: undefined });
    await act(async () => undefined);
    expect(native.count("stream_pair_status")).toBe(0);
    rerender({ device: studio });
    await vi.waitFor(() =>
      expect(native.calls.filter((c) => c.cmd === "stream_pair_status").map((c) => c.args)).toEqual([
        { ip: "192.168.1.20", connectId: "studio" },
      ]),
    );
    // A later poll with the same address reads nothing again.
    rerender({ device: { ...studio, name: "Studio" } });
    await act(async () => undefined);
    expect(native.count("stream_pair_status")).toBe(1);
  });

  it.each([
    ["a pairing that worked", { ok: true }, [["Paired with Studio.", "ok"]], 2],
    [
      "a failed pairing",
      { ok: false, error: "unreachable" },
      [["Could not reach the stream service on Studio. Make sure it is running there.", "danger"]],
      1,
    ],
    ["a cancelled pairing", { ok: false, error: "cancelled" }, [], 1],
  ])("tells of %s, and reads the pairing and the list again only once one worked", async (_, answer, told, reads) => {
    const { native, streamClients } = setUp();
    let paired = false;
    native.command("stream_pair_status", () => ({ identity: true, reachable: true, paired }));
    native.command("stream_pair", () => {
      paired = answer.ok;
      return answer;
    });
    const { result, toast } = panel();
    await vi.waitFor(() => expect(result.current.checking).toBe(false));
    expect([result.current.paired, result.current.listState]).toEqual([false, "ok"]);

    act(() => result.current.pair(false));
    expect(result.current.running).toBe(true);
    await vi.waitFor(() => expect(result.current.running).toBe(false));
    await vi.waitFor(() => expect(toast.mock.calls).toEqual(told));
    await vi.waitFor(() => expect(result.current.paired).toBe(answer.ok));
    expect([native.count("stream_pair_status"), streamClients.mock.calls.length]).toEqual([reads, reads]);
  });
});
