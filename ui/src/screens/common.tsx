// Pieces every page uses: the page header, the machine glyphs, the modal frame, the panels that
// show a facade error, the groups of choices and the tips of controls.
import { cloneElement, useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import type { FocusEvent, KeyboardEvent, MouseEvent, PointerEvent, ReactElement, ReactNode, Ref, RefCallback } from "react";
import { createPortal } from "react-dom";
import { CircleSlash, Loader2, MonitorX, PlugZap, ServerOff, ShieldAlert, TriangleAlert, Lock, WifiOff } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../platform/drag";
import type { ErrorKind } from "../copy/errors";
import { errorView, toApiError, type DeviceIssue } from "../model/errors";
import type { Device, MachineKind } from "../model/devices";
import { zvcodeInstalled } from "../model/desktop";

export function PageHeader({ title, subtitle, actions, back }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode; back?: ReactNode }) {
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
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.6} strokeLinecap="round" strokeLinejoin="round" aria-hidden data-kind={kind}>
      {GLYPHS[kind]}
    </svg>
  );
}

/**
 * Shows the dialog element of the returned ref modally while `open` is true and closes it when it
 * turns false; `onShown` runs each time it is shown.
 */
export function useModalDialog(open: boolean, onShown?: (dialog: HTMLDialogElement) => void) {
  const ref = useRef<HTMLDialogElement>(null);
  const opener = useRef<Element | null>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      opener.current = document.activeElement;
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
      onShown?.(dialog);
    } else if (!open && dialog.open) {
      if (typeof dialog.close === "function") dialog.close();
      else dialog.removeAttribute("open");
      returnFocus(dialog, opener.current);
      opener.current = null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps -- onShown runs when the dialog opens, not when the caller makes a new one
  }, [open]);
  // A dialog taken away while open (its owner unmounted) gives the keyboard back too.
  useEffect(() => () => returnFocus(null, opener.current), []);
  return ref;
}

/**
 * Gives the keyboard back to `opener` (what had focus when the dialog opened) once the dialog
 * closed, unless focus has already gone elsewhere on the page; the web view does not. Where there
 * is nothing to go back to (a dialog that opened by itself as the page loaded, or an opener that is
 * gone), the keyboard goes to the page's heading, so that Tab goes on from the top of the page.
 */
function returnFocus(dialog: HTMLDialogElement | null, opener: Element | null) {
  const now = document.activeElement;
  const lost = now === null || now === document.body || (dialog?.contains(now) ?? false);
  if (!lost) return;
  const back = opener instanceof HTMLElement && opener !== document.body && opener.isConnected ? opener : null;
  back?.focus();
  if (back && document.activeElement === back) return;
  focusPageStart();
}

/** The keyboard to the page's heading, so that Tab goes on from the top of the page. */
function focusPageStart() {
  document.querySelector<HTMLElement>("main h1")?.focus();
}

const keyboardLost = () => document.activeElement === null || document.activeElement === document.body;

// The place whose control left the page with the keyboard on it, until a control takes that place.
let vacated: string | null = null;

function vacate(place: string) {
  vacated = place;
  // What takes the place comes in the same commit that took the old control away; once that is
  // over, a place nobody took gives the keyboard to the top of the page.
  queueMicrotask(() => {
    if (vacated !== place) return;
    vacated = null;
    if (keyboardLost()) focusPageStart();
  });
}

/**
 * Keeps the keyboard where the person left it when the control they pressed is replaced (Stream by
 * Stop, a decided request by the next one): the web view leaves nothing focused when a focused
 * element goes, and Tab would start again from the top of the window. The returned ref marks an
 * element as standing in `place`: when it leaves the page with the keyboard on it or inside it, the
 * place is vacated, and the next element to appear that `takes` it (its own place by default; none
 * for an element that only gives the keyboard up) gets the keyboard. Where nothing takes the place,
 * the page's heading does.
 */
export function useFocusPlace<T extends HTMLElement>(place: string, takes: readonly string[] = [place]): RefCallback<T> {
  const element = useRef<T | null>(null);
  const wanted = takes.join("\n");
  return useCallback(
    (el: T | null) => {
      if (el === null) {
        const old = element.current;
        element.current = null;
        if (old?.contains(document.activeElement)) vacate(place);
        return;
      }
      element.current = el;
      if (vacated !== null && wanted.split("\n").includes(vacated) && keyboardLost()) {
        vacated = null;
        el.focus();
      }
    },
    [place, wanted],
  );
}

