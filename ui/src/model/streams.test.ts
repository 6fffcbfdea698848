import { describe, expect, it, vi } from "vitest";
import { T0, resp, sampleAccount as account, withFreshModel } from "../test/daemons";
import { daemonFacade as facade } from "./facade";
import { HostingNotifier, hostingShort, parseHosting } from "./streams";

withFreshModel();

describe("hosting", () => {
  it("parses who streams this computer", () => {
    expect(parseHosting({ streaming_now: [" Studio ", "Studio", "", 7, "A\u200bB\u0007"] })).toEqual({ active: true, names: ["Studio", "AB"] });
    expect(parseHosting({ streaming_now: [] })).toEqual({ active: false, names: [] });
    expect(parseHosting({ session_active: true })).toEqual({ active: true, names: null });
    expect(parseHosting({ session_active: false, streaming_now: "x" })).toEqual({ active: false, names: [] });
    expect(parseHosting({})).toEqual({ active: null, names: null });
    expect(parseHosting({ streaming_now: Array.from({ length: 12 }, (_, i) => `n${i}`) }).names).toHaveLength(8);
    expect(hostingShort({ active: true, names: ["A", "B"] })).toBe("A and B are streaming this computer");
    expect(hostingShort({ active: true, names: ["A", "B", "C"] })).toBe("3 computers are streaming this computer");
    expect(hostingShort({ active: false, names: [] })).toBeNull();
  });

  it("announces a stream once and each newcomer after", () => {
    const n = new HostingNotifier();
    expect(n.step({ active: true, names: null })).toBe("Someone is streaming this computer.");
    expect(n.step({ active: true, names: ["A"] })).toBeNull();
    expect(n.step({ active: true, names: ["A", "B"] })).toBe("B is streaming this computer.");
    expect(n.step({ active: null, names: null })).toBeNull();
    expect(n.step({ active: false, names: [] })).toBeNull();
    expect(n.step({ active: true, names: ["A"] })).toBe("A is streaming this computer.");
  });

  it("backs off for a minute from a computer without a stream host", async () => {
    const native = account();
    native.route("GET", "local", "/v1/stream/status", () => resp({ status: 200, json: { installed: false } }));
    expect(await facade.hostStreaming()).toBeNull();
    expect(await facade.hostStreaming()).toBeNull();
    expect(native.daemonCalls("/v1/stream/status").filter((r) => r.ip === "local")).toHaveLength(1);
    vi.setSystemTime(T0 + 60_001);
    native.route("GET", "local", "/v1/stream/status", () => resp({ status: 200, json: { installed: true, streaming_now: ["Studio"] } }));
    expect(await facade.hostStreaming()).toEqual({ active: true, names: ["Studio"] });
  });
});
