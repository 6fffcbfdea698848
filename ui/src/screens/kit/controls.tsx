// The controls the pages share: a switch, a group of choices, a button that may be unavailable, a
// spinner, and the tips that describe a control.
import { cloneElement, useId, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { FocusEvent, KeyboardEvent, MouseEvent, PointerEvent, ReactElement, ReactNode, Ref } from "react";
import { createPortal } from "react-dom";
import { Loader2 } from "lucide-react";

/** An on/off control; its label is its accessible name. */
export function Switch({
  on,
  onChange,
  label,
  disabled,
  testId,
  buttonRef,
}: {
  on: boolean;
  onChange: (on: boolean) => void;
  label: string;
  disabled?: boolean;
  testId?: string;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  return (
    <button
      ref={buttonRef}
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
export function ChoiceGroup<T extends string>({
  label,
  value,
  choices,
  onChoose,
  disabled = false,
  className,
  testId,
}: {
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

/**
 * A button's state while work runs: the one whose own work runs (`own`) stays focusable
 * (aria-disabled; its press must be ignored), so that the keyboard that pressed it stays on it while
 * the work, and any question it asks, goes on; one that cannot be used now (`unavailable`) is disabled.
 */
export function whileBusy(own: boolean, unavailable: boolean) {
  return { disabled: unavailable && !own, "aria-disabled": own || undefined, "aria-busy": own };
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Loader2 className="spin" size={size} aria-hidden />;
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
