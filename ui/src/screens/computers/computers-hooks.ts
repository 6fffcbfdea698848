// The computer card's menu button as a state machine: whether its menu is open, which way it opens,
// where the keyboard goes in it, and what closes it. The card's MoreMenu renders what this gives it.
import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent } from "react";

// The menu opens where the person pressed its button, and the keyboard moves inside it without
// moving the page: were the focus to scroll what it reaches into view (above the stream dock's
// room at the page's end, say), the cards would move under the pointer as the menu opens.
const STAY: FocusOptions = { preventScroll: true };

/** Which of its button's edges an open menu lines up with: "end" (the right one, so it opens leftwards) or "start". */
export type MenuSide = "end" | "start";

interface Span {
  left: number;
  right: number;
}

/**
 * The side a menu `width` wide opens on, from its button's box (`button`) and the column it must stay
 * within: lined up with the button's right edge, unless it then passes the column's left edge and
 * lined up with its left edge it would pass the column's right edge by less.
 */
export function menuSide(button: Span, width: number, column: Span): MenuSide {
  const pastLeft = column.left - (button.right - width);
  if (pastLeft <= 0) return "end";
  const pastRight = button.left + width - column.right;
  return pastRight < pastLeft ? "start" : "end";
}

/**
 * What cuts off a menu that opens from `el`: the inside of the nearest box around it whose sides cut
 * off what passes them (the page's column, which scrolls), else the window.
 */
const CUT_OFF = new Set(["auto", "scroll", "hidden", "clip"]);

function columnOf(el: HTMLElement): Span {
  for (let box = el.parentElement; box; box = box.parentElement) {
    if (!CUT_OFF.has(getComputedStyle(box).overflowX)) continue;
    const left = box.getBoundingClientRect().left + box.clientLeft;
    return { left, right: left + box.clientWidth };
  }
  return { left: 0, right: document.documentElement.clientWidth };
}

/**
 * The usual menu button: opening puts focus on the first item, the arrow keys (and Home, End) move
 * between the items, Escape or Tab closes, and focus goes back to the button whenever the menu
 * closes from inside. `onOpenChange` hears each opening and closing.
 */
export function useMoreMenu(onOpenChange?: (open: boolean) => void) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [side, setSide] = useState<MenuSide>("end");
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

  // Measured before it is drawn, so that it never shows cut off for a frame.
  useLayoutEffect(() => {
    if (!open || !root.current || !menu.current) return;
    setSide(menuSide(root.current.getBoundingClientRect(), menu.current.offsetWidth, columnOf(root.current)));
  }, [open]);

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
    /** The open menu, measured to choose its side. */
    menu,
    side,
    menuId,
    onKeyDown,
    toggle: () => change(!open),
    /** An item was chosen: the menu closes and the keyboard is back on its button. */
    close,
  };
}
