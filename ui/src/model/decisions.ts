// The decisions taken from this computer, kept in storage so the Approvals page can list the ones of
// today. The log is read once per page load; afterwards memory is the truth and storage a copy, so
// storage that cannot be read or written only loses the list, never a decision.
import { asText, isObject, timeMs } from "../base/coerce";
import { createStore } from "../base/store";
import { loadPref, savePref } from "../platform/storage";
import type { Approval } from "./approvals";

export type Decision = "approve" | "deny";

export interface DecisionRecord {
  key: string;
  device: string;
  caller: string;
  scope: string;
  endpoint: string;
  summary: string;
  decision: Decision;
  at: string;
}

export const MAX_DECISIONS = 30;
const PREF = "decided";

/**
 * The stored text as records. A record without its request or its time cannot be listed, and one
 * whose decision is neither approve nor deny would be shown as something it was not: both go.
 */
export function readDecisions(text: string | null): DecisionRecord[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const records: DecisionRecord[] = [];
  for (const r of parsed) {
    if (!isObject(r) || typeof r.key !== "string" || r.key === "" || typeof r.at !== "string" || r.at === "") continue;
    if (r.decision !== "approve" && r.decision !== "deny") continue;
    records.push({
      key: r.key,
      device: asText(r.device),
      caller: asText(r.caller),
      scope: asText(r.scope),
      endpoint: asText(r.endpoint),
      summary: asText(r.summary),
      decision: r.decision,
      at: r.at,
    });
  }
  return records.slice(0, MAX_DECISIONS);
}

// Read from storage on the first look (and again after a reset).
const log = createStore(() => readDecisions(loadPref(PREF)));
const all = log.get;

/** Local midnight of the day that holds `now`, and of the day after. */
function dayBounds(now: number): [number, number] {
  const start = new Date(now);
  start.setHours(0, 0, 0, 0);
  const end = new Date(start);
  end.setDate(end.getDate() + 1);
  return [start.getTime(), end.getTime()];
}

export const decisionLog = {
  /** Every record kept, newest first; the same list until the next add, so it can be a store snapshot. */
  all,

  /**
   * The decisions of the local day that holds `now`, newest first. A time that cannot be read, or
   * that lies on another day (a clock that jumped, a hand-edited store), is not today's.
   */
  today(now: number = Date.now()): DecisionRecord[] {
    const [start, end] = dayBounds(now);
    return all()
      .map((r) => ({ r, ms: timeMs(r.at) }))
      .filter((x): x is { r: DecisionRecord; ms: number } => x.ms !== null && x.ms >= start && x.ms < end)
      .sort((x, y) => y.ms - x.ms)
      .map((x) => x.r);
  },

  /** Puts the decision of a request first; an earlier decision of the same request gives way. */
  add(approval: Approval, decision: Decision, now: number = Date.now()): void {
    const record: DecisionRecord = {
      key: approval.uid,
      device: approval.device,
      caller: approval.caller,
      scope: approval.scope,
      endpoint: approval.endpoint,
      summary: approval.summary,
      decision,
      at: new Date(now).toISOString(),
    };
    const next = [record, ...all().filter((r) => r.key !== record.key)].slice(0, MAX_DECISIONS);
    savePref(PREF, JSON.stringify(next));
    log.set(next);
  },

  subscribe: log.subscribe,
};

/** @internal For tests: the next read comes from storage again. */
export const resetDecisionLog = log.reset;
