import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { daemonFacade, type DaemonFacade } from "./facade";
import { act, cleanup, render, screen } from "@testing-library/react";
import { facade, loadKey, readKey, resetStore, setActiveFacade, subscribeKey, usePolled } from "./store";
import { ApiError } from "./errors";
import { resetFacade } from "./facade";
import { resetDeviceModel } from "./devices";
import { removeNative } from "../test/native";
import { resp, sampleAccount, T0 as MODEL_T0 } from "../test/daemons";

const T0 = MODEL_T0;

function fakeFacade() {
  const listDevices = vi.fn(async () => ({ devices: [] }));
  const listApprovals = vi.fn(async () => ({ items: [], issues: [] }));
  const hostStreaming = vi.fn(async () => null);
  setActiveFacade({ ...daemonFacade, listDevices, listApprovals, hostStreaming } as DaemonFacade);
  return { listDevices, listApprovals, hostStreaming };
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  resetStore();
});

afterEach(() => {
  resetStore();
  vi.useRealTimers();
});

describe("polled store", () => {
  it("tells every subscriber of each load, keeping the last data when an equal answer comes, so nothing renders again", async () => {
    const { listDevices } = fakeFacade();
    const answers = [
      { devices: [{ id: "a", name: "Studio" }] },
      { devices: [{ id: "a", name: "Studio" }] },
      { devices: [{ id: "a", name: "Studio 2" }] },
    ];
    let next = 0;
    listDevices.mockImplementation(async () => structuredClone(answers[Math.min(next++, answers.length - 1)]) as never);
    let renders = 0;
    function Names() {
      renders += 1;
      const { data } = usePolled("devices");
      return <p>{(data?.devices as { name: string }[] | undefined)?.map((d) => d.name).join(",") ?? "…"}</p>;
    }
    const told = vi.fn();
    render(<Names />);
    subscribeKey("devices", told);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Studio")).toBeTruthy();
    const settled = renders;
    const first = readKey("devices");
    const toldBefore = told.mock.calls.length;

    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(listDevices).toHaveBeenCalledTimes(2);
    const second = readKey("devices");
    expect(told.mock.calls.length).toBe(toldBefore + 1);
    expect(second.at).toBe(T0 + 8000);
    expect(second.data).toBe(first.data);
    expect(renders).toBe(settled);

    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(screen.getByText("Studio 2")).toBeTruthy();
    expect(readKey("devices").data).not.toBe(first.data);
    expect(renders).toBeGreaterThan(settled);
    cleanup();
  });

  it("tells its subscribers when an answer follows a failure, even an equal one", async () => {
    const { hostStreaming } = fakeFacade();
    const seen = vi.fn();
    await loadKey("hosting");
    subscribeKey("hosting", seen);
    hostStreaming.mockRejectedValueOnce("unreachable: gone");
    await loadKey("hosting");
    await loadKey("hosting");
    expect(seen).toHaveBeenCalledTimes(2);
    expect(readKey("hosting").error).toBeUndefined();
  });

  it("loads once for subscribers arriving together, then every period while watched", async () => {
    const { listDevices } = fakeFacade();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = subscribeKey("devices", a);
    const stopB = subscribeKey("devices", b);
    expect(readKey("devices")).toEqual({ loading: true, at: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(listDevices).toHaveBeenCalledTimes(1);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([1, 1]);
    expect(readKey("devices")).toEqual({ data: { devices: [] }, loading: false, at: T0 });
    await vi.advanceTimersByTimeAsync(8000);
    expect(listDevices).toHaveBeenCalledTimes(2);
    stopA();
    stopB();
    await vi.advanceTimersByTimeAsync(24_000);
    expect(listDevices).toHaveBeenCalledTimes(2);
  });

  it("reloads on a first subscription only when more than half the period has passed", async () => {
    const { listDevices } = fakeFacade();
    await loadKey("devices");
    vi.advanceTimersByTime(3000);
    subscribeKey("devices", () => {})();
    expect(listDevices).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2000);
    subscribeKey("devices", () => {})();
    expect(listDevices).toHaveBeenCalledTimes(2);
  });

  it("joins a slow load instead of queueing ticks", async () => {
    const { listApprovals } = fakeFacade();
    let finish = () => {};
    listApprovals.mockImplementation(
      () => new Promise((resolve) => (finish = () => resolve({ items: [], issues: [] }))),
    );
    const stop = subscribeKey("approvals", () => {});
    await vi.advanceTimersByTimeAsync(4000 * 3);
    expect(listApprovals).toHaveBeenCalledTimes(1);
    finish();
    await vi.advanceTimersByTimeAsync(4000);
    expect(listApprovals).toHaveBeenCalledTimes(2);
    stop();
  });

  it("keeps the last data through a failure and clears the error on the next success", async () => {
    const { listApprovals } = fakeFacade();
    const good = { items: [{ uid: "a/1" }], issues: [] };
    listApprovals
      .mockResolvedValueOnce(good as never)
      .mockRejectedValueOnce("timeout: slow")
      .mockResolvedValueOnce({ items: [], issues: [] });
    await loadKey("approvals");
    await loadKey("approvals");
    expect(readKey("approvals")).toMatchObject({ data: good, error: "timeout: slow", loading: false });
    await loadKey("approvals");
    expect(readKey("approvals").error).toBeUndefined();
  });

  it("binds the facade's functions so they can be passed around", async () => {
    const { hostStreaming } = fakeFacade();
    const detached = facade.hostStreaming;
    await detached();
    expect(hostStreaming).toHaveBeenCalledTimes(1);
  });
});

describe("the keys' timers", () => {
  it("tick each key on its own period from its own first subscription, whatever the others do", async () => {
    const { listDevices, listApprovals, hostStreaming } = fakeFacade();
    const loads: [string, number][] = [];
    const note = (key: string, answer: unknown) => async () => {
      loads.push([key, Date.now() - T0]);
      return answer as never;
    };
    listDevices.mockImplementation(note("devices", { devices: [] }));
    listApprovals.mockImplementation(note("approvals", { items: [], issues: [] }));
    hostStreaming.mockImplementation(note("hosting", null));
    const stopApprovals = subscribeKey("approvals", () => {});
    // Close enough to the approvals' beat that a shared clock would load them together.
    await vi.advanceTimersByTimeAsync(30);
    const stopHosting = subscribeKey("hosting", () => {});
    await vi.advanceTimersByTimeAsync(1000 - 30);
    const stopDevices = subscribeKey("devices", () => {});
    await vi.advanceTimersByTimeAsync(12_100 - 1000);
    stopApprovals();
    await vi.advanceTimersByTimeAsync(25_100 - 12_100);
    const at = (key: string) => loads.filter(([k]) => k === key).map(([, t]) => t);
    expect(at("approvals")).toEqual([0, 4000, 8000, 12_000]);
    expect(at("hosting")).toEqual([30, 6030, 12_030, 18_030, 24_030]);
    expect(at("devices")).toEqual([1000, 9000, 17_000, 25_000]);
    stopHosting();
    stopDevices();
    await vi.advanceTimersByTimeAsync(24_000);
    expect(loads).toHaveLength(13);
  });

  it("go on at their periods when the system's clock is set back", async () => {
    const { listApprovals } = fakeFacade();
    const stop = subscribeKey("approvals", () => {});
    await vi.advanceTimersByTimeAsync(4000);
    expect(listApprovals).toHaveBeenCalledTimes(2);
    vi.setSystemTime(Date.now() - 3_600_000);
    await vi.advanceTimersByTimeAsync(8000);
    expect(listApprovals).toHaveBeenCalledTimes(4);
    stop();
  });

  it("keeps the last error when a failure equal to it comes, so nothing renders again", async () => {
    const { hostStreaming } = fakeFacade();
    const failure = () => new ApiError(404, "not_found", "no stream host here", "acct.me");
    hostStreaming.mockImplementation(async () => {
      throw failure();
    });
    let renders = 0;
    function Banner() {
      renders += 1;
      const { error } = usePolled("hosting");
      return <p>{error ? "failed" : "…"}</p>;
    }
    render(<Banner />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("failed")).toBeTruthy();
    const first = readKey("hosting").error;
    const settled = renders;
    await act(() => vi.advanceTimersByTimeAsync(6000 * 3));
    expect(hostStreaming).toHaveBeenCalledTimes(4);
    expect(readKey("hosting").error).toBe(first);
    expect(renders).toBe(settled);
    // A different failure is a change.
    hostStreaming.mockImplementation(async () => {
      throw new ApiError(0, "timeout", "zvd did not answer in time", "acct.me");
    });
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(readKey("hosting").error).not.toBe(first);
    expect(renders).toBeGreaterThan(settled);
    cleanup();
  });
});

describe("the calls of a poll", () => {
  afterEach(() => {
    removeNative();
    localStorage.clear();
    resetDeviceModel();
    resetFacade();
  });

  it("go to the native side in one message per key, a fan-out to every computer included, and come back answered", async () => {
    resetDeviceModel();
    resetFacade();
    const native = sampleAccount();
    for (const ip of ["local", "connect:studio", "connect:box", "connect:old"])
      native.route("GET", ip, "/v1/approvals", () => resp({ status: 200, json: { approvals: [] } }));
    native.route("GET", "local", "/v1/stream/status", () =>
      resp({ status: 200, json: { installed: true, active: false } }),
    );
    const messages: string[] = [];
    const handler = window.webkit!.messageHandlers!.zv!;
    const post = handler.postMessage;
    handler.postMessage = (text: string) => {
      messages.push(text);
      return post(text);
    };
    const stops = (["devices", "approvals", "hosting"] as const).map((key) => subscribeKey(key, () => {}));
    await vi.advanceTimersByTimeAsync(24_000 - 1);
    messages.length = 0;
    const callsBefore = native.calls.length;
    // 24 s: a tick of every key, and no computer is due for a probe.
    await vi.advanceTimersByTimeAsync(1);
    const sent = native.calls
      .slice(callsBefore)
      .map((c) => (c.cmd === "daemon_call" ? (c.args.req as { path: string }).path : c.cmd));
    expect(sent.sort()).toEqual([
      "/v1/approvals",
      "/v1/approvals",
      "/v1/approvals",
      "/v1/approvals",
      "/v1/stream/status",
      "direct_devices",
    ]);
    const perMessage = messages.map((m) => (m.match(/\/v1\/approvals/g) ?? []).length).sort();
    expect(perMessage).toEqual([0, 0, 4]);
    expect(readKey("approvals")).toMatchObject({ data: { items: [], issues: [] }, at: T0 + 24_000 });
    expect(readKey("hosting").at).toBe(T0 + 24_000);
    expect(readKey("hosting").error).toBeUndefined();
    expect(readKey("devices").data?.devices).toHaveLength(4);
    for (const stop of stops) stop();
  });
});
