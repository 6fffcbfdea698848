// A waiting request with the means to decide it from here: the full card of the Approvals page and
// the small one shown in place where the user's own action waits on it.
import { useState } from "react";
import { Check, ShieldCheck, X } from "lucide-react";
import { copy, thisMachineLabel } from "../../copy/os";
import { timeMs } from "../../base/coerce";
import { machineKind, type Device, type MachineKind } from "../../model/devices";
import { useDecision, type ApprovalEntry } from "../../model/hooks/decide";
import type { Decision } from "../../model/decisions";
import { approvalHostName, askedText, decidableHere, scopeLabel, secondsLeft, type Approval } from "../../model/facade";
import { useAgeClock, useClock } from "../../model/hooks/clock";
import { useDevices } from "../../model/store";
import { useApp } from "./toasts-and-dialog";
import { Spinner, whileBusy } from "./controls";
import { useFocusPlace } from "./focus";
import { MachineGlyph } from "./page";

export const COUNTDOWN_MS = 1000;

/**
 * Where the request in hand stands: a decided request's card, and the banner's Review, give the
 * keyboard to the request that comes next (the selected one of the waiting list).
 */
export const REQUEST_PLACE = "approvals-request";

export function glyphKind(devices: Device[] | undefined, id: string, missing: MachineKind | null): MachineKind {
  const record = devices?.find((d) => d.id === id);
  if (record) return machineKind(record);
  return missing ?? machineKind({ name: id, os: "linux", isThisMachine: false });
}

export const whatIsAsked = (a: Approval) => (a.summary !== "" ? a.summary : a.endpoint);

/** The whole time a request was given, in seconds: at least 1, so the bar never divides by nothing. */
function wholeSeconds(a: Approval): number {
  const from = timeMs(a.created_at);
  const to = timeMs(a.expires_at);
  if (from === null || to === null) return 1;
  return Math.max(1, Math.round((to - from) / 1000));
}

function DecideButton({
  decision,
  busy,
  onClick,
  size,
  testId,
}: {
  decision: Decision;
  busy: Decision | null;
  onClick: () => void;
  size: "large" | "small";
  testId: string;
}) {
  const approve = decision === "approve";
  const iconSize = size === "large" ? 17 : 14;
  const icon =
    busy === decision ? (
      <Spinner size={iconSize} />
    ) : approve ? (
      <Check size={iconSize} aria-hidden />
    ) : (
      <X size={iconSize} aria-hidden />
    );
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
  // Its age is told as the list beside it tells it; only the time left counts every second.
  const agesNow = useAgeClock();
  const [remember, setRemember] = useState(false);
  const { toast } = useApp();
  const { busy, decide } = useDecision(a, toast, onDecided);
  const name = approvalHostName(a);
  const title = scopeLabel(a.scope, a.endpoint);
  const here = devices?.find((d) => d.isThisMachine)?.name || thisMachineLabel();
  const decidable = decidableHere(a);
  const remaining = secondsLeft(a.expires_at, now);
  const whole = wholeSeconds(a);
  const filled = Math.min(100, (remaining / whole) * 100);
  const place = useFocusPlace<HTMLElement>(REQUEST_PLACE, []);
  return (
    <section
      ref={place}
      className="approval-card full panel"
      aria-label={`${a.caller} is asking ${name}: ${title}`}
      data-testid="approval-card"
    >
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
              {name} does not let {here} read what this asks, so it cannot be answered from here. Open ZV on {name} and
              answer it there.
            </span>
          </p>
        </div>
      )}
      <div
        className="approval-bar"
        role="progressbar"
        aria-label="Time left"
        aria-valuemin={0}
        aria-valuemax={whole}
        aria-valuenow={Math.min(remaining, whole)}
      >
        <span style={{ width: `${filled}%` }} />
      </div>
      <div className="approval-foot">
        <span className="faint" data-testid="approval-countdown">
          {askedText(a.created_at, agesNow)}. Refused automatically in {remaining} s if nobody answers.
        </span>
        {decidable && !a.direct && (
          <label className="approval-remember">
            <input
              type="checkbox"
              checked={remember}
              disabled={busy !== null}
              onChange={(e) => setRemember(e.target.checked)}
              data-testid="approval-remember"
            />
            Always allow this for {a.caller}
          </label>
        )}
      </div>
      {decidable && (
        <div className="approval-actions">
          <DecideButton
            decision="deny"
            busy={busy}
            size="large"
            onClick={() => void decide("deny", remember)}
            testId="approval-deny"
          />
          <DecideButton
            decision="approve"
            busy={busy}
            size="large"
            onClick={() => void decide("approve", remember)}
            testId="approval-approve"
          />
        </div>
      )}
    </section>
  );
}

function InlineCard({ a, onDecided }: { a: Approval; onDecided?: () => void }) {
  const { toast } = useApp();
  const { busy, decide } = useDecision(a, toast, onDecided);
  return (
    <div className="approval-card inline">
      <b>{a.caller} is asking.</b>
      <code className="approval-what selectable">{whatIsAsked(a)}</code>
      <div className="row">
        <DecideButton
          decision="deny"
          busy={busy}
          size="small"
          onClick={() => void decide("deny")}
          testId="inline-approval-deny"
        />
        <DecideButton
          decision="approve"
          busy={busy}
          size="small"
          onClick={() => void decide("approve")}
          testId="inline-approval-approve"
        />
      </div>
    </div>
  );
}

/**
 * One request with the means to decide it from here. Each request gets a card of its own (keyed by
 * the entry), so nothing checked or busy on one card carries over to the next.
 */
export function ApprovalCard({
  entry,
  variant,
  onDecided,
}: {
  entry: ApprovalEntry;
  variant: "full" | "inline";
  onDecided?: () => void;
}) {
  return variant === "full" ? (
    <FullCard key={entry.key} a={entry.a} onDecided={onDecided} />
  ) : (
    <InlineCard key={entry.key} a={entry.a} onDecided={onDecided} />
  );
}
