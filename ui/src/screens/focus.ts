// Where the keyboard goes when what held it leaves the page: the web view leaves nothing focused,
// and Tab would start again from the top of the window.
import { useCallback, useRef } from "react";
import type { RefCallback } from "react";

/** The keyboard to the page's heading, so that Tab goes on from the top of the page. */
export function focusPageStart() {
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
