// Every streaming test starts with empty stream and pairing stores, no cached screen lists, the
// real facade, empty storage and the clock at T0; afterwards no native side is left behind.
import { afterEach, beforeEach, vi } from "vitest";
import { resetPairing } from "../stream/pairing";
import { resetStore } from "../model/store";
import { resetDisplayCache } from "../stream/prefs";
import { resetStreams } from "../stream/store";
import { T0 } from "./daemons";
import { removeNative } from "./native";

export function withFreshStreams(): void {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0, toFake: ["Date"] });
    resetStore();
    resetStreams();
    resetPairing();
    resetDisplayCache();
    localStorage.clear();
  });

  afterEach(() => {
    vi.useRealTimers();
    removeNative();
    resetStore();
    resetStreams();
  });
}
