// Which requests of a dialog that acts on one other computer still count.
import { useEffect, useMemo, useRef } from "react";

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
