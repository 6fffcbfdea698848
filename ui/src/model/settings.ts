// What the Settings page reads and changes: this computer's approver key and where it is
// registered, its label and the command that registers it elsewhere, open at login, the streaming
// setup and the facts about this build. Every native read fails alone into the value its row
// shows for "not known".
import { command } from "../ipc/commands";
import { asArray, asNumber, isObject, nonEmptyText, stringOrEmpty } from "../base/coerce";
import { createStore } from "../base/store";
import { loadPref, savePref } from "../platform/storage";
import type { OsKey } from "../platform/os";
import { thisMachineLabel } from "../copy/os";
import { getVersion } from "../platform/version";
import { ApiError, toApiError, withApiError } from "./errors";
import type { Device } from "./devices";
import { facade } from "./store";

// ---- the approver key --------------------------------------------------------------------------

export interface ApproverIdentity {
  pubkey: string;
  fingerprint: string;
}

const PUBKEY = /^[A-Za-z0-9+/]{43}=$/;
const FINGERPRINT = /^[0-9a-f]{16}$/;

/** The identity in a native answer; anything that is not a whole key is refused, never shown. */
export function approverIdentity(answer: unknown): ApproverIdentity {
  const pubkey = isObject(answer) ? answer.pubkey : undefined;
  const fingerprint = isObject(answer) ? answer.fingerprint : undefined;
  if (
    typeof pubkey !== "string" ||
    !PUBKEY.test(pubkey) ||
    typeof fingerprint !== "string" ||
    !FINGERPRINT.test(fingerprint)
  )
    throw new ApiError(0, "bad_response", "RI Vidovo got an approver key it cannot read.");
  return { pubkey, fingerprint };
}

export async function readApproverIdentity(): Promise<ApproverIdentity> {
  return approverIdentity(await withApiError(command("approver_info")));
}

// Registering adds the key that is current when it starts, so a replacement must not run beside
// it. One mark for the page, not for one mounted panel: leaving Settings and coming back while a
// task runs must not let the other start.
export type ApproverTask = "register" | "replace";

export interface ApproverWork {
  task: ApproverTask | null;
  /** The key the last replacement made; a panel mounted later takes it over. */
  replaced: ApproverIdentity | null;
}

const IDLE: ApproverWork = { task: null, replaced: null };
const work = createStore<ApproverWork>(IDLE);

export const approverWork = {
  get: work.get,
  subscribe: work.subscribe,
  /** @internal For tests. */
  reset: work.reset,
};

/** Runs `run` under the mark; undefined, without running it, while another task holds the mark. */
async function exclusive<T>(task: ApproverTask, run: () => Promise<T>): Promise<T | undefined> {
  if (work.get().task !== null) return undefined;
  work.set({ ...work.get(), task });
  try {
    return await run();
  } finally {
    work.set({ ...work.get(), task: null });
  }
}

/** Makes a new key after the owner confirms it on the native side; undefined while a registration runs. */
export function replaceApproverKey(): Promise<ApproverIdentity | undefined> {
  return exclusive("replace", async () => {
    const next = approverIdentity(await withApiError(command("approver_reset")));
    work.set({ ...work.get(), replaced: next });
    return next;
  });
}

// ---- the key's label and the command that registers it ----------------------------------------

export const LABEL_PREF = "approverLabel";
export const LABEL_MAX = 64;
const LABEL_HEAD = "RI Vidovo (";
const LABEL_TAIL = ")";

/** Cuts text to at most `max` UTF-16 units without splitting a character. */
function cutText(text: string, max: number): string {
  let out = "";
  for (const ch of text) {
    if (out.length + ch.length > max) break;
    out += ch;
  }
  return out;
}

/**
 * "RI Vidovo (<host>)", the host without a trailing ".local" and cut so the whole label stays
 * within the label's limit; without a host name, this computer's wording stands in.
 */
