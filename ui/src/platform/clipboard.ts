// Writing to the system clipboard through the web view. A caller says "copied" only once the
// returned promise resolved: the write can be refused (no permission, no focus) or missing.

export async function copyText(text: string): Promise<void> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== "function") throw new Error("Clipboard is not available");
  await clipboard.writeText(text);
}
