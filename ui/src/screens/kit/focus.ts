// Where the keyboard goes when what held it leaves the page: the web view leaves nothing focused,
// and Tab would start again from the top of the window.
import { useCallback, useEffect, useRef } from "react";
import type { RefCallback } from "react";
import { useLocation } from "react-router-dom";

/** The keyboard to the page's heading, so that Tab goes on from the top of the page. */
export function focusPageStart() {
  document.querySelector<HTMLElement>("main h1")?.focus();
}

// Once a click has moved the focus, the web view no longer marks (:focus-visible) a focus given by
// script, even one that follows a key, until Tab moves it again; this option marks it all the same.
// The type library does not know the option yet.
const SHOWN: FocusOptions & { focusVisible: boolean } = { focusVisible: true };

/** Gives the keyboard to `el` for a key the person pressed, with the ring that says where it went. */
export function focusForKey(el: HTMLElement | SVGElement) {
  el.focus(SHOWN);
}

const keyboardLost = () => document.activeElement === null || document.activeElement === document.body;

// The place whose control left the page with the keyboard on it, until a control takes that place.
let vacated: string | null = null;

// The elements on the page and the places each takes, in the order they came.
const standing = new Map<HTMLElement, readonly string[]>();

/** The last element to come that takes `place` and can have the keyboard, if any. */
function standingIn(place: string): HTMLElement | null {
  let found: HTMLElement | null = null;
  for (const [el, takes] of standing) {
    if (takes.includes(place) && el.isConnected && !el.matches(":disabled")) found = el;
  }
  return found;
}

function vacate(place: string) {
  vacated = place;
  // What takes the place comes in the same commit that took the old control away; once that is
  // over, a place nobody new took goes to what already stands there (a callout's request decided,
  // the keyboard goes back to the control the callout was about), else to the top of the page.
  queueMicrotask(() => {
    if (vacated !== place) return;
    vacated = null;
    if (!keyboardLost()) return;
    const there = standingIn(place);
    there?.focus();
    if (!there || document.activeElement !== there) focusPageStart();
  });
}

/**
 * Keeps the keyboard where the person left it when the control they pressed is replaced (Stream by
 * Stop, a decided request by the next one): the web view leaves nothing focused when a focused
 * element goes, and Tab would start again from the top of the window. The returned ref marks an
 * element as standing in `place`: when it leaves the page with the keyboard on it or inside it, the
 * place is vacated, and the next element to appear that `takes` it (its own place by default; none
 * for an element that only gives the keyboard up) gets the keyboard. Where nothing new takes the
 * place, an element already on the page that takes it does, else the page's heading.
 */
export function useFocusPlace<T extends HTMLElement>(
  place: string,
  takes: readonly string[] = [place],
): RefCallback<T> {
  const element = useRef<T | null>(null);
  const wanted = takes.join("\n");
  return useCallback(
    (el: T | null) => {
      if (el === null) {
        const old = element.current;
        element.current = null;
        if (old) standing.delete(old);
        if (old?.contains(document.activeElement)) vacate(place);
        return;
      }
      element.current = el;
      const taken = wanted === "" ? [] : wanted.split("\n");
      standing.set(el, taken);
      if (vacated !== null && taken.includes(vacated) && keyboardLost()) {
        vacated = null;
        el.focus();
      }
    },
    [place, wanted],
  );
}

/**
 * Where a computer's dock panel stands: the keyboard on it goes to what takes its place when it
 * goes. The dock's controls and the computer's card both name it.
 */
export const dockPlace = (id: string) => `dock:${id}`;

/**
 * Gives the keyboard to the new page's heading when a change of page took the focused control away
 * with the old page (a button that opened another page), so that Tab goes on from the top of the
 * page the person is now on. Where the keyboard stayed (a link of the sidebar), it stays.
 */
export function useKeyboardAcrossPages(): void {
  const { pathname } = useLocation();
  const shown = useRef(pathname);
  useEffect(() => {
    if (shown.current === pathname) return;
    shown.current = pathname;
    if (!keyboardLost()) return;
    if (document.querySelector("main h1")) return focusPageStart();
    // A page whose code is still loading draws its heading a moment later.
    const main = document.querySelector("main");
    if (!main) return;
    const drawn = new MutationObserver(() => {
      if (!document.querySelector("main h1")) return;
      drawn.disconnect();
      if (keyboardLost()) focusPageStart();
    });
    drawn.observe(main, { childList: true, subtree: true });
    return () => drawn.disconnect();
  }, [pathname]);
}
