// What the sign-in screen says when something stops it, by problem, and how many tries are left.

export const PROBLEMS = {
  bad_email: "That does not look like an email address.",
  wrong_code: "That code is not right. Check it and try again.",
  unreachable: "ZV cannot reach the sign-in service. Check your internet connection and try again.",
  not_set_up: "Signing in by email is not available yet.",
  busy: "Too many tries. Wait a few minutes and try again.",
  too_many_codes: "Too many wrong codes. Send a new code.",
  expired: "That code has run out. Send a new one.",
  removed: "This computer was removed from your account. Add it again from another computer.",
  untrusted: "ZV could not check the sign-in, so it did not accept it. Start again.",
  stopped: "Signing in stopped. Try again.",
  no_zv: "ZV is missing on this computer. Reinstall RI Vidovo.",
  failed: "Signing in did not work. Try again.",
} as const;

export function triesLeftText(n: number): string {
  return n === 1 ? "1 try left." : `${n} tries left.`;
}
