import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Approval } from "./approvals";
import { MAX_DECISIONS, decisionLog, readDecisions, resetDecisionLog, type DecisionRecord } from "./decisions";

// Local times, so "today" is the test machine's day whatever its time zone.
const NOON = new Date(2025, 2, 1, 12, 0).getTime();
const YESTERDAY_EVENING = new Date(2025, 1, 28, 23, 30).getTime();

const request = (n: number): Approval => ({
  uid: `acct.studio/r${n}`,
  id: `r${n}`,
  caller: "Desk",
  scope: "run",
  endpoint: "POST /v1/run",
  summary: `echo ${n}`,
  device: "acct.studio",
  created_at: new Date(NOON).toISOString(),
  expires_at: new Date(NOON + 120_000).toISOString(),
  deviceName: "Studio",
});

const stored = (): DecisionRecord[] => JSON.parse(localStorage.getItem("zvstream.decided") ?? "null");

beforeEach(() => {
  localStorage.clear();
  resetDecisionLog();
});
afterEach(() => vi.restoreAllMocks());

describe("the decision log", () => {
  it("keeps the newest decision of each request first, at most 30, in storage too", () => {
    const seen = vi.fn();
    decisionLog.subscribe(seen);
    for (let n = 1; n <= MAX_DECISIONS + 1; n++) decisionLog.add(request(n), "approve", NOON + n * 1000);
    const today = decisionLog.today(NOON + 60_000);
    expect(today).toHaveLength(MAX_DECISIONS);
    expect(today[0].key).toBe("acct.studio/r31");
    expect(today.some((r) => r.key === "acct.studio/r1")).toBe(false);
    expect(seen).toHaveBeenCalledTimes(MAX_DECISIONS + 1);

    decisionLog.add(request(20), "deny", NOON + 50_000);
    const again = decisionLog.today(NOON + 60_000);
    expect(again.filter((r) => r.key === "acct.studio/r20")).toEqual([
      {
        key: "acct.studio/r20",
        device: "acct.studio",
        caller: "Desk",
        scope: "run",
        endpoint: "POST /v1/run",
        summary: "echo 20",
        decision: "deny",
        at: new Date(NOON + 50_000).toISOString(),
      },
    ]);
    expect(again[0].key).toBe("acct.studio/r20");
    expect(stored()).toEqual(decisionLog.all());
  });

  it("shows only today's decisions, newest first, and keeps yesterday's in storage", () => {
    decisionLog.add(request(1), "approve", YESTERDAY_EVENING);
    decisionLog.add(request(2), "deny", NOON - 3_600_000);
    decisionLog.add(request(3), "approve", NOON);
    expect(decisionLog.today(NOON).map((r) => [r.key, r.decision])).toEqual([
      ["acct.studio/r3", "approve"],
      ["acct.studio/r2", "deny"],
    ]);
    expect(stored().map((r) => r.key)).toEqual(["acct.studio/r3", "acct.studio/r2", "acct.studio/r1"]);
  });

  it("sorts by time and leaves out times of other days or that cannot be read", () => {
    const at = (h: number) => new Date(2025, 2, 1, h).toISOString();
    const record = (key: string, time: unknown) => ({ key, at: time, decision: "approve" });
    localStorage.setItem(
      "zvstream.decided",
      JSON.stringify([
        record("early", at(8)),
        record("late", at(11)),
        record("garbage", "at noon"),
        record("far future", "+275760-09-13T00:00:00.000Z"),
        record("tomorrow", new Date(2025, 2, 2, 0, 0).toISOString()),
      ]),
    );
    expect(decisionLog.today(NOON).map((r) => r.key)).toEqual(["late", "early"]);
  });

  it("reads storage once per page load", () => {
    localStorage.setItem(
      "zvstream.decided",
      JSON.stringify([{ key: "a", at: new Date(NOON).toISOString(), decision: "deny" }]),
    );
    expect(decisionLog.today(NOON).map((r) => r.key)).toEqual(["a"]);
    localStorage.setItem("zvstream.decided", "[]");
    expect(decisionLog.today(NOON).map((r) => r.key)).toEqual(["a"]);
  });

  it("keeps deciding in memory when storage refuses", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    decisionLog.add(request(1), "approve", NOON);
    expect(decisionLog.today(NOON).map((r) => r.key)).toEqual(["acct.studio/r1"]);
  });
});

describe("reading stored decisions", () => {
  const at = "2025-03-01T12:00:00.000Z";
  it.each([
    ["no text", null, []],
    ["text that is not JSON", "[{", []],
    ["an object", '{"key":"a"}', []],
    [
      "records without a request or a time",
      JSON.stringify([
        { at, decision: "approve" },
        { key: "a", decision: "approve" },
        { key: "", at, decision: "deny" },
      ]),
      [],
    ],
    ["a decision of another kind", JSON.stringify([{ key: "a", at, decision: "maybe" }, "x", null]), []],
    [
      "a record with odd members",
      JSON.stringify([{ key: "a", at, decision: "deny", device: 7, caller: null, summary: { x: 1 } }]),
      [{ key: "a", at, decision: "deny", device: "7", caller: "", scope: "", endpoint: "", summary: '{"x":1}' }],
    ],
  ])("%s", (_, text, records) => {
    expect(readDecisions(text)).toEqual(records);
  });

  it("keeps at most 30 of a longer list", () => {
    const many = Array.from({ length: 40 }, (_, n) => ({ key: `k${n}`, at, decision: "approve" }));
    expect(readDecisions(JSON.stringify(many)).map((r) => r.key)).toEqual(many.slice(0, 30).map((r) => r.key));
  });
});
