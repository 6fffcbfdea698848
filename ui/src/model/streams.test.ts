import { describe, expect, it, vi } from "vitest";
import { T0, resp, sampleAccount as account, withFreshModel } from "../test/daemons";
import { daemonFacade as facade } from "./facade";
import { HostingNotifier, displayEntry, hostingShort, parseHosting, streamClientEntries } from "./streams";

withFreshModel();

describe("hosting", () => {
  it("parses who streams this computer", () => {
    expect(parseHosting({ streaming_now: [" Studio ", "Studio", "", 7, "A\u200bB\u0007"] })).toEqual({
      active: true,
      names: ["Studio", "AB"],
    });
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
    native.route("GET", "local", "/v1/stream/status", () =>
      resp({ status: 200, json: { installed: true, streaming_now: ["Studio"] } }),
    );
    expect(await facade.hostStreaming()).toEqual({ active: true, names: ["Studio"] });
  });
});

describe("screens and paired viewers of a computer", () => {
  it("reads screen entries with their defaults", () => {
    expect(displayEntry({ id: "7", name: 3, w: "1920", primary: "true", stream_id: 5 })).toEqual({
      id: "7",
      name: "Display",
      x: 0,
      y: 0,
      w: 1920,
      h: 0,
      primary: false,
      scale_factor: 1,
      refresh_hz: null,
      stream_id: null,
    });
    expect(displayEntry({ id: 2, primary: true, scale_factor: 2, refresh_hz: 59.94, stream_id: "d2" })).toMatchObject({
      id: 2,
      primary: true,
      scale_factor: 2,
      refresh_hz: 59.94,
      stream_id: "d2",
    });
  });

  it("drops paired viewers without a uuid and says enabled only when the host does", () => {
    expect(
      streamClientEntries([
        { name: "A", uuid: "u1", enabled: true },
        { name: "B", uuid: "u2", enabled: "yes" },
        { name: "C", uuid: "u3" },
        { name: "D", uuid: "" },
        { name: "E" },
        "F",
      ]),
    ).toEqual([
      { name: "A", uuid: "u1", enabled: true },
      { name: "B", uuid: "u2", enabled: false },
      { name: "C", uuid: "u3" },
    ]);
  });

  it("removes a viewer by its uuid, and refuses a uuid the daemon path could not carry", async () => {
    const native = account();
    native.route("DELETE", "connect:studio", "*", () => resp({ status: 200, json: {} }));
    await facade.streamRemoveClient("acct.studio", "0F1e-2_a", "Ann's Mac");
    expect(native.daemonCalls()[native.daemonCalls().length - 1]).toMatchObject({
      method: "DELETE",
      path: "/v1/stream/clients/0F1e-2_a?name=Ann's%20Mac",
      timeout_s: 200,
    });
    const before = native.daemonCalls().length;
    for (const uuid of ["a%2Fb", "a b", "a/b", "..", "ü", ""])
      await expect(facade.streamRemoveClient("acct.studio", uuid, "x")).rejects.toMatchObject({
        code: "bad_request",
        device: "acct.studio",
        message: expect.stringMatching(/cannot be removed from here/),
      });
    expect(native.daemonCalls().length).toBe(before);
  });
});
