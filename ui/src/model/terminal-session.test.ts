import { describe, expect, it } from "vitest";
import {
  TERMINAL_OPENING,
  terminalReport,
  terminalStep,
  type TerminalShown,
  type TerminalStatus,
  type TerminalStep,
} from "./terminal-session";

const problem = { title: "Studio is offline", message: "Studio did not answer." };
const failed: TerminalShown = { status: "error", error: problem };
const at = (status: TerminalStatus): TerminalShown => (status === "error" ? failed : { status, error: null });
const walk = (steps: TerminalStep[], from = TERMINAL_OPENING) => steps.reduce(terminalStep, from);

describe("terminal session states", () => {
  it.each<[TerminalStatus, TerminalStep["kind"], TerminalStatus]>([
    ["connecting", "unanswered", "waiting"],
    ["connecting", "opened", "live"],
    ["waiting", "opened", "live"],
    ["connecting", "closed", "closed"],
    ["waiting", "closed", "closed"],
    ["live", "closed", "closed"],
    ["live", "exited", "closed"],
    ["connecting", "exited", "closed"],
    // The approval timer may fire after the answer came: only an unanswered open waits.
    ["live", "unanswered", "live"],
    ["closed", "unanswered", "closed"],
    ["error", "unanswered", "error"],
    // An open answered after the socket ended does not bring the session back.
    ["closed", "opened", "closed"],
    // The failure stays shown when its socket's end is heard after it.
    ["error", "closed", "error"],
    ["closed", "closed", "closed"],
  ])("%s, then %s: %s", (from, kind, to) => {
    const next = terminalStep(at(from), { kind } as TerminalStep);
    expect(next.status).toBe(to);
  });

  it("keeps the same state when a step changes nothing, so the view is not told twice", () => {
    for (const status of ["connecting", "waiting", "live", "error", "closed"] as const) {
      const now = at(status);
      for (const kind of ["unanswered", "opened", "closed"] as const) {
        const next = terminalStep(now, { kind });
        if (next.status === status) expect(next).toBe(now);
      }
    }
    expect(terminalStep(TERMINAL_OPENING, { kind: "start" })).toBe(TERMINAL_OPENING);
  });

  it("a failed open shows its problem until a new session starts, which clears it", () => {
    const shown = walk([{ kind: "unanswered" }, { kind: "failed", problem }]);
    expect(shown).toEqual(failed);
    expect(terminalReport(shown)).toEqual({ status: "error", detail: "Studio did not answer." });
    const again = terminalStep(shown, { kind: "start" });
    expect(again).toEqual({ status: "connecting", error: null });
    expect(terminalReport(again)).toEqual({ status: "connecting", detail: undefined });
  });

  it("a session that ended starts again from connecting", () => {
    const ended = walk([{ kind: "opened" }, { kind: "exited" }, { kind: "closed" }]);
    expect(ended.status).toBe("closed");
    expect(terminalStep(ended, { kind: "start" })).toEqual(TERMINAL_OPENING);
  });
});
