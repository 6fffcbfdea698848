// A launch started from a button (a computer's card, the welcome): the steps it reports while it
// runs, and its outcome told through the toast unless it was cancelled first.
import { useRef, useState } from "react";
import type { Device } from "../model/devices";
import type { Say } from "../model/say";
import { openStream, type LaunchSignal, type LaunchStep } from "./launch";
import { cancelPairing } from "./pairing";
import { readPreset } from "./prefs";

/** Adds a reported step; an earlier step with the same words moves to the end. */
export function addStep(steps: readonly LaunchStep[], step: LaunchStep): LaunchStep[] {
  return [...steps.filter((s) => s.text !== step.text), step];
}

/**
 * `steps` is null while no launch runs. A cancelled launch, and one replaced by a later start,
 * changes nothing shown when it ends.
 */
export function useStreamLaunch(device: Device, toast: Say) {
  const [progress, setProgress] = useState<{ steps: LaunchStep[] } | null>(null);
  const launchNo = useRef(0);
  const signal = useRef<LaunchSignal | null>(null);

  const start = async () => {
    const mine = ++launchNo.current;
    const sig: LaunchSignal = { cancelled: false };
    signal.current = sig;
    setProgress({ steps: [] });
    const result = await openStream(
      device,
      readPreset(),
      (text, kind) => {
        if (launchNo.current === mine) setProgress((p) => (p ? { steps: addStep(p.steps, { text, kind }) } : p));
      },
      sig,
    );
    if (launchNo.current !== mine) return;
    setProgress(null);
    if (!sig.cancelled) toast(result.message, result.ok ? "ok" : "danger");
  };
  const cancel = () => {
    if (signal.current) signal.current.cancelled = true;
    launchNo.current += 1;
    setProgress(null);
    void cancelPairing(device);
  };

  return { steps: progress?.steps ?? null, start, cancel };
}