/** The frame of every dialog: a native modal dialog, open while `open` is true. */
export function Modal({ open, onClose, title, subtitle, footer, wide, children }: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  subtitle?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  children?: ReactNode;
}) {
  const ref = useModalDialog(open);
  return (
    <dialog
      ref={ref}
      className={wide ? "modal wide" : "modal"}
      aria-labelledby={open ? "modal-title" : undefined}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {open && (
        <div className="modal-content">
          <div className="modal-head">
            <h2 id="modal-title">{title}</h2>
            {subtitle && <p className="muted">{subtitle}</p>}
          </div>
          <div className="modal-body">{children}</div>
          {footer && <div className="modal-foot">{footer}</div>}
        </div>
      )}
    </dialog>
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
  const message = api.code === "permission_required" && api.pane ? `${api.message} Someone at that computer has to allow it in ${api.pane}.` : view.message;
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

/** An on/off control; its label is its accessible name. */
export function Switch({ on, onChange, label, disabled, testId }: { on: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean; testId?: string }) {
  return (
    <button
      type="button"
      role="switch"
      className={on ? "switch on" : "switch"}
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      data-testid={testId}
    >
      <span className="knob" aria-hidden />
    </button>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  title?: string;
  className?: string;
  testId?: string;
}

const NEXT_KEYS: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/**
 * One choice among a few, as a radio group: the group is one Tab stop (the chosen option, else the
 * first), the arrow keys move the choice round the group, Home and End to its ends. A disabled group
 * keeps its options focusable (aria-disabled) and ignores them, so a choice that disables the group
 * while it applies leaves the keyboard where it was.
 */
export function ChoiceGroup<T extends string>({ label, value, choices, onChoose, disabled = false, className, testId }: {
  label: string;
  value: T;
  choices: Choice<T>[];
  onChoose: (value: T) => void;
  disabled?: boolean;
  className?: string;
  testId?: string;
}) {
  const options = useRef<(HTMLButtonElement | null)[]>([]);
  const chosen = choices.findIndex((c) => c.value === value);
  const stop = chosen >= 0 ? chosen : 0;
  const choose = (c: Choice<T>) => {
    if (!disabled) onChoose(c.value);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const from = options.current.findIndex((o) => o === e.target);
    if (from < 0 || choices.length === 0) return;
    let to: number;
    if (e.key in NEXT_KEYS) to = (from + NEXT_KEYS[e.key] + choices.length) % choices.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = choices.length - 1;
    else return;
    e.preventDefault();
    if (disabled) return;
    options.current[to]?.focus();
    choose(choices[to]);
  };
  return (
    <div className={className} role="radiogroup" aria-label={label} onKeyDown={onKeyDown} data-testid={testId}>
      {choices.map((c, i) => (
        <Tip key={c.value} text={c.title}>
          <button
            ref={(element) => {
              options.current[i] = element;
            }}
            type="button"
            role="radio"
            aria-checked={c.value === value}
            aria-disabled={disabled || undefined}
            tabIndex={i === stop ? 0 : -1}
            className={[c.className, c.value === value ? "on" : ""].filter(Boolean).join(" ") || undefined}
            onClick={() => choose(c)}
            data-testid={c.testId}
          >
            {c.label}
          </button>
        </Tip>
      ))}
    </div>
  );
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Loader2 className="spin" size={size} aria-hidden />;
}

/** The current time, renewed every `periodMs` while the caller is shown. */
export function useClock(periodMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(timer);
  }, [periodMs]);
  return now;
}

/** Whether the code application is installed, asked once while the caller is shown (false until it answers). */
export function useZvcodeInstalled(): boolean {
  const [installed, setInstalled] = useState(false);
  useEffect(() => {
    let shown = true;
    void zvcodeInstalled().then((yes) => shown && setInstalled(yes));
    return () => {
      shown = false;
    };
  }, []);
  return installed;
}

/**
 * A button that may be unavailable. An unavailable one stays focusable (aria-disabled) and does
 * nothing when pressed; its reason is its description and shows beside it on hover and on focus,
 * so the keyboard reaches it as well as the pointer. A busy one (its own work runs) is unavailable
 * the same way and needs no reason: the keyboard that pressed it stays on it.
 */
export function GatedButton({
  reason,
  busy = false,
  title,
  className,
  onClick,
  children,
  testId,
  buttonRef,
}: {
  reason: string | null;
  /** Briefly unavailable while its own work runs; that needs no reason. */
  busy?: boolean;
  /** Its tip while it is available. */
  title?: string;
  className: string;
  onClick: () => void;
  children: ReactNode;
  testId?: string;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  const id = useId();
  const gated = reason !== null;
  return (
    <>
      <Tip text={gated ? undefined : title}>
        <button
          ref={buttonRef}
          type="button"
          className={className}
          aria-disabled={gated || busy ? true : undefined}
          aria-busy={busy || undefined}
          aria-describedby={gated ? id : undefined}
          onClick={() => {
            if (!gated && !busy) onClick();
          }}
          data-testid={testId}
        >
          {children}
        </button>
      </Tip>
      {gated && (
        <span className="gate-why" role="tooltip" id={id}>
          {reason}
        </span>
      )}
    </>
  );
}

// ---- tips --------------------------------------------------------------------------------------

/** How long the pointer rests on a control before its tip shows, about as long as the desktop waits. */
export const TIP_DELAY_MS = 500;
const TIP_GAP = 6;

type TipHandlers = {
  onPointerEnter?: (e: PointerEvent<HTMLElement>) => void;
  onPointerLeave?: (e: PointerEvent<HTMLElement>) => void;
  onPointerDown?: (e: PointerEvent<HTMLElement>) => void;
  onClick?: (e: MouseEvent<HTMLElement>) => void;
  onFocus?: (e: FocusEvent<HTMLElement>) => void;
  onBlur?: (e: FocusEvent<HTMLElement>) => void;
  "aria-describedby"?: string;
};

function keyboardFocus(el: HTMLElement): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return false;
  }
}

