import { describe, expect, it, vi } from "vitest";
import { MAX_TRANSFERS, applyMessage, doneText, startRow, type TransferRequest, type TransferRow } from "./transfers";

const up: TransferRequest = {
  direction: "up",
  deviceId: "acct.s",
  localPath: "/home/me/a.txt",
  zaduzuPath: "/home/ann/a.txt",
  name: "a.txt",
};
const down: TransferRequest = {
  direction: "down",
  deviceId: "acct.s",
  localPath: "/home/me",
  zaduzuPath: "/home/ann/b.bin",
  name: "b.bin",
};

const fresh = () => startRow([], "t1", up, vi.fn())[0];

describe("transfer rows", () => {
  it("starts a row as hashing with nothing done yet and a way to cancel", () => {
    const cancel = vi.fn();
    const [row] = startRow([], "t1", up, cancel);
    expect(row).toEqual({ id: "t1", req: up, state: "hashing", fraction: 0, bps: 0, resumedFrom: 0, cancel });
  });

  const active: Partial<TransferRow> = { state: "active" };
  it.each<[string, Record<string, unknown>, Partial<TransferRow>, boolean]>([
    ["hashing", { type: "hashing" }, { state: "hashing" }, true],
    [
      "progress",
      { type: "progress", done: 512, total: 2048, bps: 1536.5, resumed_from: 256 },
      { ...active, fraction: 0.25, bps: 1536.5, resumedFrom: 256, size: 2048 },
      true,
    ],
    [
      "progress of an empty file",
      { type: "progress", done: 0, total: 0, bps: 0, resumed_from: 0 },
      { ...active, fraction: 0, size: 0 },
      true,
    ],
    [
      "progress past the total",
      { type: "progress", done: 3000, total: 2048, bps: 1, resumed_from: 0 },
      { ...active, fraction: 1 },
      true,
    ],
    [
      "done and verified",
      { type: "done", verified: "ok", size: 2048, resumed_from: 256, blake3: "ab" },
      { state: "done", fraction: 1, verified: "ok", size: 2048, resumedFrom: 256 },
      false,
    ],
    [
      "done unverified",
      { type: "done", verified: "skipped", size: 10, resumed_from: 0, blake3: null },
      { state: "done", fraction: 1, verified: "skipped", size: 10 },
      false,
    ],
    [
      "error",
      { type: "error", code: "relay_only", message: "no path" },
      { state: "error", error: { code: "relay_only", message: "no path" } },
      false,
    ],
    ["cancelled", { type: "cancelled" }, { state: "cancelled" }, false],
    ["a message of no known type", { type: "chatter" }, { state: "hashing" }, true],
  ])("%s", (_, message, expected, cancellable) => {
    const [row] = applyMessage([fresh()], "t1", message as { type: string });
    expect(row).toMatchObject(expected);
    expect("cancel" in row).toBe(cancellable);
  });

  it("changes only the row of the message's transfer", () => {
    const rows = startRow(startRow([], "t1", up, vi.fn()), "t2", down, vi.fn());
    const after = applyMessage(rows, "t1", { type: "cancelled" });
    expect(after.map((r) => [r.id, r.state])).toEqual([
      ["t2", "hashing"],
      ["t1", "cancelled"],
    ]);
    expect(after[0]).toBe(rows[0]);
    expect(applyMessage(rows, "gone", { type: "cancelled" })).toEqual(rows);
  });

  it("keeps the newest rows when a ninth transfer starts", () => {
    let rows: TransferRow[] = [];
    for (let i = 1; i <= MAX_TRANSFERS + 1; i++) rows = startRow(rows, `t${i}`, up, vi.fn());
    expect(rows.map((r) => r.id)).toEqual(["t9", "t8", "t7", "t6", "t5", "t4", "t3", "t2"]);
  });

  it("puts a resumed transfer on top in place of the row it resumes", () => {
    let rows = startRow(startRow(startRow([], "t1", up, vi.fn()), "t2", down, vi.fn()), "t3", up, vi.fn());
    rows = applyMessage(rows, "t2", { type: "cancelled" });
    rows = startRow(rows, "t4", rows[1].req, vi.fn(), "t2");
    expect(rows.map((r) => [r.id, r.state])).toEqual([
      ["t4", "hashing"],
      ["t3", "hashing"],
      ["t1", "hashing"],
    ]);
    expect(rows[0].req).toBe(down);
  });

  it.each([
    [up, "ok", "a.txt sent to Studio and verified."],
    [up, "skipped", "a.txt sent to Studio."],
    [down, "ok", "b.bin downloaded from Studio and verified."],
    [down, undefined, "b.bin downloaded from Studio."],
  ] as const)("says %# when done", (req, verified, text) => {
    expect(doneText(req, "Studio", verified)).toBe(text);
  });
});
