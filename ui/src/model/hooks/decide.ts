// Deciding one waiting request from this computer: busy across every card that shows it, logged
// once it went through, and told through the page's toast, which the caller hands in.
import { useCallback, useRef, useSyncExternalStore } from "react";
import { createStore } from "../../base/store";
import { decisionLog, type Decision } from "../decisions";
import { approvalErrorText } from "../errors";
import { approvalHostName, type Approval } from "../facade";
import type { Say } from "../say";
import { facade, loadKey } from "../store";

/** One waiting request as the page lists it: its key stays the same across refreshes. */
export interface ApprovalEntry {
  key: string;
  a: Approval;
}

export const approvalEntry = (a: Approval): ApprovalEntry => ({ key: `zvd:${a.uid}`, a });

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
 * goes with an approval only and a denial never carries it. `toast` tells how it ended.
 */
export function useDecision(a: Approval, toast: Say, onDecided?: () => void) {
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
