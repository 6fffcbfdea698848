// The Approvals page: what waits on every online computer for someone to decide it, the card that
// decides one request from here, and the decisions taken today.
import { memo, useState, useSyncExternalStore } from "react";
import { Check, ShieldCheck, X } from "lucide-react";
import { copy, thisMachineLabel } from "../../copy/os";
import { timeMs } from "../../base/coerce";
import { openInZvCode, useZvcodeInstalled } from "../../model/desktop";
import { machineKind, timeAgo, type Device, type MachineKind } from "../../model/devices";
import { decisionLog, type Decision, type DecisionRecord } from "../../model/decisions";
import { approvalHostName, askedText, clockText, decidableHere, scopeLabel, secondsLeft, type Approval } from "../../model/facade";
import { useDevices, usePolled } from "../../model/store";
import { useDecision, useWaitingList, type ApprovalEntry } from "./approvals-state";
import { Spinner, whileBusy } from "../kit/controls";
import { useFocusPlace } from "../kit/focus";
import { IssueStrip, MachineGlyph, PageHeader, ProblemPanel, useClock } from "../kit/page";

export const AGE_REFRESH_MS = 15_000;
export const COUNTDOWN_MS = 1000;

/**
 * Where the request in hand stands: a decided request's card, and the banner's Review, give the
 * keyboard to the request that comes next (the selected one of the waiting list).
 */
export const REQUEST_PLACE = "approvals-request";

// ---- the card ----------------------------------------------------------------------------------

function glyphKind(devices: Device[] | undefined, id: string, missing: MachineKind | null): MachineKind {
  const record = devices?.find((d) => d.id === id);
  if (record) return machineKind(record);
  return missing ?? machineKind({ name: id, os: "linux", isThisMachine: false });
}

const whatIsAsked = (a: Approval) => (a.summary !== "" ? a.summary : a.endpoint);

/** The whole time a request was given, in seconds: at least 1, so the bar never divides by nothing. */
function wholeSeconds(a: Approval): number {
  const from = timeMs(a.created_at);
  const to = timeMs(a.expires_at);
  if (from === null || to === null) return 1;
  return Math.max(1, Math.round((to - from) / 1000));
}

function DecideButton({ decision, busy, onClick, size, testId }: { decision: Decision; busy: Decision | null; onClick: () => void; size: "large" | "small"; testId: string }) {
  const approve = decision === "approve";
  const iconSize = size === "large" ? 17 : 14;
  const icon = busy === decision ? <Spinner size={iconSize} /> : approve ? <Check size={iconSize} aria-hidden /> : <X size={iconSize} aria-hidden />;
  // The pressed one stays focusable while its decision is on its way (aria-disabled), so the
  // keyboard stays on the card until the next request takes it.
  return (
    <button
      type="button"
      className={`btn ${size} ${approve ? "primary" : "danger-quiet"}`}
      {...whileBusy(busy === decision, busy !== null)}
      onClick={() => {
        if (busy === null) onClick();
      }}
      data-testid={testId}
    >
      {icon}
      {approve ? "Approve" : "Deny"}
    </button>
  );
}

