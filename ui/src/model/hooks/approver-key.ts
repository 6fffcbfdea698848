// The approver key's panels as a state machine: reading the key, the label typed for it, where it
// is registered, registering it here and replacing it. The Settings page renders what this gives.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { Device } from "../devices";
import { toApiError } from "../errors";
import {
  approverWork,
  initialLabel,
  readApproverIdentity,
  registerHere,
  registrationChecker,
  registrationCommand,
  registrationTargets,
  replaceApproverKey,
  storedLabel,
  storeLabel,
  zvFound,
  type ApproverIdentity,
  type RegisterOutcome,
  type RegistrationState,
  type Registrations,
} from "../settings";
import type { Say } from "../say";

/** The key's state for `devices` (the account's computers; undefined while they load). */
export function useApproverKey(devices: Device[] | undefined, say: Say) {
  const [identity, setIdentity] = useState<ApproverIdentity | null>(null);
  const [keyError, setKeyError] = useState<string | null>(null);
  const [label, setLabel] = useState<string | null>(storedLabel);
  const [zv, setZv] = useState(false);
  const [registrations, setRegistrations] = useState<Registrations>({});
  const [output, setOutput] = useState<RegisterOutcome | null>(null);
  const [confirming, setConfirming] = useState(false);
  const work = useSyncExternalStore(approverWork.subscribe, approverWork.get);

  useEffect(() => {
    let live = true;
    readApproverIdentity().then(
      (id) => live && setIdentity(id),
      (e) => live && setKeyError(toApiError(e).message),
    );
    void zvFound().then((found) => live && setZv(found));
    void initialLabel().then((first) => live && setLabel((typed) => typed ?? first));
    return () => {
      live = false;
    };
  }, []);

  const checker = useMemo(() => registrationChecker(setRegistrations), []);
  useEffect(() => () => checker.stop(), [checker]);
  const fingerprint = identity?.fingerprint;
  useEffect(() => {
    if (fingerprint) void checker.run(fingerprint, devices);
  }, [checker, fingerprint, devices]);

  useEffect(() => {
    if (work.replaced) setIdentity(work.replaced);
  }, [work.replaced]);

  const text = label ?? "";
  const editLabel = (next: string) => {
    setLabel(next);
    storeLabel(next);
  };

  const register = async () => {
    if (!identity || text.trim() === "") return;
    const outcome = await registerHere(identity.pubkey, text);
    if (!outcome) return;
    setOutput(outcome);
    if (outcome.ok) say("Registered this key on this computer.");
  };

  const replace = async () => {
    setConfirming(false);
    try {
      if (!(await replaceApproverKey())) return;
      setOutput(null);
      say("Made a new approver key. Register it on each computer again.");
    } catch (e) {
      say(toApiError(e).message, "danger");
    }
  };

  const recheck = () => {
    if (identity) void checker.run(identity.fingerprint, devices);
  };

  return {
    identity,
    /** Why the key could not be opened; null unless reading it failed. */
    keyError,
    label: text,
    editLabel,
    commandText: identity ? registrationCommand(identity.pubkey, text) : "",
    /** The other computers that can be asked, each with what is known of the key there. */
    targets: registrationTargets(devices).map((device) => ({
      device,
      state: registrations[device.id] ?? ("checking" as RegistrationState),
    })),
    recheck,
    zv,
    /** The task of the page's approver key that runs now, from this panel or an earlier one. */
    busy: work.task,
    register,
    /** What the zv tool said to the last registration here. */
    output,
    confirming,
    askReplace: () => setConfirming(true),
    cancelReplace: () => setConfirming(false),
    replace,
  };
}

export type ApproverKey = ReturnType<typeof useApproverKey>;
