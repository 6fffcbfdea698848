// The front end's one error value. Every failure that reaches a screen, whether a rejected native
// command, a daemon's HTTP refusal or one of the front end's own, becomes an ApiError; screens show
// it only through errorView and never read error strings themselves.
import errorTexts from "../../../config/error_texts.json";
import { isMissingRoute } from "../base/coerce";
import { ERROR_VIEWS, LOCAL_TITLES, type ErrorKind, type LocalCause } from "../copy/errors";
import { rewriteProductNames } from "../copy/streams";

// The native codes of failures that are this computer's own: its files and descriptors ("io",
// "local_io"), a program it could not start ("spawn"), its keyring ("keychain"), its opener ("open").
const LOCAL_CODES = new Set(["io", "local_io", "spawn", "keychain", "open"]);

// Native failures of this computer told apart by how their texts begin: no file descriptor to spare
// (its code says only that it arose here); and those that share a code with the other computer's:
// an answer longer, deeper or of more values than this computer reads; a request that waited
// for a turn among this computer's open requests until its time ran out; this computer's own daemon
// or connect service, asked by the app itself; a confirmation too large for this computer's screen
// (the person was never asked). The native side makes these texts from the same table; a row's
// `title` picks the title the page gives it (LOCAL_TITLES), which is the page's grouping, not the
// native side's cause of the error.
const LOCAL_TEXTS: [string, LocalCause][] = Object.values(errorTexts.localTexts).map((row) => [
  row.begins,
  row.title as LocalCause,
]);

// The native codes of a daemon that could not be reached or did not answer in time.
const NO_ANSWER_CODES = new Set(["unreachable", "timeout"]);

// Native texts that speak of the daemon asked as another computer's, as they read when the request
// went to this computer's own (from the same table).
const THIS_COMPUTER_WORDS = new Map(Object.values(errorTexts.thisComputerWords).map((row) => [row.text, row.here]));

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly device?: string;
  readonly extra: Record<string, unknown>;
  /** The failure concerns ZV on this computer (the request went to the local daemon). */
  readonly thisComputer: boolean;

  constructor(
    status: number,
    code: string,
    message: string,
    device?: string,
    extra: Record<string, unknown> = {},
    thisComputer = false,
  ) {
    super(rewriteProductNames((thisComputer && THIS_COMPUTER_WORDS.get(message)) || message));
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    if (device !== undefined) this.device = device;
    this.extra = extra;
    this.thisComputer = thisComputer;
  }

  /** The privacy pane a permission error points to. */
  get pane(): string | null {
    return typeof this.extra.pane === "string" ? this.extra.pane : null;
  }

  get unavailable(): boolean {
    return isMissingRoute(this.status) || this.code === "unsupported";
  }

  /**
   * Where on this computer a native failure arose, or null when nothing says it arose here. Native
   * failures carry status 0 and would otherwise read as "cannot reach that computer".
   */
  get localCause(): LocalCause | null {
    if (this.status !== 0) return null;
    // Before the codes, which say only that it arose here; before the daemon's, as a request to
    // this computer's own daemon may also fail on this side.
    for (const [start, cause] of LOCAL_TEXTS) if (this.message.startsWith(start)) return cause;
    if (LOCAL_CODES.has(this.code)) return "here";
    if (this.thisComputer && NO_ANSWER_CODES.has(this.code)) return "zv_here";
    return null;
  }

  /**
   * The failure is this computer's own (no descriptor to spare, no turn in time, an answer it did
   * not read, its files or programs) and says nothing of whether ZV on this computer runs: what
   * shows it must not ask to open ZV.
   */
  get ownFailure(): boolean {
    const cause = this.localCause;
    return cause !== null && cause !== "zv_here";
  }

  get kind(): ErrorKind {
    const { status, code } = this;
    if (code === "permission_required") return "permission_required";
    if (this.unavailable) return "unavailable";
    // A native "unavailable" is another computer's missing service unless it arose on this one.
    if (status === 503 || (code === "unavailable" && this.localCause === null)) return "dependency";
    if (code === "locked" || status === 423) return "locked";
    if (code === "relay_only") return "relay_only";
    if (status === 403 || code === "forbidden" || code === "approval_denied" || code === "approval_timeout")
      return "forbidden";
    if (this.localCause !== null) return "local";
    if (status === 0) return "unreachable";
    return "error";
  }
}

