// Whether the welcome dialog is shown: one page-wide flag with subscribers, so any screen can open
// the dialog and the dialog follows without the two knowing each other.
import { useSyncExternalStore } from "react";

let shown = false;
const subscribers = new Set<() => void>();

function set(next: boolean): void {
  if (shown === next) return;
  shown = next;
  for (const callback of [...subscribers]) callback();
}

export const welcomeShown = (): boolean => shown;
export const showWelcome = (): void => set(true);
export const hideWelcome = (): void => set(false);

export function subscribeWelcome(callback: () => void): () => void {
  subscribers.add(callback);
  return () => void subscribers.delete(callback);
}

export function useWelcomeShown(): boolean {
  return useSyncExternalStore(subscribeWelcome, welcomeShown);
}
