// The home network as the "Your home" dialog sees it: the computers asking to join, the one-time
// join code the owner computer makes, the owner's decisions, and joining this computer with a code.
// Everything goes to this computer's daemon; every answer is checked here before a screen sees it.
import { command } from "../ipc/commands";
import { asArray, displayText, isObject, nonEmptyText } from "../base/coerce";
import { accountCall } from "./signin";
import { ApiError, toApiError } from "./errors";

// ---- join requests -----------------------------------------------------------------------------

export interface JoinRequest {
  id: string;
  name: string;
  os: string;
  fingerprint: string;
  lanIp: string | null;
  matchesInvite: boolean;
}

const REQUEST_ID = /^[A-Za-z0-9_-]{1,64}$/;
const DOTTED_PART = /^(0|[1-9][0-9]{0,2})$/;

/** Four decimal parts of 0 to 255 without leading zeros. */
export function isDottedIPv4(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const parts = value.split(".");
  return parts.length === 4 && parts.every((p) => DOTTED_PART.test(p) && Number(p) <= 255);
}

function joinRequest(value: unknown): JoinRequest | null {
  if (!isObject(value) || typeof value.id !== "string" || !REQUEST_ID.test(value.id)) return null;
  return {
    id: value.id,
    // The name and the rest come from the asking computer: they are cleaned before anyone sees them.
    name: displayText(value.name, 64) || "A computer",
    os: displayText(value.os, 32),
    fingerprint: displayText(value.fingerprint, 32),
    lanIp: isDottedIPv4(value.lan_ip) ? value.lan_ip : null,
    matchesInvite: value.matches_invite === true,
  };
}

/** The `pending` list of GET /v1/account/pending; anything else is an empty list. */
export function parseJoinRequests(answer: unknown): JoinRequest[] {
  const list = isObject(answer) ? asArray(answer.pending) : [];
  return list.map(joinRequest).filter((r): r is JoinRequest => r !== null);
}

export function joinRequestLine(r: JoinRequest): string {
  return `${r.name}${r.os ? ` (${r.os})` : ""} asked to join${r.lanIp ? ` from ${r.lanIp} on your home network` : ""}`;
}

// ---- codes -------------------------------------------------------------------------------------

const JOIN_CODE = /^zvj3\.[A-Za-z0-9_=-]{16,}$/;

/** The join code of a typed or pasted text (trimmed); null when it is not one. */
export function joinCode(text: string): string | null {
  const code = text.trim();
  return code.length <= 2048 && JOIN_CODE.test(code) ? code : null;
}

/** The 4-character check as typed, case kept, without white space and hyphens; null when it is not one. */
export function approvalCheck(text: string): string | null {
  const check = text.replace(/[\s-]/g, "");
  return /^[A-Za-z0-9]{4}$/.test(check) ? check : null;
}

// ---- what the dialog says when something fails -------------------------------------------------

export const BAD_CODE_TEXT =
  "That is not a home-network join code. It starts with zvj3. and comes from Add computer on your owner computer.";
export const CHECK_NEEDED_TEXT = "Type the 4 characters shown on the other computer.";
export const NO_JOIN_CODE_TEXT = "ZV did not return a home-network join code.";

/**
 * The sentence for a failure. `message` null means none was given; for a bad code, a time-out or an
 * unreachable daemon a given empty message stays empty.
 */
export function homeErrorText(code: string | null, message: string | null): string {
  switch (code) {
    case "bad_code":
      return message ?? BAD_CODE_TEXT;
    case "forbidden":
      return message || "Not allowed. If you typed the 4-character check wrong several times, make a new code.";
    case "cancelled":
      return "Cancelled.";
    case "timeout":
      return message ?? "This took too long. Make sure both computers are on the same network and try again.";
    case "unreachable":
      return message ?? "ZV is not running on this computer. Open it and try again.";
    default: {
      const plain = [...(message ?? "").replace(/\s+/g, " ").trim()].slice(0, 300).join("");
      return plain || "That did not work. Try again.";
    }
  }
}

/** The sentence for anything thrown by the calls below. */
export function homeFailureText(error: unknown): string {
  const e = toApiError(error);
  return homeErrorText(e.code, e.message);
}

// ---- the owner's side --------------------------------------------------------------------------

export async function listJoinRequests(): Promise<JoinRequest[]> {
  return parseJoinRequests(await accountCall("GET", "/v1/account/pending"));
}

/** Makes a one-time join code; an answer without a valid one is a failure. */
export async function makeInvite(name?: string): Promise<string> {
  const answer = await accountCall("POST", "/v1/account/invite", name === undefined ? {} : { name });
  const code = isObject(answer) && typeof answer.join_code === "string" ? joinCode(answer.join_code) : null;
  if (code === null) throw new ApiError(0, "bad_response", NO_JOIN_CODE_TEXT);
  return code;
}

export async function approveJoinRequest(id: string, typed: string): Promise<void> {
  const check = approvalCheck(typed);
  if (check === null) throw new ApiError(0, "bad_request", CHECK_NEEDED_TEXT);
  await accountCall("POST", `/v1/account/pending/${encodeURIComponent(id)}/approve`, { confirm: check });
}

export async function denyJoinRequest(id: string): Promise<void> {
  await accountCall("POST", `/v1/account/pending/${encodeURIComponent(id)}/deny`);
}

// ---- joining -----------------------------------------------------------------------------------

export type JoinOutcome = { ok: true; check: string | null; name: string | null } | { ok: false; message: string };

/** Joins this computer to a home with a code the owner computer made; never rejects. */
export async function joinHome(text: string, name?: string): Promise<JoinOutcome> {
  const code = joinCode(text);
  if (code === null) return { ok: false, message: homeErrorText("bad_code", null) };
  let answer: unknown;
  try {
    answer = await command("account_join", { code, name: name ?? null });
  } catch (e) {
    return { ok: false, message: homeFailureText(e) };
  }
  const a = isObject(answer) ? answer : {};
  if (a.ok === true) {
    const check = typeof a.check === "string" && /^[A-Za-z0-9]{4}$/.test(a.check) ? a.check : null;
    return { ok: true, check, name: displayText(a.name, 64) || null };
  }
  return { ok: false, message: homeErrorText(nonEmptyText(a.error), typeof a.message === "string" ? a.message : null) };
}
