// The computer card's menu button as a state machine: whether its menu is open, where the keyboard
// goes in it, and what closes it. The card's MoreMenu renders what this gives it.
import { useEffect, useId, useRef, useState } from "react";
import type { KeyboardEvent } from "react";

// The menu opens where the person pressed its button, and the keyboard moves inside it without
// moving the page: were the focus to scroll what it reaches into view (above the stream dock's
// room at the page's end, say), the cards would move under the pointer as the menu opens.
const STAY: FocusOptions = { preventScroll: true };

/**
 * The usual menu button: opening puts focus on the first item, the arrow keys (and Home, End) move
 * between the items, Escape or Tab closes, and focus goes back to the button whenever the menu
 * closes from inside. `onOpenChange` hears each opening and closing.
 */
export function useMoreMenu(onOpenChange?: (open: boolean) => void) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menuId = useId();
  const change = (next: boolean) => {
    setOpen(next);
    onOpenChange?.(next);
  };
  const items = () => [...(root.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
  const close = () => {
    change(false);
    trigger.current?.focus(STAY);
  };

  useEffect(() => {
    if (!open) return;
    items()[0]?.focus(STAY);
    const press = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) change(false);
    };
    document.addEventListener("mousedown", press);
    return () => document.removeEventListener("mousedown", press);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- one listener while the menu is open, not a new one per render
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!open) return;
    if (e.key === "Escape") {
      e.preventDefault();
      close();
      return;
    }
    if (e.key === "Tab") {
      change(false);
      return;
    }
    const list = items();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    let next: number;
    if (e.key === "Home") next = 0;
    else if (e.key === "End") next = list.length - 1;
    else if (e.key === "ArrowDown") next = at === -1 ? 0 : (at + 1) % list.length;
    else if (e.key === "ArrowUp") next = at === -1 ? list.length - 1 : (at + list.length - 1) % list.length;
    else return;
    e.preventDefault();
    list[next].focus(STAY);
  };

  return {
    open,
    /** The element holding the button and the menu: keys pressed in it move through the menu. */
    root,
    trigger,
    menuId,
    onKeyDown,
    toggle: () => change(!open),
    /** An item was chosen: the menu closes and the keyboard is back on its button. */
    close,
  };
}
