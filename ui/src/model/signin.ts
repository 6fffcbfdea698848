// Whether this computer belongs to an account (the gate, decided once per page load), the sign-in
// commands, and the pure parts of the sign-in screen: normalisers for what the user types and what
// the sign-in channel sends, and the screen's state transitions.
import { command } from "../ipc/commands";
import { Channel } from "../ipc/core";
import { isFailureStatus, isObject, nonEmptyText, statusOf } from "../base/coerce";
import { createStore } from "../base/store";
import { PROBLEMS } from "../copy/signin";
import { ApiError, httpCode, quietly, toApiError, withApiError } from "./errors";

// ---- account status ----------------------------------------------------------------------------

export async function accountCall(method: string, path: string, body?: unknown): Promise<unknown> {
  const answer = await withApiError(command("account_call", { method, path, body: body === undefined ? null : body }));
  const status = statusOf(answer) ?? 0;
  if (isFailureStatus(status)) {
    const json = isObject(answer.json) ? answer.json : {};
    const code = nonEmptyText(json.error) ?? httpCode(status);
    // An empty message is the daemon's own choice: the screens have a sentence of their own for it.
    const message = typeof json.message === "string" ? json.message : `ZV answered ${status}`;
    throw new ApiError(status, code, message);
  }
  return answer?.json;
}

export interface AccountStatus {
  reachable: boolean;
  /** Why this computer's daemon could not be read, while `reachable` is false. */
  failure?: ApiError;
  deviceStatus: "approved" | "pending" | "signed_out";
  role: "none" | "home" | "member";
  deviceName: string | null;
  joinCheck: string | null;
  canInit: boolean;
  mode: string | null;
}

const UNREACHABLE: AccountStatus = {
  reachable: false,
  role: "none",
  deviceStatus: "signed_out",
  deviceName: null,
  joinCheck: null,
  canInit: false,
  mode: null,
};

export async function readAccountStatus(): Promise<AccountStatus> {
  let json: unknown;
  try {
    json = await accountCall("GET", "/v1/account/status");
  } catch (e) {
    return { ...UNREACHABLE, failure: toApiError(e, undefined, true) };
  }
  const a = isObject(json) ? json : {};
  const deviceStatus = a.device_status === "approved" || a.device_status === "pending" ? a.device_status : "signed_out";
  return {
    reachable: true,
    deviceStatus,
    role: deviceStatus === "signed_out" ? "none" : a.role === "home" ? "home" : "member",
    deviceName: nonEmptyText(a.device_name),
    joinCheck: deviceStatus === "pending" ? nonEmptyText(a.join_check) : null,
    canInit: a.can_init === true,
    mode: nonEmptyText(a.mode),
  };
}

// ---- the gate ----------------------------------------------------------------------------------

export type GateState = "checking" | "login" | "app";

/** True once the welcome was finished or skipped; storage that cannot be read counts as finished. */
export function welcomeFinished(): boolean {
  try {
    return window.localStorage.getItem("zvstream.onboarded") === "1";
  } catch {
    return true;
  }
}

function needsSignIn(status: AccountStatus): boolean {
  return status.reachable ? status.role === "none" : !welcomeFinished();
}

function createGate() {
  const state = createStore<GateState>("checking");
  const set = state.set;
  let started = false;
  return {
    get: state.get,
    subscribe: state.subscribe,
    async start() {
      if (started) return;
      started = true;
      set(needsSignIn(await readAccountStatus()) ? "login" : "app");
    },
    skip: () => set("app"),
    set,
    async recheck() {
      if (state.get() !== "login") return;
      const status = await readAccountStatus();
      if (state.get() === "login" && status.reachable && !needsSignIn(status)) set("app");
    },
    /** @internal For tests. */
    reset() {
      state.reset();
      started = false;
    },
  };
}

export const signInGate = createGate();

// ---- normalisers -------------------------------------------------------------------------------

