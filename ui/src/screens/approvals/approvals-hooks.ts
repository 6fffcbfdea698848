// Which waiting requests the Approvals page lists. Deciding one is the model's (model/hooks/decide.ts).
import { useState } from "react";
import { approvalEntry } from "../../model/hooks/decide";
import type { Approval } from "../../model/facade";

// How many waiting requests the list shows at first; "Show more" doubles it. A computer flooded with
// thousands of requests must not stall the page at every refresh, nor bury the list's end under
// thousands of buttons to tab through.
export const FIRST_SHOWN = 50;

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
