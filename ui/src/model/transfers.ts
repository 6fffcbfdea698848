// The transfer list of the files view as pure functions: a new row per started copy, and each
// progress message of the native side folded into its row.
import type { TransferMessage } from "../ipc/commands";
import { asNumber, asText } from "../base/coerce";

export interface TransferRequest {
  direction: "up" | "down";
  deviceId: string;
  localPath: string;
  zaduzuPath: string;
  name: string;
}

export type TransferState = "hashing" | "active" | "done" | "error" | "cancelled";

export interface TransferRow {
  id: string;
  req: TransferRequest;
  state: TransferState;
  fraction: number;
  bps: number;
  resumedFrom: number;
  size?: number;
  verified?: string;
  error?: { code: string; message: string };
  /** Present while the transfer can still be cancelled. */
  cancel?: () => void;
}

/**
 * A stopped copy that may be started again: every failed or cancelled one, except one that only a
 * cloud relay could carry, which files never take. Whatever else stopped it, the native side says
 * so again if it still holds.
 */
export function canResume(row: TransferRow): boolean {
  if (row.state !== "error" && row.state !== "cancelled") return false;
  return row.error?.code !== "relay_only";
}

/** A long session must not grow the list without end. */
export const MAX_TRANSFERS = 8;

/** Puts a new row on top; a resumed transfer takes the place of the row it replaces. */
export function startRow(
  rows: TransferRow[],
  id: string,
  req: TransferRequest,
  cancel: () => void,
  replaces?: string,
): TransferRow[] {
  const row: TransferRow = { id, req, state: "hashing", fraction: 0, bps: 0, resumedFrom: 0, cancel };
  return [row, ...rows.filter((r) => r.id !== replaces)].slice(0, MAX_TRANSFERS);
}

function change(row: TransferRow, message: TransferMessage): TransferRow {
  switch (message.type) {
    case "hashing":
      return { ...row, state: "hashing" };
    case "progress": {
      const total = asNumber(message.total);
      const done = asNumber(message.done);
      return {
        ...row,
        state: "active",
        fraction: total > 0 ? Math.min(1, Math.max(0, done / total)) : 0,
        bps: asNumber(message.bps),
        resumedFrom: asNumber(message.resumed_from),
        size: total,
      };
    }
    case "done":
      return {
        ...withoutCancel(row),
        state: "done",
        fraction: 1,
        verified: asText(message.verified),
        size: asNumber(message.size),
        resumedFrom: asNumber(message.resumed_from),
      };
    case "error":
      return {
        ...withoutCancel(row),
        state: "error",
        error: { code: asText(message.code), message: asText(message.message) },
      };
    case "cancelled":
      return { ...withoutCancel(row), state: "cancelled" };
    default:
      return row;
  }
}

function withoutCancel(row: TransferRow): TransferRow {
  const { cancel: _, ...rest } = row;
  return rest;
}

/** Folds one message into the row of its transfer; a row already pushed out of the list stays gone. */
export function applyMessage(rows: TransferRow[], id: string, message: TransferMessage): TransferRow[] {
  return rows.map((row) => (row.id === id ? change(row, message) : row));
}

/** What the window says when a copy has finished. */
export function doneText(req: TransferRequest, deviceName: string, verified: unknown): string {
  const what =
    req.direction === "up" ? `${req.name} sent to ${deviceName}` : `${req.name} downloaded from ${deviceName}`;
  return what + (verified === "ok" ? " and verified." : ".");
}