const REFUSED = /["'\\<>(),;:[\]`]/;

/** The address to send, trimmed and lower-cased; null when it is refused. */
export function normaliseEmail(text: string): string | null {
  const email = text.trim().toLowerCase();
  const at = email.indexOf("@");
  if (at <= 0 || email.indexOf("@", at + 1) !== -1) return null;
  const local = email.slice(0, at);
  const domain = email.slice(at + 1);
  if (local.length > 64 || local.startsWith("-")) return null;
  if (
    domain.length < 3 ||
    domain.length > 255 ||
    !domain.includes(".") ||
    domain.startsWith(".") ||
    domain.endsWith(".")
  )
    return null;
  for (const ch of email) {
    const code = ch.charCodeAt(0);
    if (ch.length !== 1 || code < 33 || code > 126) return null;
  }
  return REFUSED.test(email) ? null : email;
}

/** The six digits of a typed or pasted code; null when it is not one. */
export function normaliseCode(text: string): string | null {
  if (text.length > 64) return null;
  const code = text.replace(/[\s-]/g, "");
  return /^[0-9]{6}$/.test(code) ? code : null;
}

/** What the code field keeps of an input: digits only, at most six, from at most seven characters. */
export function codeFieldValue(previous: string, input: string): string {
  if (input.length > 7) return previous;
  if (/[^0-9\s-]/.test(input)) return previous;
  return input.replace(/[^0-9]/g, "").slice(0, 6);
}

export type Problem = keyof typeof PROBLEMS;

export function problemText(problem: string | null): string | null {
  if (problem === null) return null;
  return (PROBLEMS as Record<string, string>)[problem] ?? PROBLEMS.failed;
}

const FAILED_KINDS: Problem[] = [
  "unreachable",
  "not_set_up",
  "busy",
  "too_many_codes",
  "expired",
  "removed",
  "untrusted",
  "stopped",
  "failed",
];

export type SignInMessage =
  | { event: "code_needed" | "signed_in" | "waiting_for_approval" | "approved" | "expired" }
  | { event: "code_rejected"; tries_left: number }
  | { event: "failed"; kind: string };

/** A channel message in its checked form; anything else gives null and is ignored. */
export function normaliseMessage(value: unknown): SignInMessage | null {
  if (!isObject(value)) return null;
  const m = value;
  switch (m.event) {
    case "code_needed":
    case "signed_in":
    case "waiting_for_approval":
    case "approved":
    case "expired":
      return { event: m.event };
    case "code_rejected": {
      const n = m.tries_left;
      return { event: "code_rejected", tries_left: typeof n === "number" && n >= 0 ? Math.min(10, Math.floor(n)) : 0 };
    }
    case "failed":
      return { event: "failed", kind: typeof m.kind === "string" && /^[a-z_]{1,32}$/.test(m.kind) ? m.kind : "failed" };
    default:
      return null;
  }
}

export function commandProblem(error: unknown): Problem {
  const code = toApiError(error).code;
  if (code === "bad_email") return "bad_email";
  if (code === "not_found") return "no_zv";
  if (code === "bad_code") return "wrong_code";
  return "failed";
}

// ---- the sign-in commands ----------------------------------------------------------------------

/**
 * Asks the native side to sign `email` in. It reports on the returned channel, whose messages reach
 * `onMessage` until the channel is closed; `started` rejects when the request itself fails.
 */
export function startSignIn(
  email: string,
  onMessage: (raw: unknown) => void,
): { channel: Channel; started: Promise<unknown> } {
  const channel = new Channel(onMessage);
  return { channel, started: command("login_start", { email, onEvent: channel }) };
}

export function sendSignInCode(code: string): Promise<unknown> {
  return command("login_code", { code });
}

/** Stops the sign-in in progress, if any. */
export function cancelSignIn(): void {
  quietly(command("login_cancel"));
}

// ---- the screen's state ------------------------------------------------------------------------

export type Screen = "email" | "sending" | "code" | "checking" | "signing" | "done";

export interface SignInState {
  screen: Screen;
  email: string;
  problem: Problem | null;
  triesLeft: number | null;
  resent: boolean;
}

export const INITIAL: SignInState = { screen: "email", email: "", problem: null, triesLeft: null, resent: false };

export type SignInAction =
  | { type: "submit_email"; text: string }
  | { type: "resend" }
  | { type: "submit_code" }
  | { type: "change_email" }
  | { type: "failed"; problem: Problem }
  | { type: "message"; message: SignInMessage };

export function signInReducer(state: SignInState, action: SignInAction): SignInState {
  const restart = (over: Partial<SignInState>): SignInState => ({ ...INITIAL, email: state.email, ...over });
  switch (action.type) {
    case "submit_email": {
      const email = normaliseEmail(action.text);
      return email === null ? restart({ problem: "bad_email" }) : { ...INITIAL, screen: "sending", email };
    }
    case "resend":
      return restart({ screen: "sending", resent: true });
    case "submit_code":
      return state.screen === "code" ? { ...state, screen: "checking", problem: null } : state;
    case "change_email":
      return restart({});
    case "failed":
      return restart({ problem: action.problem });
    case "message": {
      if (state.screen === "email" || state.screen === "done") return state;
      const m = action.message;
      switch (m.event) {
        case "code_needed":
          return { ...state, screen: "code", problem: null, triesLeft: null };
        case "code_rejected":
          return { ...state, screen: "code", problem: "wrong_code", triesLeft: m.tries_left };
        case "signed_in":
        case "approved":
          return { ...state, screen: "done", problem: null };
        case "waiting_for_approval":
          return { ...state, screen: "signing", problem: null };
        case "expired":
          return restart({ problem: "expired" });
        case "failed":
          return restart({ problem: FAILED_KINDS.includes(m.kind as Problem) ? (m.kind as Problem) : "failed" });
      }
    }
  }
  return state;
}
