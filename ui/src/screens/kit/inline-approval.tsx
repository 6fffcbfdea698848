// The small approval callout shown where the user's own action waits on another computer's
// approval (pairing, a stream launch, voice and clipboard sessions), so it can be answered in place.
import { useEffect } from "react";
import { ShieldAlert } from "lucide-react";
import { approvalHostName, approvalMatches, decidableHere } from "../../model/facade";
import { loadKey, usePolled } from "../../model/store";
import { approvalEntry } from "../../model/hooks/decide";
import { ApprovalCard } from "./approval-card";
import { useFocusPlace } from "./focus";

export const INLINE_REFRESH_MS = 1500;

/**
 * The first waiting request of `device` that `match` finds; nothing when there is none. Once it is
 * decided (or goes for any other reason) with the keyboard in it, the keyboard goes to the control
 * that stands in the place `returnTo`: the one the request is about.
 */
export function InlineApproval({
  device,
  match,
  scope = "control",
  returnTo,
}: {
  device: string;
  match?: RegExp;
  scope?: string;
  returnTo: string;
}) {
  const { data } = usePolled("approvals");
  const place = useFocusPlace<HTMLDivElement>(returnTo, []);
  useEffect(() => {
    void loadKey("approvals");
    const timer = setInterval(() => void loadKey("approvals"), INLINE_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  const found = data?.items.find((a) => approvalMatches(a, device, match, scope));
  if (!found) return null;
  const name = approvalHostName(found);
  if (!decidableHere(found))
    return (
      <div ref={place} className="callout warn" role="alert" data-testid="inline-approval-there">
        <ShieldAlert size={16} aria-hidden />
        <span>
          <b>Approve on {name}.</b> This computer cannot read what it is asking, so it is answered on {name} itself.
        </span>
      </div>
    );
  const entry = approvalEntry(found);
  return (
    <div ref={place} className="callout warn" role="alert" data-testid="inline-approval">
      <ShieldAlert size={16} aria-hidden />
      <ApprovalCard key={entry.key} entry={entry} variant="inline" />
    </div>
  );
}