function FullCard({ a, onDecided }: { a: Approval; onDecided?: () => void }) {
  const { devices } = useDevices();
  const now = useClock(COUNTDOWN_MS);
  const [remember, setRemember] = useState(false);
  const { busy, decide } = useDecision(a, onDecided);
  const name = approvalHostName(a);
  const title = scopeLabel(a.scope, a.endpoint);
  const here = devices?.find((d) => d.isThisMachine)?.name || thisMachineLabel();
  const decidable = decidableHere(a);
  const remaining = secondsLeft(a.expires_at, now);
  const whole = wholeSeconds(a);
  const filled = Math.min(100, (remaining / whole) * 100);
  const place = useFocusPlace<HTMLElement>(REQUEST_PLACE, []);
  return (
    <section ref={place} className="approval-card full panel" aria-label={`${a.caller} is asking ${name}: ${title}`} data-testid="approval-card">
      <p className="approval-who muted">
        <MachineGlyph kind={glyphKind(devices, a.device, "desktop")} size={17} />
        {a.caller} asks {name} to
      </p>
      <h2>{title}</h2>
      <pre className="approval-command selectable" data-testid="approval-command">
        {a.scope === "run" && <span className="prompt">$ </span>}
        {whatIsAsked(a)}
      </pre>
      <dl className="facts">
        <dt>On</dt>
        <dd>{name}</dd>
        <dt>Asked by</dt>
        <dd>{a.caller}</dd>
        <dt>Request</dt>
        <dd className="mono-plain selectable">{a.endpoint}</dd>
      </dl>
      {decidable ? (
        <div className="approval-note">
          <ShieldCheck size={16} aria-hidden />
          <p>
            <b>{copy().presenceTitle(here)}</b> <span className="muted">{copy().presenceBody(here)}</span>
          </p>
        </div>
      ) : (
        <div className="approval-note there" data-testid="approval-there">
          <ShieldCheck size={16} aria-hidden />
          <p>
            <b>Decide it on {name}</b>{" "}
            <span className="muted">
              {name} does not let {here} read what this asks, so it cannot be answered from here. Open ZV on {name} and answer it there.
            </span>
          </p>
        </div>
      )}
      <div className="approval-bar" role="progressbar" aria-label="Time left" aria-valuemin={0} aria-valuemax={whole} aria-valuenow={Math.min(remaining, whole)}>
        <span style={{ width: `${filled}%` }} />
      </div>
      <div className="approval-foot">
        <span className="faint" data-testid="approval-countdown">
          {askedText(a.created_at, now)}. Refused automatically in {remaining} s if nobody answers.
        </span>
        {decidable && !a.direct && (
          <label className="approval-remember">
            <input type="checkbox" checked={remember} disabled={busy !== null} onChange={(e) => setRemember(e.target.checked)} data-testid="approval-remember" />
            Always allow this for {a.caller}
          </label>
        )}
      </div>
      {decidable && (
        <div className="approval-actions">
          <DecideButton decision="deny" busy={busy} size="large" onClick={() => void decide("deny", remember)} testId="approval-deny" />
          <DecideButton decision="approve" busy={busy} size="large" onClick={() => void decide("approve", remember)} testId="approval-approve" />
        </div>
      )}
    </section>
  );
}

function InlineCard({ a, onDecided }: { a: Approval; onDecided?: () => void }) {
  const { busy, decide } = useDecision(a, onDecided);
  return (
    <div className="approval-card inline">
      <b>{a.caller} is asking.</b>
      <code className="approval-what selectable">{whatIsAsked(a)}</code>
      <div className="row">
        <DecideButton decision="deny" busy={busy} size="small" onClick={() => void decide("deny")} testId="inline-approval-deny" />
        <DecideButton decision="approve" busy={busy} size="small" onClick={() => void decide("approve")} testId="inline-approval-approve" />
      </div>
    </div>
  );
}

/**
 * One request with the means to decide it from here. Each request gets a card of its own (keyed by
 * the entry), so nothing checked or busy on one card carries over to the next.
 */
export function ApprovalCard({ entry, variant, onDecided }: { entry: ApprovalEntry; variant: "full" | "inline"; onDecided?: () => void }) {
  return variant === "full" ? <FullCard key={entry.key} a={entry.a} onDecided={onDecided} /> : <InlineCard key={entry.key} a={entry.a} onDecided={onDecided} />;
}

// ---- the page ----------------------------------------------------------------------------------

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
    <button ref={place} type="button" className="approval-item" aria-pressed={pressed} onClick={() => onSelect(entry.key)} data-testid="approval-item">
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
  if (items) return items.length > 0 ? `${items.length} waiting. Requests stay here until you decide.` : "Nothing waiting";
  return loading ? "Loading…" : " ";
}

export function ApprovalsPage() {
  const { data, error, loading, reload } = usePolled("approvals");
  const { devices } = useDevices();
  const now = useClock(AGE_REFRESH_MS);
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
                <p className="muted">When a computer's policy says ask and something wants to act, the request shows up here.</p>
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
          <div className="approvals-detail">{selected && <ApprovalCard key={selected.key} entry={selected} variant="full" />}</div>
        </div>
      )}
      {zvcode && (
        <p className="approvals-footnote muted">
          Agents ask here too. To see what an agent is doing,{" "}
          <button type="button" className="link" onClick={() => void openInZvCode("approvals").catch(() => undefined)} data-testid="approvals-open-zvcode">
            open VA Zive
          </button>
          .
        </p>
      )}
    </div>
  );
}
