// How a hook of the model tells the user what happened: the page hands in its toast, so the model
// holds the state machine and the page decides how an outcome is shown.

/** A short line, marked "danger" for a failure. */
export type Say = (text: string, tone?: "ok" | "danger") => void;

/** A copy button's mark, which the page shows for a moment after a copy that worked. */
export interface CopiedMark {
  on: boolean;
  mark: () => void;
  clear: () => void;
}
