// Reading a value again when the person comes back to the window: what they changed elsewhere
// meanwhile (a permission in the system's settings, a program set up) shows at once.
import { useEffect } from "react";

/** Calls `read` whenever the window gets the focus. */
export function useOnFocus(read: () => void): void {
  useEffect(() => {
    window.addEventListener("focus", read);
    return () => window.removeEventListener("focus", read);
  }, [read]);
}
