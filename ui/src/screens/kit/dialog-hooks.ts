// The "Copied" mark of every copy button: the dialogs that act on another computer, Settings.
import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MS = 1800;

/** The "Copied" mark of a copy button: on for `ms` after a copy that succeeded. */
export function useCopiedMark(ms = COPIED_MS) {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const clear = useCallback(() => {
    clearTimeout(timer.current);
    setOn(false);
  }, []);
  const mark = useCallback(() => {
    clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), ms);
  }, [ms]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return { on, mark, clear };
}
