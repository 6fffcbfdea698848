// What the window says for each kind of error: a title, and a message where the kind's own wording
// replaces the error's text.

/** The kinds of failure the window tells apart; every error reads as one of them. */
export type ErrorKind =
  | "permission_required"
  | "unavailable"
  | "dependency"
  | "locked"
  | "relay_only"
  | "forbidden"
  | "unreachable"
  | "local"
  | "error";

export const ERROR_VIEWS: Record<ErrorKind, { title: string; message?: string }> = {
  permission_required: { title: "That computer needs a permission" },
  dependency: { title: "A service that ZV needs on that computer is not reachable" },
  unavailable: {
    title: "Not available on this device yet",
    message: "The ZV daemon running on that computer does not support this yet. Update ZV there and it will light up.",
  },
  forbidden: { title: "Blocked by that computer's policy" },
  locked: {
    title: "That computer is locked",
    message: "That computer is locked and refuses new requests until it is unlocked.",
  },
  relay_only: {
    title: "Only a cloud relay path is available",
    message: "Bulk data never goes through our servers. Bring up a direct path or a peer relay and try again.",
  },
  unreachable: { title: "Cannot reach ZV on that computer" },
  local: { title: "Something went wrong on this computer" },
  error: { title: "Something went wrong" },
};

/**
 * Where on this computer a native failure arose: its own resources or programs (files, the
 * keyring, a program it starts), no file descriptor to spare, an answer longer, deeper or of more
 * values than this computer reads, a request it never sent (its time ran out while it waited behind
 * this computer's other open requests), ZV on this computer itself, or a question to the person
 * that it could not show.
 */
export type LocalCause = "here" | "descriptors" | "answer" | "unsent" | "zv_here" | "question";

/** The title of a failure of kind "local", by its cause: never words that blame the other computer. */
export const LOCAL_TITLES: Record<LocalCause, string> = {
  here: ERROR_VIEWS.local.title,
  descriptors: "Too many files are open on this computer",
  answer: "This computer did not read the answer",
  unsent: "This computer did not send the request",
  zv_here: "Cannot reach ZV on this computer",
  question: "This computer could not show its question",
};

/** A lower layer's own description of a failure, shown after the window's own words. */
export const systemSaid = (cause: string) => `The system said: ${cause}`;
