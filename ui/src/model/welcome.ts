// Whether the welcome dialog is shown: one flag for the page, which the dialog follows and other
// screens set. Finishing the welcome also stores that it was seen, which the sign-in gate reads.
import { savePref } from "../platform/storage";

let open = false;
const subscribers = new Set<() => void>();

function set(next: boolean): void {
  if (next === open) return;
  open = next;
  for (const callback of [...subscribers]) callback();
}

export const welcomeOpen = {
  get: () => open,
  subscribe(callback: () => void): () => void {
    subscribers.add(callback);
    return () => void subscribers.delete(callback);
  },
  /** @internal For tests. */
  reset() {
    open = false;
    subscribers.clear();
  },
};

export function showWelcome(): void {
  set(true);
}

/** Closes the welcome for good: it opens by itself again only when the page address asks. */
export function finishWelcome(): void {
  set(false);
  savePref("onboarded", "1");
}

/** True when the page address, in its query or its fragment's query, holds a `welcome` parameter. */
export function addressAsksWelcome(location: Pick<Location, "search" | "hash"> = window.location): boolean {
  const fragmentQuery = location.hash.includes("?") ? location.hash.slice(location.hash.indexOf("?")) : "";
  return [location.search, fragmentQuery].some((query) => new URLSearchParams(query).has("welcome"));
}
