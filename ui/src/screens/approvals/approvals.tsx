// The Approvals page: what waits on every online computer for someone to decide it, the card of the
// request in hand (kit/approval-card.tsx), and the decisions taken today.
import { memo, useSyncExternalStore } from "react";
import { Check, ShieldCheck } from "lucide-react";
import { openInZvCode, useZvcodeInstalled } from "../../model/desktop";
import { timeAgo, type Device, type MachineKind } from "../../model/devices";
import type { ApprovalEntry } from "../../model/hooks/decide";
import { decisionLog, type DecisionRecord } from "../../model/decisions";
import { clockText, scopeLabel, type Approval } from "../../model/facade";
import { useAgeClock } from "../../model/hooks/clock";
import { useDevices, usePolled } from "../../model/store";
import { useWaitingList } from "./approvals-hooks";
import { ApprovalCard, REQUEST_PLACE, glyphKind, whatIsAsked } from "../kit/approval-card";
import { useFocusPlace } from "../kit/focus";
import { IssueStrip, MachineGlyph, PageHeader, ProblemPanel } from "../kit/page";

interface WaitingItemProps {
  entry: ApprovalEntry;
  kind: MachineKind;
  age: string;
  pressed: boolean;
  onSelect: (key: string) => void;
}

// The list is built anew at every refresh; an item whose request reads the same is not drawn again.
const sameItem = (before: WaitingItemProps, after: WaitingItemProps) => {
  const [a, b] = [before.entry.a, after.entry.a];
  return (
    before.entry.key === after.entry.key &&
    before.kind === after.kind &&
    before.age === after.age &&
    before.pressed === after.pressed &&
    before.onSelect === after.onSelect &&
    a.device === b.device &&
    a.scope === b.scope &&
    a.endpoint === b.endpoint &&
    a.summary === b.summary
  );
};

const WaitingItem = memo(function WaitingItem({ entry, kind, age, pressed, onSelect }: WaitingItemProps) {
  const { a } = entry;
  const place = useFocusPlace<HTMLButtonElement>(REQUEST_PLACE, pressed ? [REQUEST_PLACE] : []);
  return (
    <button
      ref={place}
      type="button"
      className="approval-item"
      aria-pressed={pressed}
      onClick={() => onSelect(entry.key)}
      data-testid="approval-item"
    >
      <span className="approval-item-top">
        <MachineGlyph kind={kind} size={14} />
        <span className="approval-item-device">{a.device}</span>
        <span className="faint">{age}</span>
      </span>
      <b>{scopeLabel(a.scope, a.endpoint)}</b>
      <span className="approval-item-what">{whatIsAsked(a)}</span>
    </button>
  );
}, sameItem);

function DecidedRow({ record, devices, now }: { record: DecisionRecord; devices: Device[] | undefined; now: number }) {
  const approved = record.decision === "approve";
  return (
    <div className="approval-item done" data-testid="approval-decided">
      <span className="approval-item-top">
        <MachineGlyph kind={glyphKind(devices, record.device, null)} size={14} />
        <span className="approval-item-device">{record.device}</span>
        <span className="faint">{clockText(record.at, now)}</span>
      </span>
      <b>{scopeLabel(record.scope, record.endpoint)}</b>
      <span className={approved ? "approval-result ok" : "approval-result danger"}>
        {approved && <Check size={13} aria-hidden />}
        {approved ? "Approved" : "Denied"}
      </span>
    </div>
  );
}

function subtitleOf(items: Approval[] | undefined, loading: boolean): string {
  if (items)
    return items.length > 0 ? `${items.length} waiting. Requests stay here until you decide.` : "Nothing waiting";
  return loading ? "Loading…" : " ";
}

export function ApprovalsPage() {
  const { data, error, loading, reload } = usePolled("approvals");
  const { devices } = useDevices();
  const now = useAgeClock();
  useSyncExternalStore(decisionLog.subscribe, decisionLog.all);
  const today = decisionLog.today(now);
  const { entries, selected, listed, more, pick, showMore } = useWaitingList(data?.items);
  const zvcode = useZvcodeInstalled();
  return (
    <div className="page">
      <PageHeader title="Approvals" subtitle={subtitleOf(data?.items, loading)} />
      {data && <IssueStrip issues={data.issues} what="Approvals" devices={devices} />}
      {error !== undefined && !data ? (
        <ProblemPanel error={error} onRetry={() => void reload()} />
      ) : (
        <div className="approvals-split">
          <div className="approvals-list">
            <h2 className="approvals-label">Waiting</h2>
            {data && entries.length === 0 && (
              <div className="approvals-empty" data-testid="approvals-empty">
                <ShieldCheck size={28} aria-hidden />
                <b>You're all caught up</b>
                <p className="muted">
                  When a computer's policy says ask and something wants to act, the request shows up here.
                </p>
              </div>
            )}
            {listed.map((entry) => (
              <WaitingItem
                key={entry.key}
                entry={entry}
                kind={glyphKind(devices, entry.a.device, null)}
                age={timeAgo(entry.a.created_at, now) ?? ""}
                pressed={entry === selected}
                onSelect={pick}
              />
            ))}
            {more > 0 && (
              <div className="approvals-more">
                <span className="faint small" data-testid="approvals-shown">
                  {listed.length.toLocaleString()} of {entries.length.toLocaleString()} shown
                </span>
                <button type="button" className="btn small" onClick={showMore} data-testid="approvals-show-more">
                  Show {more.toLocaleString()} more
                </button>
              </div>
            )}
            {today.length > 0 && (
              <>
                <h2 className="approvals-label">Earlier today</h2>
                {today.map((record) => (
                  <DecidedRow key={record.key} record={record} devices={devices} now={now} />
                ))}
              </>
            )}
          </div>
          <div className="approvals-detail">
            {selected && <ApprovalCard key={selected.key} entry={selected} variant="full" />}
          </div>
        </div>
      )}
      {zvcode && (
        <p className="approvals-footnote muted">
          Agents ask here too. To see what an agent is doing,{" "}
          <button
            type="button"
            className="link"
            onClick={() => void openInZvCode("approvals").catch(() => undefined)}
            data-testid="approvals-open-zvcode"
          >
            open VA Zive
          </button>
          .
        </p>
      )}
    </div>
  );
}
