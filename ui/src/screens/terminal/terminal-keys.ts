// The keys a terminal takes for itself before its shell sees them: the clipboard shortcuts of
// Windows and Linux terminals, and the way out of the widget to the page's other controls.
import type { Terminal } from "@xterm/xterm";
import { tabbable } from "tabbable";
import { focusForKey } from "../kit/focus";
import { copyText, readClipboardText } from "../../platform/clipboard";

export type KeyAction = "copy" | "paste" | "pass";

type KeyFacts = Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey"> & {
  keyCode?: number;
};

/** What the clipboard shortcuts of Windows and Linux terminals make of a key event. */
export function clipboardKey(event: KeyFacts): KeyAction {
  if (event.type !== "keydown" || event.altKey || event.metaKey) return "pass";
  const key = event.key.toLowerCase();
  const { ctrlKey: ctrl, shiftKey: shift } = event;
  if ((ctrl && shift && key === "c") || (ctrl && !shift && key === "insert")) return "copy";
  if ((ctrl && shift && key === "v") || (shift && !ctrl && key === "insert")) return "paste";
  return "pass";
}

/**
 * The way out of the terminal, whose shell takes Tab, Escape and the rest: Ctrl+Tab moves the focus
 * to the page's next control, Ctrl+Shift+Tab to the one before. A terminal sends Tab and Shift+Tab
 * whether Ctrl is held or not, so the shell loses nothing to them.
 */
export function leaveKey(event: KeyFacts): "next" | "previous" | null {
  // WebKitGTK names Tab pressed with Shift "Unidentified" (the desktop's Left Tab) and keeps only its code.
  const tab = event.key === "Tab" || event.keyCode === 9;
  if (event.type !== "keydown" || !tab || !event.ctrlKey || event.altKey || event.metaKey) return null;
  return event.shiftKey ? "previous" : "next";
}

/** Focuses the page's next (or previous) control outside `host`, going round the page's ends. */
export function focusOutside(host: HTMLElement, way: "next" | "previous"): void {
  const outside = tabbable(document.body).filter((el) => !host.contains(el));
  const after = (el: Element) => (host.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const target =
    way === "next"
      ? (outside.find(after) ?? outside[0])
      : ([...outside].reverse().find((el) => !after(el)) ?? outside[outside.length - 1]);
  if (target) focusForKey(target);
  else if (document.activeElement instanceof HTMLElement && host.contains(document.activeElement))
    document.activeElement.blur();
}

/**
 * The widget's key handler for `host`: the way out everywhere, and the clipboard keys where
 * `clipboard` is set. It answers false for a key it took, which the widget then drops.
 */
export function terminalKeyHandler(
  term: Terminal,
  host: HTMLElement,
  clipboard: boolean,
): (event: KeyboardEvent) => boolean {
  return (event) => {
    const way = leaveKey(event);
    if (way) {
      // The key ends here: neither the shell nor the web view's own focus keys act on it.
      event.preventDefault();
      focusOutside(host, way);
      return false;
    }
    return clipboard ? clipboardShortcut(term, event) : true;
  };
}

function clipboardShortcut(term: Terminal, event: KeyboardEvent): boolean {
  const action = clipboardKey(event);
  if (action === "pass") return true;
  // The web view has its own bindings for some of these keys (Shift+Insert pastes into the
  // widget's text field); left alone, a paste would arrive twice.
  event.preventDefault();
  if (action === "copy") {
    const selection = term.getSelection();
    if (selection) copyText(selection).catch(() => {});
  } else {
    readClipboardText().then(
      (text) => {
        if (text) term.paste(text);
      },
      () => {},
    );
  }
  return false;
}
