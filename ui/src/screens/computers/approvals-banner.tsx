// The Computers page's pill while requests wait for someone to decide them; its Review hands the
// keyboard to the request in hand on the Approvals page.
import { Link } from "react-router-dom";
import { ShieldCheck } from "lucide-react";
import { approvalHostName, scopeLabel } from "../../model/facade";
import { usePolled } from "../../model/store";
import { REQUEST_PLACE } from "../kit/approval-card";
import { useFocusPlace } from "../kit/focus";

export function ApprovalsBanner() {
  const items = usePolled("approvals").data?.items ?? [];
  const review = useFocusPlace<HTMLAnchorElement>(REQUEST_PLACE, []);
  if (items.length === 0) return null;
  const first = items[0];
  return (
    <div className="pill banner" role="status">
      <ShieldCheck size={16} aria-hidden />
      <b>{items.length === 1 ? "1 request needs you." : `${items.length} requests need you.`}</b>{" "}
      <span className="muted">
        {first.caller} asks {approvalHostName(first)} to {scopeLabel(first.scope, first.endpoint).toLowerCase()}
      </span>
      <Link ref={review} className="btn small primary" to="/approvals">
        Review
      </Link>
    </div>
  );
}
