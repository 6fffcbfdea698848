// The pairing panel's state: this computer's viewer identity on the other computer's stream host,
// the other viewers that host knows, the action in hand, and which removal waits to be confirmed.
import { useCallback, useEffect, useState } from "react";
import { hasCapability, streamBlockReason, streamTarget, type Device } from "../model/devices";
import { toApiError } from "../model/errors";
import type { Say } from "../model/say";
import { facade } from "../model/store";
import type { StreamClient } from "../model/streams";
import {
  cancelPairing,
  dismissPairing,
  isRunning,
  pairDevice,
  pairingStatus,
  removeStreamClient,
  unpairDevice,
  usePairing,
  type PairIdentity,
  type PairOutcome,
} from "./pairing";

export type ListState = "loading" | "ok" | "unavailable" | "error";

// Without a viewer identity of its own this computer has never paired and the host is not asked at
// all, so its `reachable` false says nothing about the other computer.
function askedHost(identity: PairIdentity): boolean {
  return identity.identity;
}

/**
 * `toast` tells how an action ended. `confirm` is what waits for a second press: "unpair", or the
 * uuid of a viewer to remove. `unanswered`: the other computer's stream host was asked about this
 * computer's pairing and did not answer.
 */
export function usePairingPanel(device: Device, toast: Say) {
  const record = usePairing(device.id);
  const [identity, setIdentity] = useState<PairIdentity | null>(null);
  const [identityError, setIdentityError] = useState<string | null>(null);
  const [clients, setClients] = useState<StreamClient[]>([]);
  const [listState, setListState] = useState<ListState>("loading");
  const [confirm, setConfirm] = useState<string | null>(null);
  const canPair = !device.info || hasCapability(device, "stream_pairing");

  // A stream address that arrives with a later poll is where the pairing can first be read.
  const target = streamTarget(device);
  const targetKey = target ? `${target.ip} ${target.connectId ?? ""}` : "";
  const loadIdentity = useCallback(() => {
    let live = true;
    pairingStatus(device).then(
      (answer) => live && (setIdentity(answer), setIdentityError(null)),
      (e) => live && (setIdentity(null), setIdentityError(toApiError(e, device.id).message)),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the identity follows the computer and the address it is asked at, not each poll's new record
  }, [device.id, targetKey]);

  const loadList = useCallback(() => {
    let live = true;
    if (!canPair) {
      setListState("unavailable");
      return () => undefined;
    }
    setListState("loading");
    facade.streamClients(device.id).then(
      (list) => live && (setClients(list), setListState("ok")),
      (e) => live && setListState(toApiError(e, device.id).unavailable ? "unavailable" : "error"),
    );
    return () => {
      live = false;
    };
  }, [device.id, canPair]);

  const doneAt = record?.phase === "done" ? record.attempt : null;
  useEffect(() => {
    setIdentity(null);
    setIdentityError(null);
    setClients([]);
    setConfirm(null);
  }, [device.id]);
  useEffect(() => loadIdentity(), [loadIdentity, doneAt]);
  useEffect(() => loadList(), [loadList, doneAt]);

  const report = (outcome: PairOutcome, kind: "pair" | "unpair" | "remove") => {
    if (kind === "pair" && outcome.code === "cancelled") return;
    toast(outcome.message, outcome.ok ? "ok" : "danger");
  };
  const pair = (force: boolean) => void pairDevice(device, force).then((o) => report(o, "pair"));
  const unpair = () => {
    setConfirm(null);
    void unpairDevice(device).then((o) => report(o, "unpair"));
  };
  const remove = (client: StreamClient) => {
    setConfirm(null);
    void removeStreamClient(device, client).then((o) => report(o, "remove"));
  };

  return {
    record,
    identity,
    identityError,
    clients,
    listState,
    confirm,
    setConfirm,
    canPair,
    block: streamBlockReason(device),
    running: isRunning(record),
    checking: identity === null && identityError === null,
    unanswered: identity !== null && askedHost(identity) && !identity.reachable,
    paired: identity?.paired === true,
    pair,
    unpair,
    remove,
    retryList: loadList,
    cancel: () => void cancelPairing(device),
    dismiss: () => dismissPairing(device.id),
  };
}
