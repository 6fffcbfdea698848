// The "Your home" dialog's state machines: its reading of this computer's account (and of the
// computers asking to join), the owner's join code and decisions, and joining with a code. The
// dialog renders what these give it and hands in its toast. Whatever arrives after the dialog
// closed is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import type { MutableRefObject } from "react";
import { copyText } from "../../platform/clipboard";
import { readAccountStatus, type AccountStatus } from "../signin";
import {
  approveJoinRequest,
  denyJoinRequest,
  homeFailureText,
  joinHome,
  listJoinRequests,
  makeInvite,
  type JoinRequest,
} from "../home";
import type { Say } from "../say";
import { loadKey } from "../store";

export const HOME_REFRESH_MS = 3000;

/** True while the dialog's content is shown; answers that arrive later change nothing. */
export type Alive = MutableRefObject<boolean>;
export type Tab = "add" | "join";

/** What the open dialog knows, read now and on a period for as long as it is shown. */
export function useHomeStatus(toast: Say) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [requests, setRequests] = useState<JoinRequest[]>([]);
  const [tab, setTab] = useState<Tab | null>(null);
  const alive = useRef(true);
  // Reads may overlap; an older one that ends late must not replace what a newer one showed.
  const reads = useRef({ started: 0, shown: 0 });
  const lastDeviceStatus = useRef<AccountStatus["deviceStatus"] | null>(null);

  const refresh = useCallback(async () => {
    const mine = ++reads.current.started;
    const next = await readAccountStatus();
    if (!alive.current || mine < reads.current.shown) return;
    reads.current.shown = mine;
    setStatus(next);
    if (!next.reachable) return;
    // The first status the user can act on picks the tab; later ones leave the choice alone.
    setTab((chosen) => chosen ?? (next.role === "home" ? "add" : "join"));
    const before = lastDeviceStatus.current;
    lastDeviceStatus.current = next.deviceStatus;
    if (before === "pending" && next.deviceStatus === "approved") {
      toast("This computer joined your home.");
      void loadKey("devices");
    }
    if (next.role !== "home") {
      setRequests([]);
      return;
    }
    try {
      const list = await listJoinRequests();
      if (alive.current && mine === reads.current.shown) setRequests(list);
    } catch {
      // The last list stays; the next reading tries again.
    }
  }, [toast]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), HOME_REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  return { status, requests, tab: tab ?? "join", chooseTab: setTab, alive, refresh: () => void refresh() };
}

/** The owner's decision on one computer that asked to join: the check typed for it, and approving or turning it away. */
export function useJoinDecision(request: JoinRequest, alive: Alive, refresh: () => void, toast: Say) {
  const [check, setCheck] = useState("");
  const [busy, setBusy] = useState<"approve" | "deny" | null>(null);
  const [error, setError] = useState<string | null>(null);

  const decide = async (decision: "approve" | "deny") => {
    setBusy(decision);
    setError(null);
    try {
      if (decision === "approve") {
        await approveJoinRequest(request.id, check);
        // The new member belongs in the device list whether or not the dialog is still open.
        void loadKey("devices");
        if (alive.current) toast(`${request.name} joined your home.`);
      } else {
        await denyJoinRequest(request.id);
        if (alive.current) toast(`${request.name} was turned away.`);
      }
      if (alive.current) refresh();
    } catch (e) {
      if (alive.current) setError(homeFailureText(e));
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  return { check, setCheck, busy, error, approve: () => void decide("approve"), deny: () => void decide("deny") };
}

/** The owner's one-time join code: making it and copying it. */
export function useJoinCode(alive: Alive, toast: Say) {
  const [code, setCode] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const make = async () => {
    setBusy(true);
    setError(null);
    try {
      const made = await makeInvite();
      if (alive.current) setCode(made);
    } catch (e) {
      if (alive.current) setError(homeFailureText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const copy = async (text: string) => {
    try {
      await copyText(text);
      if (alive.current) toast("Join code copied.");
    } catch {
      if (alive.current) toast("The join code could not be copied. Select it and copy it by hand.", "danger");
    }
  };

  return { code, busy, error, make: () => void make(), copy: (text: string) => void copy(text) };
}

/** Joining this computer to a home with a code typed or pasted into the field. */
export function useJoinForm(alive: Alive, refresh: () => void) {
  const [field, setField] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  /** The check the tool reported for the code just sent, shown until the daemon reports one. */
  const [kept, setKept] = useState<string | null>(null);
  // A second Enter can arrive before the busy mark re-renders the form.
  const running = useRef(false);

  const join = async () => {
    if (running.current || field.trim() === "") return;
    running.current = true;
    setBusy(true);
    setError(null);
    const outcome = await joinHome(field);
    running.current = false;
    if (!alive.current) return;
    setBusy(false);
    if (outcome.ok) {
      setField("");
      setKept(outcome.check);
      refresh();
    } else setError(outcome.message);
  };

  return { field, setField, busy, error, kept, join: () => void join() };
}
