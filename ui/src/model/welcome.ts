// Whether the welcome dialog is shown: one flag for the page, which the dialog follows and other
// screens set. Finishing the welcome also stores that it was seen, which the sign-in gate reads.
import { createStore } from "../base/store";
import { savePref } from "../platform/storage";

const open = createStore(false);

export const welcomeOpen = {
  get: open.get,
  subscribe: open.subscribe,
  /** @internal For tests. */
  reset: open.reset,
};

export function showWelcome(): void {
  open.set(true);
}

/** Closes the welcome for good: it opens by itself again only when the page address asks. */
export function finishWelcome(): void {
  open.set(false);
  savePref("onboarded", "1");
}

/** True when the page address, in its query or its fragment's query, holds a `welcome` parameter. */
export function addressAsksWelcome(location: Pick<Location, "search" | "hash"> = window.location): boolean {
  const fragmentQuery = location.hash.includes("?") ? location.hash.slice(location.hash.indexOf("?")) : "";
  return [location.search, fragmentQuery].some((query) => new URLSearchParams(query).has("welcome"));
}
