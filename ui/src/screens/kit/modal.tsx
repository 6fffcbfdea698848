// The modal frame of every dialog, and the hook that shows a dialog element modally.
import { useEffect, useRef } from "react";
import type { ReactNode } from "react";
import { focusPageStart } from "./focus";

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

/** The frame of every dialog: a native modal dialog, open while `open` is true. */
export function Modal({
  open,
  onClose,
  title,
  subtitle,
  footer,
  wide,
  children,
}: {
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
