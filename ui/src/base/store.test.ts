import { describe, expect, it, vi } from "vitest";
import { createStore } from "./store";

describe("createStore", () => {
  it("tells its listeners of a new value only, and no more once they stop", () => {
    const list = createStore<string[]>([]);
    const heard: string[][] = [];
    const stop = list.subscribe(() => heard.push(list.get()));
    const kept = list.get();
    list.set(kept);
    const next = ["a"];
    list.set(next);
    list.set(next);
    list.set(["a"]);
    stop();
    list.set(["b"]);
    expect(heard).toEqual([["a"], ["a"]]);
    expect(heard[0]).toBe(next);
    expect(list.get()).toEqual(["b"]);
  });

  it("lets a listener stop listening while the others are told", () => {
    const flag = createStore(false);
    const order: string[] = [];
    const stopFirst = flag.subscribe(() => {
      order.push("first");
      stopFirst();
    });
    flag.subscribe(() => order.push("second"));
    flag.set(true);
    flag.set(false);
    expect(order).toEqual(["first", "second", "second"]);
  });

  it("makes a lazy value on the first read and again after a reset, which keeps no listener", () => {
    let reads = 0;
    const made = createStore(() => {
      reads += 1;
      return { reads };
    });
    expect(reads).toBe(0);
    expect(made.get()).toBe(made.get());
    expect(reads).toBe(1);

    const listener = vi.fn();
    made.subscribe(listener);
    made.reset();
    expect(made.get()).toEqual({ reads: 2 });
    made.set({ reads: 9 });
    expect(listener).not.toHaveBeenCalled();
  });
});
