// The Approvals page's state: deciding one request (busy across every card that shows it) and
// which waiting requests the list shows.
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import { useApp } from "../kit/app";
import { createStore } from "../../base/store";
import { decisionLog, type Decision } from "../../model/decisions";
import { approvalErrorText } from "../../model/errors";
import { approvalHostName, type Approval } from "../../model/facade";
import { facade, loadKey } from "../../model/store";

/** One waiting request as the page lists it: its key stays the same across refreshes. */
export interface ApprovalEntry {
  key: string;
  a: Approval;
}

export const approvalEntry = (a: Approval): ApprovalEntry => ({ key: `zvd:${a.uid}`, a });

// How many waiting requests the list shows at first; "Show more" doubles it. A computer flooded with
// thousands of requests must not stall the page at every refresh, nor bury the list's end under
// thousands of buttons to tab through.
export const FIRST_SHOWN = 50;

// ---- decisions in flight -----------------------------------------------------------------------

// Kept outside the cards, so that a card shown again for a request whose decision is still on its
// way (the user clicked away and back) shows it busy instead of offering a second decision.
const inFlight = createStore<ReadonlyMap<string, Decision>>(new Map());

function markInFlight(uid: string, decision: Decision | null): void {
  const next = new Map(inFlight.get());
  if (decision === null) next.delete(uid);
  else next.set(uid, decision);
  inFlight.set(next);
}

export function decidedText(a: Approval, decision: Decision, remembered: boolean): string {
  const name = approvalHostName(a);
  return decision === "approve" ? `Approved on ${name}${remembered ? " and remembered" : ""}.` : `Denied on ${name}.`;
}

/**
 * Deciding one request. `remember` is sent only by the full card; it asks to always allow, so it
 * goes with an approval only and a denial never carries it.
 */
export function useDecision(a: Approval, onDecided?: () => void) {
  const { toast } = useApp();
  const busy = useSyncExternalStore(inFlight.subscribe, () => inFlight.get().get(a.uid) ?? null);
  const onDecidedRef = useRef(onDecided);
  onDecidedRef.current = onDecided;
  const decide = useCallback(
    async (decision: Decision, remember?: boolean) => {
      if (inFlight.get().has(a.uid)) return;
      markInFlight(a.uid, decision);
      const remembered = remember === true && decision === "approve";
      try {
        if (remember === undefined) await facade.decideApproval(a.device, a.id, decision);
        else await facade.decideApproval(a.device, a.id, decision, remembered);
        decisionLog.add(a, decision);
        onDecidedRef.current?.();
        toast(decidedText(a, decision, remembered), decision === "approve" ? "ok" : "danger");
      } catch (e) {
        toast(approvalErrorText(e), "danger");
      } finally {
        markInFlight(a.uid, null);
        void loadKey("approvals");
      }
    },
    [a, toast],
  );
  return { busy, decide };
}

// ---- the waiting list --------------------------------------------------------------------------

/**
 * The waiting requests, the one in hand (the one picked, else the first) and the part of the list
 * shown; `more` is how many the next "Show more" adds.
 */
export function useWaitingList(items: Approval[] | undefined) {
  const [picked, setPicked] = useState<string | null>(null);
  const [shown, setShown] = useState(FIRST_SHOWN);
  const entries = (items ?? []).map(approvalEntry);
  const selected = entries.find((e) => e.key === picked) ?? entries[0];
  const listed = entries.slice(0, shown);
  const more = Math.min(shown, entries.length - listed.length);
  return { entries, selected, listed, more, pick: setPicked, showMore: () => setShown((n) => n + more) };
}
