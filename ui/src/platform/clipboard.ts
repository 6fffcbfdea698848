// Writing to the system clipboard through the web view. The web view may have no clipboard
// interface at all (an insecure page, an old engine), or refuse the write; both reach the caller.

export async function copyText(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") throw new Error("Clipboard is not available");
  await clipboard.writeText(text);
}

/** The system clipboard's text. Reading may be refused (no interface, no permission); that reaches the caller. */
export async function readText(): Promise<string> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.readText !== "function") throw new Error("Clipboard is not available");
  return clipboard.readText();
}
