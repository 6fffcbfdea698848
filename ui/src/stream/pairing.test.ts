import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connectStudio, T0 } from "../test/daemons";
import { errReply, fakeNative, okReply, removeNative, type Call } from "../test/native";
import { copy } from "../copy/os";
import { daemonFacade } from "../model/facade";
import type { Approval } from "../model/approvals";
import type { Device } from "../model/devices";
import {
  begin,
  cancelPairing,
  dismissPairing,
  finish,
  getPairing,
  pairDevice,
  pairingMessage,
  pairingStatus,
  removeStreamClient,
  resetPairing,
  unpairDevice,
  type PairingRecord,
} from "./pairing";
import { resetStore, setActiveFacade } from "../model/store";

const studio = connectStudio({ streamIp: "192.168.1.20", os: "macos" });
const unverified: Device = { ...studio, streamIp: null, streamWhy: "no_host" };

/** A native side whose answers the test hands out one call at a time. */
function heldNative() {
  const waiting = new Map<string, ((reply: string) => void)[]>();
  const native = fakeNative(
    (call: Call) =>
      new Promise<string>((resolve) => {
        const list = waiting.get(call.cmd) ?? [];
        list.push(resolve);
        waiting.set(call.cmd, list);
      }),
  );
  const take = (cmd: string) => {
    const resolve = waiting.get(cmd)?.shift();
    if (!resolve) throw new Error(`no ${cmd} call is waiting`);
    return resolve;
  };
  return {
    ...native,
    answer: (cmd: string, value: unknown) => take(cmd)(okReply(value)),
    fail: (cmd: string, error: string) => take(cmd)(errReply(error)),
    sent: (cmd: string) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

const flush = () => vi.waitFor(() => undefined);

beforeEach(() => {
  vi.useFakeTimers({ now: T0, toFake: ["Date"] });
  resetPairing();
  resetStore();
});

afterEach(() => {
  vi.useRealTimers();
  removeNative();
  resetStore();
});

describe("pairing texts", () => {
  it.each([
    ["approval_denied", null, "pair", "Studio said no. Nothing changed."],
    ["busy", "x", "unpair", "Studio is pairing another device right now. Give it a minute and try again."],
    ["forbidden", null, "pair", `Studio does not let ${copy().thisMachine} do that.`],
    ["no_address", "Not on the network.", "pair", "Not on the network."],
    ["no_address", null, "pair", "ZV has not found this computer on your home network yet."],
    ["failed", "Moonlight quit", "pair", "Pairing did not finish: RI Vidovo quit"],
    [null, null, "unpair", "Unpairing did not finish."],
    ["http_500", "boom", "remove", "Removing it did not finish: boom"],
  ] as const)("%s with detail %s (%s)", (code, detail, action, text) => {
    expect(pairingMessage(code, detail, "Studio", action)).toBe(text);
  });
});

describe("pairing actions", () => {
  it("pairs, and reads an earlier pairing as done", async () => {
    const native = heldNative();
    const first = pairDevice(studio, true);
    expect(getPairing(studio.id)).toMatchObject({ kind: "pair", phase: "working", startedAt: T0 });
    await flush();
    expect(native.sent("stream_pair")).toEqual([
      { device: "acct.studio", ip: "192.168.1.20", force: true, connectId: "studio" },
    ]);
    native.answer("stream_pair", { ok: true, error: null, message: null, already_paired: true });
    expect(await first).toEqual({ ok: true, message: "Already paired with Studio." });
    expect(getPairing(studio.id)).toMatchObject({ phase: "done", message: "Already paired with Studio." });
  });

  it.each([
    ["a refusal without a code", { ok: false }, { ok: false, code: "failed", message: "Pairing did not finish." }],
    [
      "a refusal with a message",
      { ok: false, message: "viewer said no" },
      { ok: false, code: "failed", message: "Pairing did not finish: viewer said no" },
    ],
    [
      "a wrong code",
      { ok: false, error: "wrong_pin", message: "x" },
      { ok: false, code: "wrong_pin", message: "The pairing code did not match. Try again." },
    ],
    ["an answer that is no object", "yes", { ok: false, code: "failed", message: "Pairing did not finish." }],
  ])("records %s as failed", async (_, answer, outcome) => {
    const native = heldNative();
    const pending = pairDevice(studio);
    await flush();
    native.answer("stream_pair", answer);
    expect(await pending).toEqual(outcome);
    expect(getPairing(studio.id)).toMatchObject({ phase: "failed", code: outcome.code, message: outcome.message });
  });

  it("turns a rejected unpair into the outcome's text", async () => {
    const native = heldNative();
    const pending = unpairDevice(studio);
    await flush();
    native.fail("stream_unpair", "busy: the host is pairing");
    expect(await pending).toEqual({
      ok: false,
      code: "busy",
      message: "Studio is pairing another device right now. Give it a minute and try again.",
    });
  });

  it("answers at once for a computer without a stream address, without asking the native side", async () => {
    const native = heldNative();
    const outcome = await pairDevice(unverified);
    expect(outcome).toMatchObject({ ok: false, code: "no_address" });
    expect(outcome.message).toMatch(/did not answer/);
    expect(native.calls).toEqual([]);
    await expect(pairingStatus(unverified)).rejects.toMatchObject({ status: 0, code: "no_address" });
  });

  it("leaves a running action alone when a second one is asked for", async () => {
    const native = heldNative();
    const first = pairDevice(studio);
    expect(await unpairDevice(studio)).toEqual({ ok: false, code: "busy", message: "Already working on it." });
    dismissPairing(studio.id);
    expect(getPairing(studio.id)).toMatchObject({ kind: "pair", phase: "working" });
    await flush();
    native.answer("stream_pair", { ok: true });
    expect(await first).toMatchObject({ ok: true, message: "Paired with Studio." });
    dismissPairing(studio.id);
    expect(getPairing(studio.id)).toBeUndefined();
  });

  it("cancels a pair through the native side, and leaves no record or failure behind", async () => {
    const native = heldNative();
    const pending = pairDevice(studio);
    await flush();
    const cancelled = cancelPairing(studio);
    await flush();
    expect(native.sent("stream_pair_cancel")).toEqual([{ device: "acct.studio" }]);
    native.answer("stream_pair_cancel", true);
    await cancelled;
    expect(getPairing(studio.id)).toMatchObject({ phase: "working" });
    native.answer("stream_pair", { ok: false, error: "cancelled", message: "Cancelled." });
    expect(await pending).toMatchObject({ code: "cancelled" });
    expect(getPairing(studio.id)).toBeUndefined();
  });

  it("drops the late answer of a removal that was cancelled, even after a new action began", async () => {
    const removed: [() => void, (e: unknown) => void][] = [];
    setActiveFacade({
      ...daemonFacade,
      streamRemoveClient: () => new Promise<void>((resolve, reject) => void removed.push([resolve, reject])),
      listApprovals: async () => ({ items: [], issues: [] }),
    });
    const native = heldNative();
    const removal = removeStreamClient(studio, { name: "Laptop", uuid: "u1" });
    expect(getPairing(studio.id)).toMatchObject({ kind: "remove", target: "Laptop" });
    await cancelPairing(studio);
    expect(getPairing(studio.id)).toBeUndefined();
    const pairing = pairDevice(studio);
    removed[0][1]("http_409:conflict: renamed");
    expect(await removal).toMatchObject({ ok: false, code: "conflict" });
    expect(getPairing(studio.id)).toMatchObject({ kind: "pair", phase: "working" });
    await flush();
    native.answer("stream_pair", { ok: true });
    await pairing;
    expect(getPairing(studio.id)).toMatchObject({ kind: "pair", phase: "done" });
  });

  it("shows the wait for approval once the other computer holds the request", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: T0, toFake: ["Date", "setInterval", "clearInterval"] });
    const mine = {
      device: "acct.studio",
      endpoint: "POST /v1/stream/pair",
      summary: "pair",
      mine: undefined,
    } as unknown as Approval;
    let items: Approval[] = [];
    setActiveFacade({ ...daemonFacade, listApprovals: async () => ({ items, issues: [] }) });
    const native = heldNative();
    const pending = pairDevice(studio);
    await vi.advanceTimersByTimeAsync(1800);
    expect(getPairing(studio.id)?.phase).toBe("working");
    items = [{ ...mine, device: "acct.box" }, mine];
    await vi.advanceTimersByTimeAsync(1800);
    expect(getPairing(studio.id)?.phase).toBe("waiting");
    native.answer("stream_pair", { ok: false, error: "approval_denied" });
    expect(await pending).toMatchObject({ message: "Studio said no. Nothing changed." });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("pairing records", () => {
  const working = (attempt: number, kind: PairingRecord["kind"] = "pair"): PairingRecord => ({
    kind,
    phase: "working",
    startedAt: T0,
    attempt,
  });

  it("let only the action a record holds finish it", () => {
    const snap = { a: working(2) };
    expect(finish(snap, "a", 1, { ok: true, message: "old" })).toBe(snap);
    expect(finish(snap, "b", 2, { ok: true, message: "none" })).toBe(snap);
    expect(finish(snap, "a", 2, { ok: false, code: "cancelled", message: "Cancelled." })).toEqual({});
    expect(
      finish({ a: working(3, "remove") }, "a", 3, { ok: false, code: "cancelled", message: "Cancelled." }).a,
    ).toMatchObject({ phase: "failed", code: "cancelled" });
    expect(begin(snap, "a", working(4))).toBeNull();
    expect(begin({ a: { ...working(2), phase: "failed" } }, "a", working(4))?.a.attempt).toBe(4);
  });

  it("reads the identity answer member by member", async () => {
    fakeNative(() =>
      okReply({ identity: true, name: "Desk", fingerprint: "ab12", reachable: "yes", paired: true, detail: "" }),
    );
    expect(await pairingStatus(studio)).toEqual({
      identity: true,
      name: "Desk",
      fingerprint: "ab12",
      reachable: false,
      paired: true,
      detail: null,
    });
  });
});
