// Pairing this computer's stream viewer with the stream host of another computer, unpairing it,
// and removing another viewer from a host: one action at a time per computer, tracked in a store
// the pairing panel, the stream launch and the stream controls read.
import { useSyncExternalStore } from "react";
import { command, type PairResult, type PairStatus } from "../ipc/commands";
import { insideApp } from "../ipc/core";
import { isObject, nonEmptyText } from "../base/coerce";
import { createStore } from "../base/store";
import { copy } from "../copy/os";
import { pairingMessage, type PairingAction } from "../copy/streams";
import { streamTarget, streamWhyText, type Device } from "../model/devices";
import { toApiError } from "../model/errors";
import { approvalMatches } from "../model/approvals";
import { facade } from "../model/store";
import type { StreamClient } from "../model/streams";

export { pairingMessage };

export type PairingPhase = "working" | "waiting" | "done" | "failed";

export interface PairingRecord {
  kind: PairingAction;
  phase: PairingPhase;
  startedAt: number;
  code?: string;
  message?: string;
  target?: string;
  /** Which action this is; an answer of an action the record no longer holds is dropped. */
  attempt: number;
}

export interface PairOutcome {
  ok: boolean;
  code?: string;
  message: string;
}

export type PairingSnapshot = Readonly<Record<string, PairingRecord>>;

export const isRunning = (record: PairingRecord | undefined): boolean =>
  record?.phase === "working" || record?.phase === "waiting";

// ---- transitions: each a pure function of the previous snapshot --------------------------------

function without(snap: PairingSnapshot, deviceId: string): PairingSnapshot {
  if (!(deviceId in snap)) return snap;
  const next = { ...snap };
  delete next[deviceId];
  return next;
}

/** Null when an action already runs for the device, which is then left alone. */
export function begin(snap: PairingSnapshot, deviceId: string, record: PairingRecord): PairingSnapshot | null {
  return isRunning(snap[deviceId]) ? null : { ...snap, [deviceId]: record };
}

/** The other computer holds an approval request for the running action `attempt`. */
export function awaitingApproval(snap: PairingSnapshot, deviceId: string, attempt: number): PairingSnapshot {
  const record = snap[deviceId];
  if (!record || record.attempt !== attempt || record.phase !== "working") return snap;
  return { ...snap, [deviceId]: { ...record, phase: "waiting" } };
}

/**
 * The end of action `attempt`. Once its record was cancelled, dismissed or replaced, the answer
 * has nothing left to change. A cancelled pair or unpair leaves no record; a cancelled removal is
 * recorded like any failure.
 */
export function finish(
  snap: PairingSnapshot,
  deviceId: string,
  attempt: number,
  outcome: PairOutcome,
): PairingSnapshot {
  const record = snap[deviceId];
  if (!record || record.attempt !== attempt) return snap;
  if (outcome.code === "cancelled" && record.kind !== "remove") return without(snap, deviceId);
  const next: PairingRecord = {
    kind: record.kind,
    phase: outcome.ok ? "done" : "failed",
    startedAt: record.startedAt,
    message: outcome.message,
    attempt,
  };
  if (outcome.code !== undefined) next.code = outcome.code;
  if (record.target !== undefined) next.target = record.target;
  return { ...snap, [deviceId]: next };
}

export function dismiss(snap: PairingSnapshot, deviceId: string): PairingSnapshot {
  return isRunning(snap[deviceId]) ? snap : without(snap, deviceId);
}

// ---- the store ---------------------------------------------------------------------------------

const store = createStore<PairingSnapshot>({});
const replace = store.set;
let lastAttempt = 0;

export const pairingStore = {
  get: store.get,
  subscribe: store.subscribe,
};

/** @internal For tests. */
export const resetPairing = store.reset;

export function getPairing(deviceId: string): PairingRecord | undefined {
  return store.get()[deviceId];
}

export function usePairing(deviceId: string): PairingRecord | undefined {
  return useSyncExternalStore(pairingStore.subscribe, () => store.get()[deviceId]);
}

export function dismissPairing(deviceId: string): void {
  replace(dismiss(store.get(), deviceId));
}

// ---- watching for the other computer's approval request ----------------------------------------

export const APPROVAL_LOOK_MS = 1800;

