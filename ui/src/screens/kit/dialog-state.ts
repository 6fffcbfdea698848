// View state shared by the dialogs that act on one other computer at a time, and the "Copied" mark
// of every copy button.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

export const COPIED_MS = 1800;

/**
 * A number that moves on each time the dialog's computer changes or the dialog goes away. A
 * request notes it when it starts; an answer that arrives after it moved belongs to a dialog the
 * user no longer sees and is dropped.
 */
export function useDeviceEpoch(deviceId: string | undefined) {
  const value = useRef(0);
  const seen = useRef(deviceId);
  if (seen.current !== deviceId) {
    seen.current = deviceId;
    value.current += 1;
  }
  useEffect(
    () => () => {
      value.current += 1;
    },
    [],
  );
  return useMemo(() => ({ current: () => value.current, still: (epoch: number) => epoch === value.current }), []);
}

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
