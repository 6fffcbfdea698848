// The time as the page's hooks read it: views that count down or age, and state machines whose
// answer depends on how long ago something happened.
import { useEffect, useState } from "react";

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
