// What a terminal view shows of its session: opening, waiting for the owner's approval, live,
// failed to open, ended. The socket's messages and the open's answer move it from one to the next;
// the view that keeps the widget hands them in as they come.

export type TerminalStatus = "connecting" | "waiting" | "live" | "error" | "closed";

/** What stopped the session from opening, as the view shows it. */
export interface TerminalProblem {
  title: string;
  message: string;
}

export interface TerminalShown {
  status: TerminalStatus;
  /** Set once the open failed, until the next session starts. */
  error: TerminalProblem | null;
}

export interface TerminalReport {
  status: TerminalStatus;
  detail?: string;
}

/** How long an open may go unanswered before the view says it waits for the owner's approval. */
export const WAITING_AFTER_MS = 2500;

export type TerminalStep =
  /** A new session starts opening (the first, Try again, New session, another computer). */
  | { kind: "start" }
  /** The open went unanswered for `WAITING_AFTER_MS`. */
  | { kind: "unanswered" }
  | { kind: "opened" }
  | { kind: "failed"; problem: TerminalProblem }
  /** The remote process ended. */
  | { kind: "exited" }
  /** The socket ended. */
  | { kind: "closed" };

export const TERMINAL_OPENING: TerminalShown = { status: "connecting", error: null };

const opening = (status: TerminalStatus) => status === "connecting" || status === "waiting";

/** What the view shows after `step`; the same object when the step changes nothing. */
export function terminalStep(now: TerminalShown, step: TerminalStep): TerminalShown {
  const to = (status: TerminalStatus): TerminalShown => (status === now.status ? now : { ...now, status });
  switch (step.kind) {
    case "start":
      return now.status === "connecting" && now.error === null ? now : TERMINAL_OPENING;
    case "unanswered":
      return now.status === "connecting" ? to("waiting") : now;
    // An open answered after the socket said it ended does not make the session live again.
    case "opened":
      return opening(now.status) ? to("live") : now;
    case "failed":
      return { status: "error", error: step.problem };
    case "exited":
      return to("closed");
    // A socket that ends after the open failed leaves the failure shown.
    case "closed":
      return now.status === "live" || opening(now.status) ? to("closed") : now;
  }
}

/** What the view tells its owner of `shown`. */
export function terminalReport({ status, error }: TerminalShown): TerminalReport {
  return { status, detail: error?.message };
}