function valueText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/** The code of an HTTP failure whose answer names none; toApiError reads the status back from it. */
export function httpCode(status: number): string {
  return `http_${status}`;
}

// "<code>: <message>" or "<code>:<sub-code>: <message>"; the message may span lines.
const COMMAND_ERROR = /^([a-z0-9_]+)(?::([a-z_]*))?: ([\s\S]*)$/;

/**
 * Turns any thrown value into an ApiError; never fails. `thisComputer` says the failure came from a
 * request to this computer's own daemon: one that could not be reached then reads as ZV on this
 * computer, never as "that computer".
 */
export function toApiError(value: unknown, device?: string, thisComputer = false): ApiError {
  if (value instanceof ApiError) return value;
  const text = rewriteProductNames(valueText(value));
  const match = COMMAND_ERROR.exec(text);
  if (!match) return new ApiError(0, "error", text, device, {}, thisComputer);
  const [, code, sub, message] = match;
  const http = /^http_([0-9]{3})$/.exec(code);
  if (http) return new ApiError(Number(http[1]), sub ? sub : "error", message, device, {}, thisComputer);
  return new ApiError(0, code, message, device, {}, thisComputer);
}

/** Waits for a native command; its rejection becomes an ApiError of `device` (see toApiError). */
export async function withApiError<T>(pending: Promise<T>, device?: string, thisComputer = false): Promise<T> {
  try {
    return await pending;
  } catch (e) {
    throw toApiError(e, device, thisComputer);
  }
}

/** Lets a command run without waiting for it; its failure changes nothing. */
export function quietly(pending: Promise<unknown>): void {
  pending.catch(() => undefined);
}

export interface DeviceIssue {
  device: string;
  kind: ErrorKind;
  message: string;
}

/** One failed computer of a fan-out over several. */
export function deviceIssue(device: string, value: unknown): DeviceIssue {
  const error = toApiError(value, device);
  return { device, kind: error.kind, message: error.message };
}

export interface ErrorView {
  kind: ErrorKind;
  title: string;
  message: string;
}

export function errorView(value: unknown): ErrorView {
  const error = toApiError(value);
  const view = ERROR_VIEWS[error.kind];
  const cause = error.localCause;
  const title = error.kind === "local" && cause !== null ? LOCAL_TITLES[cause] : view.title;
  return { kind: error.kind, title, message: view.message ?? error.message };
}

/** The description as one line: "<title>. <message>". */
export function errorLine(value: unknown): string {
  const view = errorView(value);
  return `${view.title}. ${view.message}`;
}

export function approvalErrorText(value: unknown): string {
  const error = toApiError(value);
  if (error.code === "approver_not_registered" || error.code === "approve_on_device") return error.message;
  if (error.code === "cancelled") return "Not approved. Nothing was changed.";
  if (error.kind === "forbidden")
    return "That computer only lets approvals be decided on the computer itself. Approve it there.";
  return errorLine(error);
}

/** A failure's text for a person: `line` a sentence of its own; `cause` the system's own words, if any, to show apart. */
export interface PlainText {
  line: string;
  cause: string | null;
}

/** Closes a text as a sentence: a capital first letter and a full stop unless it has its own. */
export function asSentence(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return trimmed;
  return (trimmed[0].toUpperCase() + trimmed.slice(1)).replace(/([^.!?])$/, "$1.");
}

/**
 * Splits a failure's text ("unreachable: could not reach ZV on this computer (error trying to
 * connect: Connection refused)") into its command's own words, without the code, and the lower
 * layer's description that the command put in parentheses at the end.
 */
export function plainText(value: unknown): PlainText {
  const message = toApiError(value).message.trim();
  let cut = -1;
  if (message.endsWith(")")) {
    let depth = 0;
    for (let i = message.length - 1; i >= 0; i -= 1) {
      if (message[i] === ")") depth += 1;
      else if (message[i] === "(" && (depth -= 1) === 0) {
        cut = i;
        break;
      }
    }
  }
  if (cut <= 0) return { line: asSentence(message), cause: null };
  return { line: asSentence(message.slice(0, cut)), cause: message.slice(cut + 1, -1).trim() || null };
}
