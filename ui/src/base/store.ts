// One value that parts of the page share, in the shape React's useSyncExternalStore reads: `get`
// answers the value (the same object until it is replaced, so it serves as the snapshot), `set`
// replaces it and tells the listeners, `subscribe` answers the way to stop listening.
//
// Setting the value the store already holds (the same object or primitive) tells no one: a
// listener hears only of something new to read. React would draw nothing for it anyway, and a
// store whose changes build a new value each time (a list with one more entry) is told every time.

export interface Store<T> {
  get: () => T;
  set: (next: T) => void;
  subscribe: (listener: () => void) => () => void;
  /** @internal For tests: the first value again (made again on the next read when it is made lazily), no listener kept, no one told. */
  reset: () => void;
}

/** A store holding `first`, or what `first()` makes on the first read when it is a function. */
export function createStore<T>(first: T | (() => T)): Store<T> {
  const make = typeof first === "function" ? (first as () => T) : () => first;
  let made = false;
  let value: T;
  const listeners = new Set<() => void>();
  const get = (): T => {
    if (!made) {
      value = make();
      made = true;
    }
    return value;
  };
  return {
    get,
    set(next) {
      if (made && Object.is(next, value)) return;
      value = next;
      made = true;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    reset() {
      made = false;
      listeners.clear();
    },
  };
}