/**
 * A short hint for one control (its only child), shown while the pointer rests on it or the
 * keyboard is on it: the page's own tooltip, used in place of the `title` attribute. The web view
 * draws a title as a desktop tooltip window that stays after a click, over whatever replaced the
 * control, until the pointer moves, and takes the click meant for what lies under it. This one
 * goes the moment its control is pressed or left, loses focus, scrolls away or is taken off the
 * page, and never takes a click. Its text stays the control's description, as a title's was.
 */
export function Tip({ text, children }: { text: string | null | undefined; children: ReactElement<TipHandlers> }) {
  const id = useId();
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const tip = useRef<HTMLSpanElement>(null);

  const hide = () => {
    clearTimeout(timer.current);
    setAnchor(null);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!text) setAnchor(null);
  }, [text]);
  // While shown: Escape, a scroll anywhere or a change of the window's size takes it away.
  useEffect(() => {
    if (!anchor) return;
    const onKey = (e: globalThis.KeyboardEvent) => e.key === "Escape" && setAnchor(null);
    const away = () => setAnchor(null);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", away, true);
    window.addEventListener("resize", away);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", away, true);
      window.removeEventListener("resize", away);
    };
  }, [anchor]);
  // Below the control, centred, kept inside the window (above it where there is no room below).
  useLayoutEffect(() => {
    const el = tip.current;
    if (!anchor || !el) return;
    const at = anchor.getBoundingClientRect();
    const width = el.offsetWidth;
    const height = el.offsetHeight;
    const left = Math.max(TIP_GAP, Math.min(at.left + at.width / 2 - width / 2, window.innerWidth - width - TIP_GAP));
    const below = at.bottom + TIP_GAP;
    const top = below + height <= window.innerHeight - TIP_GAP ? below : Math.max(TIP_GAP, at.top - TIP_GAP - height);
    // Measured from where the tip's frame puts its origin: the window, or a dialog that frames it.
    el.style.left = "0px";
    el.style.top = "0px";
    const origin = el.getBoundingClientRect();
    el.style.left = `${left - origin.left}px`;
    el.style.top = `${top - origin.top}px`;
  }, [anchor, text]);

  const own = children.props;
  const handlers: TipHandlers = {
    onPointerEnter: (e) => {
      own.onPointerEnter?.(e);
      if (e.pointerType === "touch") return;
      const el = e.currentTarget;
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setAnchor(el), TIP_DELAY_MS);
    },
    onPointerLeave: (e) => {
      own.onPointerLeave?.(e);
      hide();
    },
    onPointerDown: (e) => {
      own.onPointerDown?.(e);
      hide();
    },
    onClick: (e) => {
      own.onClick?.(e);
      hide();
    },
    onFocus: (e) => {
      own.onFocus?.(e);
      if (keyboardFocus(e.currentTarget)) setAnchor(e.currentTarget);
    },
    onBlur: (e) => {
      own.onBlur?.(e);
      hide();
    },
    "aria-describedby": [own["aria-describedby"], id].filter(Boolean).join(" "),
  };
  // Without a text the control is left as it is; the tree keeps its shape, so it keeps its focus.
  return (
    <>
      {text ? cloneElement(children, handlers) : children}
      {text &&
        createPortal(
          <span ref={tip} id={id} role="tooltip" className="tip" hidden={anchor === null}>
            {text}
          </span>,
          // A modal dialog lies above the rest of the page, so the tip of a control in one goes into it.
          anchor?.closest("dialog") ?? document.body,
        )}
    </>
  );
}
