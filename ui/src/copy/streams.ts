// What the streaming screens say: the outcome of a pairing action, how a stream ended, and the names
// of the stream host and viewer as the user sees them.
import { copy } from "./os";

/** The names of the open-source stream host and viewer never reach the user. */
export function rewriteProductNames(text: string): string {
  return text.replace(/Sunshine/g, "DU Zozidi host").replace(/Moonlight/g, "RI Vidovo");
}

export type PairingAction = "pair" | "unpair" | "remove";

const ACTION_WORD: Record<PairingAction, string> = { pair: "Pairing", unpair: "Unpairing", remove: "Removing it" };

const PAIRING_TEXTS: Record<string, (name: string) => string> = {
  approval_denied: (name) => `${name} said no. Nothing changed.`,
  approval_timeout: (name) => `Nobody approved on ${name} in time. Try again when someone is at that computer.`,
  wrong_pin: () => "The pairing code did not match. Try again.",
  busy: (name) => `${name} is pairing another device right now. Give it a minute and try again.`,
  unreachable: (name) => `Could not reach the stream service on ${name}. Make sure it is running there.`,
  locked: (name) => `${name} is locked. Unlock it there first.`,
  forbidden: (name) => `${name} does not let ${copy().thisMachine} do that.`,
  unavailable: (name) => `The stream service on ${name} is not ready yet.`,
  not_installed: () => "The stream viewer is not part of this build yet.",
  conflict: (name) => `${name} lists that device under a different name now. Refresh the list and try again.`,
  not_found: () => "That device was already removed.",
  cancelled: () => "Cancelled.",
};

/** The sentence for the end of a pairing action, by its code and the detail that came with it. */
export function pairingMessage(
  code: string | null | undefined,
  detail: string | null | undefined,
  name: string,
  action: PairingAction = "pair",
): string {
  const known = code ? PAIRING_TEXTS[code] : undefined;
  if (known) return known(name);
  if (code === "no_address") return detail || "ZV has not found this computer on your home network yet.";
  return detail
    ? `${ACTION_WORD[action]} did not finish: ${rewriteProductNames(detail)}`
    : `${ACTION_WORD[action]} did not finish.`;
}

/** How the last stream to a computer ended, for the box the controls show after it. */
export function streamEndText(reason: string, message?: string): string {
  const detail = message ? ` (${message})` : "";
  if (message && /different display/i.test(message))
    return "Another viewer is already showing a different screen of this computer. Switch to that screen from there, or close that viewer first.";
  switch (reason) {
    case "not_paired":
      return copy().notPaired;
    case "connect_failed":
      return `Could not reach the stream host.${detail}`;
    case "connection_lost":
      return `The connection to the stream host was lost.${detail}`;
    case "host_ended":
      return "The stream host ended the session.";
    case "window_closed":
      return "The stream window was closed.";
    default:
      return `The stream ended (${reason}).${detail}`;
  }
}

export const VIEWER_MISSING = "The stream viewer is not part of this build yet.";

export const LAUNCH_STEPS = {
  checkingHost: "Checking the stream host",
  checkingPairing: "Checking pairing",
  pairing: (name: string) => `Pairing with ${name}`,
  waiting: (name: string) => `Waiting for approval on ${name}`,
  opening: "Opening the stream",
};
