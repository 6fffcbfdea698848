// What the computers' pages say about how a computer is connected, and why the list of computers
// could not be read.
import { copy } from "./os";

/** By connection kind; a kind without an entry reads as "unknown". */
export const CONNECTION_TEXTS: Record<string, string> = {
  local: "This is the computer you are using.",
  direct: "Connected directly. Streaming and files run at full speed.",
  "peer-relay": "Connected through one of your own computers. Traffic never touches our servers.",
  relay: "Connected through the ZV relay. Streaming and Files need a direct connection; everything else works.",
  unknown: "Online. The connection settles after the first request.",
};

/** By problem kind; `join` offers joining the home. */
export const LIST_PROBLEMS: Record<string, { title: string; text: () => string; join?: boolean }> = {
  direct_off: {
    title: "This computer is not in your home yet",
    text: () =>
      "Join your home and every computer on your ZV account appears here. Streaming goes over your home network.",
    join: true,
  },
  direct_down: {
    title: "ZV is not running on this computer",
    text: () => "Open ZV on this computer, then your computers appear here by themselves.",
  },
  tailscale_missing: { title: "ZV cannot see your network yet", text: () => copy().netMissing },
  tailscale_stopped: {
    title: "Your private network is off",
    text: () => "Switch the private network back on and your computers appear again.",
  },
};

/**
 * The text of "direct_down" when a failure of this computer's own stands behind it (its title is
 * that failure's): ZV on this computer may well be running, so nothing asks to open it.
 */
export const LIST_PROBLEM_HERE_TEXT = "Your computers appear here by themselves once this computer can ask ZV again.";

export const UNKNOWN_LIST_PROBLEM = {
  title: "Could not find your computers",
  text: () => "ZV could not look up your computers just now.",
};