/** Calls `onSeen` whenever a listing shows the request; failed listings are skipped. */
export function watchApproval(device: Device, pattern: RegExp, onSeen: () => void): () => void {
  let stopped = false;
  const timer = setInterval(() => {
    facade.listApprovals().then(
      (found) => {
        if (!stopped && found.items.some((a) => approvalMatches(a, device.id, pattern, "control"))) onSeen();
      },
      () => undefined,
    );
  }, APPROVAL_LOOK_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

// ---- actions -----------------------------------------------------------------------------------

const noAddress = (device: Device) => streamWhyText(device) ?? `ZV has no safe address for ${device.name} yet.`;

export type PairIdentity = PairStatus;

export async function pairingStatus(device: Device): Promise<PairIdentity> {
  const target = streamTarget(device);
  if (!target) throw toApiError(`no_address: ${noAddress(device)}`, device.id);
  let answer: unknown;
  try {
    answer = await command("stream_pair_status", { ip: target.ip, connectId: target.connectId ?? null });
  } catch (e) {
    throw toApiError(e, device.id);
  }
  const a = isObject(answer) ? answer : {};
  return {
    identity: a.identity === true,
    name: nonEmptyText(a.name),
    fingerprint: nonEmptyText(a.fingerprint),
    reachable: a.reachable === true,
    paired: a.paired === true,
    detail: nonEmptyText(a.detail),
  };
}

const BUSY: PairOutcome = { ok: false, code: "busy", message: "Already working on it." };

/** Runs one action for the device from start to its recorded end; never rejects. */
async function runAction(
  device: Device,
  kind: PairingAction,
  pattern: RegExp,
  run: () => Promise<PairOutcome>,
  target?: string,
): Promise<PairOutcome> {
  const attempt = ++lastAttempt;
  const record: PairingRecord = {
    kind,
    phase: "working",
    startedAt: Date.now(),
    attempt,
    ...(target !== undefined ? { target } : {}),
  };
  const started = begin(store.get(), device.id, record);
  if (!started) return BUSY;
  replace(started);
  const stopWatch = watchApproval(device, pattern, () => replace(awaitingApproval(store.get(), device.id, attempt)));
  let outcome: PairOutcome;
  try {
    outcome = await run();
  } catch (e) {
    const error = toApiError(e, device.id);
    outcome = { ok: false, code: error.code, message: pairingMessage(error.code, error.message, device.name, kind) };
  }
  stopWatch();
  replace(finish(store.get(), device.id, attempt, outcome));
  return outcome;
}

function resultOutcome(
  answer: Partial<PairResult> | unknown,
  device: Device,
  kind: PairingAction,
  success: string,
): PairOutcome {
  const a = isObject(answer) ? answer : {};
  if (a.ok === true) return { ok: true, message: success };
  const code = nonEmptyText(a.error) ?? "failed";
  return {
    ok: false,
    code,
    message: pairingMessage(nonEmptyText(a.error), nonEmptyText(a.message), device.name, kind),
  };
}

function withAddress(
  device: Device,
  call: (target: { ip: string; connectId?: string }) => Promise<PairOutcome>,
): Promise<PairOutcome> {
  const target = streamTarget(device);
  if (!target) return Promise.resolve({ ok: false, code: "no_address", message: noAddress(device) });
  return call(target);
}

export function pairDevice(device: Device, force = false): Promise<PairOutcome> {
  return runAction(device, "pair", /stream\/pair/, () =>
    withAddress(device, async ({ ip, connectId }) => {
      const answer = await command("stream_pair", { device: device.id, ip, force, connectId: connectId ?? null });
      const already = isObject(answer) && answer.already_paired === true;
      return resultOutcome(
        answer,
        device,
        "pair",
        already ? `Already paired with ${device.name}.` : `Paired with ${device.name}.`,
      );
    }),
  );
}

export function unpairDevice(device: Device): Promise<PairOutcome> {
  return runAction(device, "unpair", /stream\/clients/, () =>
    withAddress(device, async ({ ip, connectId }) => {
      const answer = await command("stream_unpair", { device: device.id, ip, connectId: connectId ?? null });
      return resultOutcome(answer, device, "unpair", `${device.name} no longer knows ${copy().thisMachine}.`);
    }),
  );
}

export function removeStreamClient(device: Device, client: StreamClient): Promise<PairOutcome> {
  return runAction(
    device,
    "remove",
    /stream\/clients/,
    async () => {
      await facade.streamRemoveClient(device.id, client.uuid, client.name);
      return { ok: true, message: `Removed ${client.name} from ${device.name}.` };
    },
    client.name,
  );
}

/**
 * A pair or unpair is cancelled by the native side, and its record goes when that answers
 * "cancelled"; a removal (or anything outside the app) cannot be, so its record goes at once and
 * its late answer changes nothing.
 */
export async function cancelPairing(device: Device): Promise<void> {
  const record = store.get()[device.id];
  if (!record) return;
  if (insideApp() && record.kind !== "remove") {
    await command("stream_pair_cancel", { device: device.id }).catch(() => undefined);
    return;
  }
  replace(without(store.get(), device.id));
}