export function defaultLabel(host: string | null | undefined): string {
  let name = stringOrEmpty(host)
    .trim()
    .replace(/\.local$/i, "");
  if (name === "") name = thisMachineLabel();
  return LABEL_HEAD + cutText(name, LABEL_MAX - LABEL_HEAD.length - LABEL_TAIL.length) + LABEL_TAIL;
}

/** The stored label, cut to the label's limit (storage can be edited by hand); null when none is stored or it is empty. */
export function storedLabel(): string | null {
  const stored = nonEmptyText(loadPref(LABEL_PREF));
  return stored === null ? null : cutText(stored, LABEL_MAX);
}

export function storeLabel(label: string): void {
  savePref(LABEL_PREF, label);
}

/** The label the field starts with: the stored one, else the default for this computer's name. */
export async function initialLabel(): Promise<string> {
  const stored = storedLabel();
  if (stored !== null) return stored;
  const host = await facade.localName().catch(() => "");
  return defaultLabel(host);
}

export const FALLBACK_LABEL = "ZV app";

/** Text for the inside of a POSIX shell's double quotes: the four characters special there are escaped. */
export function doubleQuoted(text: string): string {
  return text.replace(/["\\$`]/g, (ch) => `\\${ch}`);
}

/** The line a person runs on each other computer to add this key there. */
export function registrationCommand(pubkey: string, label: string): string {
  const shown = label.trim() === "" ? FALLBACK_LABEL : label.trim();
  return `zv approver add ${pubkey} --label "${doubleQuoted(shown)}"`;
}

/** The lead text cut at its double asterisks; odd pieces are the bold ones. */
export function boldPieces(text: string): { text: string; bold: boolean }[] {
  return text
    .split("**")
    .map((piece, i) => ({ text: piece, bold: i % 2 === 1 }))
    .filter((p) => p.text !== "");
}

// ---- where the key is registered ---------------------------------------------------------------

export type RegistrationState = "checking" | "registered" | "missing" | "unknown";
export type Registrations = Record<string, RegistrationState>;

/** The other computers whose daemon answers: the ones whose list of keys can be read. */
export function registrationTargets(devices: readonly Device[] | undefined): Device[] {
  return (devices ?? []).filter((d) => d.online && d.daemon === "ok" && !d.isThisMachine);
}

export function holdsKey(approvers: unknown, fingerprint: string): boolean {
  return asArray(approvers).some((a) => isObject(a) && a.fingerprint === fingerprint);
}

/**
 * Runs registration checks one after another. Each run marks its computers as checking and asks
 * them all at once; the answers of a run that a later one replaced (another key, a newer device
 * list) are dropped, so an old answer never paints over a newer state.
 */
export function registrationChecker(update: (change: (prev: Registrations) => Registrations) => void) {
  let generation = 0;
  return {
    run(fingerprint: string, devices: readonly Device[] | undefined): Promise<void> {
      const mine = ++generation;
      const targets = registrationTargets(devices);
      update(() => Object.fromEntries(targets.map((d) => [d.id, "checking" as RegistrationState])));
      return Promise.all(
        targets.map(async (d) => {
          let state: RegistrationState;
          try {
            state = holdsKey(await facade.listApprovers(d.id), fingerprint) ? "registered" : "missing";
          } catch {
            state = "unknown";
          }
          if (mine === generation) update((prev) => ({ ...prev, [d.id]: state }));
        }),
      ).then(() => undefined);
    },
    /** Drops the answers of every run so far. */
    stop(): void {
      generation++;
    },
  };
}

// ---- registering here --------------------------------------------------------------------------

export interface RegisterOutcome {
  ok: boolean;
  output: string;
}

/**
 * Adds the key to this computer's own list through the zv tool; a refused call is a failed outcome.
 * Undefined, without a call, while a replacement runs.
 */
export function registerHere(pubkey: string, label: string): Promise<RegisterOutcome | undefined> {
  return exclusive("register", () => addApprover(pubkey, label));
}

async function addApprover(pubkey: string, label: string): Promise<RegisterOutcome> {
  try {
    const answer = await command("zv_approver_add", { pubkey, label: label.trim() });
    const a = isObject(answer) ? answer : {};
    const ok = a.ok === true;
    const output = stringOrEmpty(a.output).trim();
    if (output !== "") return { ok, output };
    return {
      ok,
      output: ok ? "Registered." : `zv exited with ${typeof a.code === "number" ? a.code : "an unknown status"}`,
    };
  } catch (e) {
    return { ok: false, output: toApiError(e).message };
  }
}

/** Whether the zv tool is there; a failed read counts as not found. */
export async function zvFound(): Promise<boolean> {
  try {
    const status = await command("zv_status");
    return isObject(status) && status.found === true;
  } catch {
    return false;
  }
}

// ---- open at login ------------------------------------------------------------------------------

/** Whether RI Vidovo opens at login; a failed read counts as off. */
export async function loginItemOn(): Promise<boolean> {
  try {
    return (await command("login_item_status")) === true;
  } catch {
    return false;
  }
}

export async function setLoginItem(on: boolean): Promise<void> {
  await withApiError(command("login_item_set_enabled", { on }));
}

// ---- macOS permissions (the microphone's are in stream-actions) -----------------------------------

const LOCAL_NETWORK_PREF = "localNetworkAsked";

export function localNetworkAsked(): boolean {
  return loadPref(LOCAL_NETWORK_PREF) === "1";
}

/** The flag is stored before the request: macOS may have put its question up even when the call then fails. */
export async function requestLocalNetwork(): Promise<void> {
  savePref(LOCAL_NETWORK_PREF, "1");
  await withApiError(command("local_network_request"));
}

// ---- streaming setup -----------------------------------------------------------------------------

export type SetupState = "not_opted_in" | "needs_zv" | "stopped" | "unsupported" | "not_enabled" | "enabled" | "other";
const SETUP_STATES: readonly string[] = [
  "not_opted_in",
  "needs_zv",
  "stopped",
  "unsupported",
  "not_enabled",
  "enabled",
  "other",
];

export interface PortHolder {
  process: string;
  port: number;
}

export interface SetupStatus {
  state: SetupState;
  address: string | null;
  holders: PortHolder[];
  message: string | null;
}

/** A status answer as the row reads it; a state this page does not know reads as unsupported. */
export function setupStatus(answer: unknown): SetupStatus {
  const a = isObject(answer) ? answer : {};
  const state = typeof a.state === "string" && SETUP_STATES.includes(a.state) ? (a.state as SetupState) : "unsupported";
  const holders = asArray(a.holders)
    .filter(isObject)
    .map((h) => ({ process: stringOrEmpty(h.process) || "a program", port: asNumber(h.port) }));
  return { state, address: nonEmptyText(a.address), holders, message: nonEmptyText(a.message) };
}

/** The status now; a failed read is "unsupported" with the failure's message. */
export async function readSetupStatus(): Promise<SetupStatus> {
  try {
    return setupStatus(await facade.streamSetupStatus());
  } catch (e) {
    return { state: "unsupported", address: null, holders: [], message: toApiError(e).message };
  }
}

export interface EnableOutcome {
  status: SetupStatus | null;
  ok: boolean;
  note: string | null;
  /** Why it did not work; null when it worked or the owner declined. */
  failure: string | null;
}

export async function enableStreaming(): Promise<EnableOutcome> {
  try {
    const answer = await facade.streamSetupEnable();
    const a = isObject(answer) ? answer : {};
    const status = isObject(a.status) ? setupStatus(a.status) : null;
    if (a.ok === true) return { status, ok: true, note: nonEmptyText(a.note), failure: null };
    return { status, ok: false, note: null, failure: nonEmptyText(a.message) ?? "Streaming could not be turned on." };
  } catch (e) {
    const error = toApiError(e);
    return { status: null, ok: false, note: null, failure: error.code === "cancelled" ? null : error.message };
  }
}

export type ChipTone = "plain" | "ok" | "danger" | "warn";

export interface StreamingRow {
  description: string;
  chip: { text: string; tone: ChipTone; spinner?: boolean };
  action: { label: string; kind: "check" | "enable" } | null;
  /** A line shown after the description in a fixed-width face. */
  note: string | null;
}

export function holderList(holders: readonly PortHolder[]): string {
  return holders.map((h) => `${h.process} (port ${h.port})`).join(", ");
}

const CHECK_AGAIN = { label: "Check again", kind: "check" } as const;
const ENABLE = { label: "Enable streaming", kind: "enable" } as const;

/** The streaming row for what is known now; null where the row is not shown at all. */
export function streamingRow(
  status: SetupStatus | null,
  os: OsKey,
  working: boolean,
  failure: string | null,
  note: string | null,
): StreamingRow | null {
  const row = (
    description: string,
    text: string,
    tone: ChipTone = "plain",
    action: StreamingRow["action"] = null,
  ): StreamingRow => ({
    description,
    chip: { text, tone },
    action,
    note: null,
  });
  if (os === "macos") return null;
  if (working)
    return {
      ...row("Setting up streaming. This can take a minute.", "Working"),
      chip: { text: "Working", tone: "plain", spinner: true },
    };
  if (status === null) return row("Checking this computer.", "Checking");
  switch (status.state) {
    case "unsupported":
      return row(status.message ?? "Streaming cannot be turned on from this copy of RI Vidovo.", "Not available");
    case "needs_zv":
      return row("ZV is not running on this computer. Open ZV, then check again.", "Not enabled", "plain", CHECK_AGAIN);
    case "enabled": {
      const where = status.address ? ` (${status.address})` : "";
      return {
        ...row(`Your other computers can stream this one over your home network${where}.`, "Enabled", "ok"),
        note,
      };
    }
    case "other":
      return row("Streaming is already set up another way on this computer. RI Vidovo leaves it as it is.", "Set up");
    default:
      break;
  }
  const held = status.holders.length > 0;
  if (failure !== null)
    return row(failure, "Failed", "danger", held ? CHECK_AGAIN : { label: "Try again", kind: "enable" });
  if (held)
    return row(
      `Another program is using a port streaming needs: ${holderList(status.holders)}. Close it, then check again. ZV does not close other programs.`,
      "Not enabled",
      "plain",
      CHECK_AGAIN,
    );
  if (status.state === "stopped")
    return row(
      "Streaming is set up but not running on this computer. Enabling it again starts it.",
      "Not running",
      "plain",
      ENABLE,
    );
  return row(
    os === "windows"
      ? "Lets your other computers stream this one over your home network. ZV sets your network to Private, lets ZV through the Windows firewall on your home network only, and installs DU Zozidi Host. Windows will ask you to allow this once."
      : "Lets your other computers stream this one over your home network. ZV installs DU Zozidi Host for your account. If this computer has a firewall, you may be asked for your password once.",
    "Not enabled",
    "plain",
    ENABLE,
  );
}

// ---- about ---------------------------------------------------------------------------------------

export const FALLBACK_VERSION = "0.1.0";

export async function appVersion(): Promise<string> {
  try {
    return nonEmptyText(await getVersion()) ?? FALLBACK_VERSION;
  } catch {
    return FALLBACK_VERSION;
  }
}

export interface ViewerEnv {
  installed: boolean;
  path: string | null;
}

/** The stream viewer this build would use; a failed read counts as not installed. */
export async function viewerEnv(): Promise<ViewerEnv> {
  try {
    const env = await command("stream_env");
    const path = isObject(env) ? nonEmptyText(env.path) : null;
    return { installed: isObject(env) && env.installed === true && path !== null, path };
  } catch {
    return { installed: false, path: null };
  }
}
