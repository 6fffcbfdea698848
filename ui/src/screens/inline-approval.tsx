// The small approval callout shown where the user's own action waits on another computer's
// approval (pairing, a stream launch, voice and clipboard sessions), so it can be answered in place.
import { useEffect, useState } from "react";
import { ShieldAlert } from "lucide-react";
import { useApp } from "../app/app";
import { approvalErrorText } from "../model/errors";
import { approvalMatches, decidableHere, type Approval } from "../model/facade";
import { facade, loadKey, usePolled } from "../model/store";

export const INLINE_REFRESH_MS = 1500;

function InlineCard({ entry }: { entry: Approval }) {
  const { toast } = useApp();
  const [busy, setBusy] = useState(false);
  const decide = async (decision: "approve" | "deny") => {
    setBusy(true);
    try {
      await facade.decideApproval(entry.device, entry.id, decision);
      void loadKey("approvals");
    } catch (e) {
      toast(approvalErrorText(e), "danger");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="approval-card inline">
      <b>{entry.caller} is asking.</b>
      <code className="approval-what">{entry.summary !== "" ? entry.summary : entry.endpoint}</code>
      <div className="row">
        <button type="button" className="btn small" disabled={busy} onClick={() => void decide("deny")} data-testid="inline-approval-deny">
          Deny
        </button>
        <button type="button" className="btn small primary" disabled={busy} onClick={() => void decide("approve")} data-testid="inline-approval-approve">
          Approve
        </button>
      </div>
    </div>
  );
}

/** The first waiting request of `device` that `match` finds; nothing when there is none. */
export function InlineApproval({ device, match, scope = "control" }: { device: string; match?: RegExp; scope?: string }) {
  const { data } = usePolled("approvals");
  useEffect(() => {
    void loadKey("approvals");
    const timer = setInterval(() => void loadKey("approvals"), INLINE_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  const entry = data?.items.find((a) => approvalMatches(a, device, match, scope));
  if (!entry) return null;
  const name = entry.deviceName || entry.device;
  if (!decidableHere(entry))
    return (
      <div className="callout warn" role="alert" data-testid="inline-approval-there">
        <ShieldAlert size={16} aria-hidden />
        <span>
          <b>Approve on {name}.</b> This computer cannot read what it is asking, so it is answered on {name} itself.
        </span>
      </div>
    );
  return (
    <div className="callout warn" role="alert" data-testid="inline-approval">
      <ShieldAlert size={16} aria-hidden />
      <InlineCard entry={entry} />
    </div>
  );
}
