import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deviceRecord, scriptedNative, withFreshModel } from "../../test/daemons";
import { deferred, settle } from "../../test/native";
import type { Device } from "../devices";
import { daemonFacade } from "../facade";
import { approverWork } from "../settings";
import { resetStore, setActiveFacade } from "../store";
import { useApproverKey } from "./approver-key";

const KEY = "K".repeat(43) + "=";
const FP = "0123456789abcdef";

withFreshModel();
afterEach(() => {
  cleanup();
  resetStore();
  approverWork.reset();
});

/** The hook over a native side that knows the key; `host` answers this computer's name. */
function mount(devices: Device[], host: () => unknown = () => "desk.local") {
  const native = scriptedNative();
  native.command("approver_info", () => ({ pubkey: KEY, fingerprint: FP }));
  native.command("zv_status", () => ({ found: true }));
  native.command("local_hostname", host);
  const asked: string[] = [];
  setActiveFacade({
    ...daemonFacade,
    listApprovers: async (id: string) => {
      asked.push(id);
      return id === "studio" ? [{ fingerprint: FP }] : [];
    },
  });
  const say = vi.fn();
  const view = renderHook(({ list }) => useApproverKey(list, say), { initialProps: { list: devices } });
  return { ...view, asked, say };
}

describe("the approver key", () => {
  it("keeps a label typed before this computer's name arrived", async () => {
    const name = deferred();
    const { result } = mount([], () => name.promise);
    await act(settle);
    act(() => result.current.editLabel("Kitchen"));
    await act(async () => name.resolve("desk.local"));
    await act(settle);
    expect(result.current.label).toBe("Kitchen");
    expect(result.current.commandText).toBe(`zv approver add ${KEY} --label "Kitchen"`);
  });

  it("checks the registrations again when the list of computers changes", async () => {
    const studio = deviceRecord({ id: "studio", name: "Studio" });
    const box = deviceRecord({ id: "box", name: "Box" });
    const { result, rerender, asked } = mount([studio]);
    await act(settle);
    expect(result.current.targets.map((t) => [t.device.id, t.state])).toEqual([["studio", "registered"]]);

    asked.length = 0;
    rerender({ list: [studio, box] });
    await act(settle);
    expect(asked.sort()).toEqual(["box", "studio"]);
    expect(result.current.targets.map((t) => [t.device.id, t.state])).toEqual([
      ["studio", "registered"],
      ["box", "missing"],
    ]);
  });
});
