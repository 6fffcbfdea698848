// Terminal tests start with no widgets, a Linux key map, a fit that works, the light theme and
// empty storage; every terminal the page opens is held as an `Opening` that the test answers, and
// every element the view watches for size changes is in `observed`.
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { daemonFacade, type DaemonFacade, type TerminalHandlers } from "../model/facade";
import { resetStore, setActiveFacade } from "../model/store";
import { FakeTerminal, widgets } from "./xterm";

export interface Opening {
  id: string;
  size: { cols: number; rows: number };
  handlers: TerminalHandlers;
  send: ReturnType<typeof vi.fn>;
  resize: ReturnType<typeof vi.fn>;
  close: ReturnType<typeof vi.fn>;
  open: () => Promise<void>;
  fail: (error: unknown) => Promise<void>;
}

export const openings: Opening[] = [];
export const observed: (() => void)[] = [];

export function withTerminalSockets(): void {
  beforeEach(() => {
    FakeTerminal.made = [];
    widgets.os = "linux";
    widgets.fitTo = null;
    widgets.fitThrows = false;
    openings.length = 0;
    observed.length = 0;
    localStorage.clear();
    document.documentElement.setAttribute("data-theme", "light");
    vi.stubGlobal(
      "ResizeObserver",
      class {
        private fn: () => void;
        constructor(fn: () => void) {
          this.fn = fn;
        }
        observe() {
          observed.push(this.fn);
        }
        disconnect() {
          const at = observed.indexOf(this.fn);
          if (at >= 0) observed.splice(at, 1);
        }
      },
    );
    setActiveFacade({
      ...daemonFacade,
      openTerminal: (id: string, size: { cols: number; rows: number }, handlers: TerminalHandlers) =>
        new Promise((resolve, reject) => {
          const session = { send: vi.fn(), resize: vi.fn(), close: vi.fn() };
          openings.push({
            id,
            size,
            handlers,
            ...session,
            open: () => act(async () => resolve(session)),
            fail: (error) => act(async () => reject(error)),
          });
        }),
    } as DaemonFacade);
  });

  afterEach(() => {
    cleanup();
    resetStore();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
}

/** A key event as the widget hands it to the view's key handler, with `over` set. */
export const key = (over: Partial<KeyboardEvent>) =>
  ({
    type: "keydown",
    key: "a",
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    preventDefault: vi.fn(),
    ...over,
  }) as unknown as KeyboardEvent;
