// The time as the page's hooks read it: views that count down or age, and state machines whose
// answer depends on how long ago something happened.
import { useEffect, useState, useSyncExternalStore } from "react";
import { createStore } from "../../base/store";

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

/** How often the ages the page shows ("2 minutes ago") are told again. */
export const AGE_PERIOD_MS = 15_000;

// The one time every age shown is told from: two views of one request's age (its list row and its
// card) round the same moment, so they never tell it apart, whenever each was drawn. It is renewed
// while an age is shown, and read afresh when the first one comes after none.
const ageNow = createStore(() => Date.now());
let ageViews = 0;
let ageTimer: ReturnType<typeof setInterval> | undefined;

function watchAges(listener: () => void): () => void {
  const stop = ageNow.subscribe(listener);
  if (ageViews++ === 0) {
    ageNow.set(Date.now());
    ageTimer = setInterval(() => ageNow.set(Date.now()), AGE_PERIOD_MS);
  }
  return () => {
    stop();
    if (--ageViews === 0) clearInterval(ageTimer);
  };
}

/** The time to tell ages from, the same for every view that shows one at a time. */
export function useAgeClock(): number {
  return useSyncExternalStore(watchAges, ageNow.get);
}
