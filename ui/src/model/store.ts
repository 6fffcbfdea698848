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

/** What a screen renders from a key: the state without `at`, which changes on every load. */
interface Polled<T> {
  data?: T;
  error?: unknown;
  loading: boolean;
}

interface Slot {
  state: KeyState<unknown>;
  /** The same object for as long as `data`, `error` and `loading` stay the same objects. */
  view: Polled<unknown>;
  subscribers: Set<() => void>;
  /** Present while anything subscribes. */
  timer?: ReturnType<typeof setInterval>;
  running?: Promise<void>;
}

const NEVER_LOADED: KeyState<unknown> = Object.freeze({ loading: true, at: 0 });
const slots = new Map<Key, Slot>();

function slot(key: Key): Slot {
  let s = slots.get(key);
  if (!s) slots.set(key, (s = { state: NEVER_LOADED, view: viewOf(NEVER_LOADED), subscribers: new Set() }));
  return s;
}

function viewOf({ data, error, loading }: KeyState<unknown>): Polled<unknown> {
  return { data, error, loading: loading && data === undefined };
}

function setState(s: Slot, next: KeyState<unknown>): void {
  s.state = next;
  const view = viewOf(next);
  if (view.data !== s.view.data || view.error !== s.view.error || view.loading !== s.view.loading) s.view = view;
}

/** @internal For tests. */
export function resetStore(): void {
  for (const s of slots.values()) clearInterval(s.timer);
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
    const previous = s.state.data;
    try {
      const answer = await loaders[key]();
      // An answer equal to the last one keeps the last object, so whatever reads the key sees
      // nothing new and renders nothing again.
      const data = previous !== undefined && sameValue(previous, answer) ? previous : answer;
      setState(s, { data, loading: false, at: Date.now() });
    } catch (thrown) {
      // Likewise a failure equal to the last one keeps the last error.
      const error = s.state.error !== undefined && sameValue(s.state.error, thrown) ? s.state.error : thrown;
      setState(s, { ...(previous !== undefined ? { data: previous } : {}), error, loading: false, at: Date.now() });
    }
    for (const callback of [...s.subscribers]) callback();
    s.running = undefined;
  })();
  s.running = run;
  return run;
}

export function subscribeKey(key: Key, callback: () => void): () => void {
  const s = slot(key);
  s.subscribers.add(callback);
  if (s.subscribers.size === 1) {
    if (Date.now() - s.state.at > PERIODS[key] / 2) void loadKey(key);
    s.timer = setInterval(() => void loadKey(key), PERIODS[key]);
  }
  return () => {
    if (!s.subscribers.delete(callback) || s.subscribers.size > 0) return;
    clearInterval(s.timer);
    s.timer = undefined;
  };
}

export function usePolled<K extends Key>(key: K) {
  const subscribe = useCallback((onChange: () => void) => subscribeKey(key, onChange), [key]);
  const view = useSyncExternalStore(subscribe, () => slot(key).view as Polled<Values[K]>);
  const reload = useCallback(() => loadKey(key), [key]);
  return { data: view.data, error: view.error, loading: view.loading, reload };
}

export function useDevices() {
  const { data, error, loading, reload } = usePolled("devices");
  return { devices: data?.devices, problem: data?.problem, error, loading, reload };
}

export function useHosting(): HostingState | null | undefined {
  return usePolled("hosting").data;
}
