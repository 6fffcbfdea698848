// One shared, periodically refreshed copy of the facts many screens want: the device list, the
// approvals waiting on the computers, and whether someone streams this computer. A key is reloaded
// on its period while anything subscribes, and never loads twice at once.
import { useCallback, useSyncExternalStore } from "react";
import { daemonFacade, type Approval, type DaemonFacade, type FanOut, type HostingState } from "./facade";
import type { DeviceList } from "./devices";
import { sameValue } from "../base/same";

/** Screens reach the facade through this object: a member read now comes from the active facade. */
let activeFacade: DaemonFacade = daemonFacade;
export const facade: DaemonFacade = new Proxy({} as DaemonFacade, {
  get(_, name) {
    const member = (activeFacade as unknown as Record<string | symbol, unknown>)[name];
    return typeof member === "function" ? member.bind(activeFacade) : member;
  },
});

interface Values {
  devices: DeviceList;
  approvals: FanOut<Approval>;
  hosting: HostingState | null;
}
export type Key = keyof Values;

export const PERIODS: Record<Key, number> = { devices: 8000, approvals: 4000, hosting: 6000 };
const loaders: { [K in Key]: () => Promise<Values[K]> } = {
  devices: () => facade.listDevices(),
  approvals: () => facade.listApprovals(),
  hosting: () => facade.hostStreaming(),
};

export interface KeyState<T> {
  data?: T;
  error?: unknown;
  loading: boolean;
  at: number;
}

interface Slot {
  state: KeyState<unknown>;
  /** When the key last loaded, changed or not; `state.at` is when its value last changed. */
  loadedAt: number;
  subscribers: Set<() => void>;
  timer?: ReturnType<typeof setInterval>;
  running?: Promise<void>;
}

const NEVER_LOADED: KeyState<unknown> = Object.freeze({ loading: true, at: 0 });
const slots = new Map<Key, Slot>();

function slot(key: Key): Slot {
  let s = slots.get(key);
  if (!s) slots.set(key, (s = { state: NEVER_LOADED, loadedAt: 0, subscribers: new Set() }));
  return s;
}

/** @internal For tests. */
export function resetStore(): void {
  for (const s of slots.values()) if (s.timer) clearInterval(s.timer);
  slots.clear();
  activeFacade = daemonFacade;
}

/** @internal For tests: replaces the facade that the proxy reads from. */
export function setActiveFacade(next: DaemonFacade): void {
  activeFacade = next;
}

export function readKey<K extends Key>(key: K): KeyState<Values[K]> {
  return slot(key).state as KeyState<Values[K]>;
}

export function loadKey(key: Key): Promise<void> {
  const s = slot(key);
  if (s.running) return s.running;
  const run = (async () => {
    let changed = true;
    try {
      const data = await loaders[key]();
      // An answer equal to the last one changes nothing, so nothing that reads the key renders again.
      changed = s.state.loading || s.state.error !== undefined || !sameValue(s.state.data, data);
      if (changed) s.state = { data, loading: false, at: Date.now() };
    } catch (error) {
      s.state = { ...(s.state.data !== undefined ? { data: s.state.data } : {}), error, loading: false, at: Date.now() };
    }
    s.loadedAt = Date.now();
    s.running = undefined;
    if (changed) for (const callback of [...s.subscribers]) callback();
  })();
  s.running = run;
  return run;
}

export function subscribeKey(key: Key, callback: () => void): () => void {
  const s = slot(key);
  s.subscribers.add(callback);
  if (s.subscribers.size === 1) {
    if (Date.now() - s.loadedAt > PERIODS[key] / 2) void loadKey(key);
    s.timer = setInterval(() => void loadKey(key), PERIODS[key]);
  }
  return () => {
    if (!s.subscribers.delete(callback) || s.subscribers.size > 0) return;
    if (s.timer) clearInterval(s.timer);
    s.timer = undefined;
  };
}

export function usePolled<K extends Key>(key: K) {
  const subscribe = useCallback((onChange: () => void) => subscribeKey(key, onChange), [key]);
  const state = useSyncExternalStore(subscribe, () => readKey(key));
  const reload = useCallback(() => loadKey(key), [key]);
  return { data: state.data, error: state.error, loading: state.loading && state.data === undefined, reload };
}

export function useDevices() {
  const { data, error, loading, reload } = usePolled("devices");
  return { devices: data?.devices, problem: data?.problem, error, loading, reload };
}

export function useHosting(): HostingState | null | undefined {
  return usePolled("hosting").data;
}
