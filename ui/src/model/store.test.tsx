import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { daemonFacade, type DaemonFacade } from "./facade";
import { act, cleanup, render, screen } from "@testing-library/react";
import { facade, loadKey, readKey, resetStore, setActiveFacade, subscribeKey, usePolled } from "./store";

const T0 = Date.parse("2025-03-01T12:00:00Z");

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
    listApprovals.mockImplementation(() => new Promise((resolve) => (finish = () => resolve({ items: [], issues: [] }))));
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
    listApprovals.mockResolvedValueOnce(good as never).mockRejectedValueOnce("timeout: slow").mockResolvedValueOnce({ items: [], issues: [] });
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
