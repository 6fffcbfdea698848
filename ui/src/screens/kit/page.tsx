// Pieces every page shows: its header, the product's mark, the machine glyphs, the panels and lines
// that show a facade error.
import type { ReactNode } from "react";
import { CircleSlash, MonitorX, PlugZap, ServerOff, ShieldAlert, TriangleAlert, Lock, WifiOff } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../../platform/drag";
import type { ErrorKind } from "../../copy/errors";
import { errorView, toApiError, type DeviceIssue } from "../../model/errors";
import type { Device, MachineKind } from "../../model/devices";

export function PageHeader({
  title,
  subtitle,
  actions,
  back,
}: {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  back?: ReactNode;
}) {
  return (
    <header className="page-header" {...{ [DRAG_REGION_ATTRIBUTE]: "" }}>
      {back}
      <div className="titles">
        {/* Focusable from script only: where the keyboard starts when a dialog leaves nothing to go back to. */}
        <h1 tabIndex={-1}>{title}</h1>
        {subtitle !== undefined && <p className="muted">{subtitle}</p>}
      </div>
      {actions && <div className="actions">{actions}</div>}
    </header>
  );
}

/** The product's mark, as the sign-in card and the welcome show it. */
export function Logo({ size }: { size: number }) {
  return (
    <span className="logo" role="img" aria-label="ZV" style={{ fontSize: size }}>
      Z<span className="accent">V</span>
    </span>
  );
}

const GLYPHS: Record<MachineKind, ReactNode> = {
  laptop: (
    <>
      <rect x="5" y="5" width="14" height="10" rx="1.5" />
      <path d="M2.5 18.5h19l-1.5-3h-16z" />
    </>
  ),
  desktop: (
    <>
      <rect x="3" y="4" width="18" height="12" rx="1.5" />
      <path d="M12 16v4M8 20h8" />
    </>
  ),
  server: (
    <>
      <rect x="3" y="4" width="18" height="7" rx="1.5" />
      <rect x="3" y="13" width="18" height="7" rx="1.5" />
      <path d="M7 7.5h.01M7 16.5h.01" />
    </>
  ),
  mini: (
    <>
      <rect x="3" y="9" width="18" height="7" rx="2" />
      <path d="M7 19h10M17 12.5h.01" />
    </>
  ),
};

export function MachineGlyph({ kind, size = 21 }: { kind: MachineKind; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden
      data-kind={kind}
    >
      {GLYPHS[kind]}
    </svg>
  );
}

/** The size of the icon that leads every problem panel and callout, so one problem looks the same everywhere. */
export const ALERT_ICON = 18;

const KIND_ICONS: Record<ErrorKind, ReactNode> = {
  unavailable: <CircleSlash size={ALERT_ICON} aria-hidden />,
  forbidden: <ShieldAlert size={ALERT_ICON} aria-hidden />,
  locked: <Lock size={ALERT_ICON} aria-hidden />,
  unreachable: <ServerOff size={ALERT_ICON} aria-hidden />,
  local: <MonitorX size={ALERT_ICON} aria-hidden />,
  relay_only: <WifiOff size={ALERT_ICON} aria-hidden />,
  permission_required: <ShieldAlert size={ALERT_ICON} aria-hidden />,
  dependency: <PlugZap size={ALERT_ICON} aria-hidden />,
  error: <TriangleAlert size={ALERT_ICON} aria-hidden />,
};

export function ProblemPanel({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  const api = toApiError(error);
  const view = errorView(api);
  const message =
    api.code === "permission_required" && api.pane
      ? `${api.message} Someone at that computer has to allow it in ${api.pane}.`
      : view.message;
  return (
    <div className="panel alert" role="alert" data-kind={view.kind}>
      {KIND_ICONS[view.kind]}
      <div>
        <b>{view.title}</b>
        <p className="muted">{message}</p>
      </div>
      {onRetry && (
        <button type="button" className="btn small" onClick={onRetry}>
          Try again
        </button>
      )}
    </div>
  );
}

/** One line per computer whose part of a fan-out failed, each computer named as the device list names it. */
export function IssueStrip({ issues, what, devices }: { issues: DeviceIssue[]; what: string; devices?: Device[] }) {
  if (issues.length === 0) return null;
  const nameOf = (id: string) => devices?.find((d) => d.id === id)?.name || id;
  return (
    <div className="note-strip">
      {issues.map((issue) => (
        <p key={issue.device}>
          {KIND_ICONS[issue.kind]}
          <b>{nameOf(issue.device)}</b>{" "}
          <span className="muted">
            {issue.kind === "unavailable"
              ? `${what} are not available on this computer yet.`
              : issue.kind === "forbidden"
                ? `Blocked by policy: ${issue.message}`
                : issue.message}
          </span>
        </p>
      ))}
    </div>
  );
}

/** The one "no network" mark: a single crossed-out glyph, the same one the error model uses. */
export function CrossedNetwork() {
  return <WifiOff size={ALERT_ICON} aria-hidden />;
}
