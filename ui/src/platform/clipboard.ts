// The system clipboard through the web view. The web view may have no clipboard interface at all
// (an insecure page, an old engine), or refuse the read or write; both reach the caller.
import { base64ToBytes } from "../base/bytes";

function systemClipboard(): Clipboard {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (!clipboard) throw new Error("Clipboard is not available");
  return clipboard;
}

export async function copyText(text: string): Promise<void> {
  const clipboard = systemClipboard();
  if (typeof clipboard.writeText !== "function") throw new Error("Clipboard is not available");
  await clipboard.writeText(text);
}

/** This computer's clipboard as text; a refusal by the web view rejects with its DOMException. */
export async function readClipboardText(): Promise<string> {
  const clipboard = systemClipboard();
  if (typeof clipboard.readText !== "function") throw new Error("Clipboard is not available");
  return clipboard.readText();
}

/**
 * Writes one picture item. The bytes are decoded here rather than fetched from a data: address,
 * which the page's content security policy does not let a fetch reach.
 */
export async function copyPictureToClipboard(b64: string, type: string): Promise<void> {
  const clipboard = systemClipboard();
  if (typeof clipboard.write !== "function" || typeof ClipboardItem === "undefined")
    throw new Error("Clipboard is not available");
  // WebKit takes an item of a type it does not support and puts nothing on the clipboard, without
  // failing: ask first, so that such a copy is not reported as done.
  if (typeof ClipboardItem.supports === "function" && !ClipboardItem.supports(type))
    throw new Error(`The clipboard does not take ${type} pictures`);
  const blob = new Blob([base64ToBytes(b64)], { type });
  await clipboard.write([new ClipboardItem({ [type]: blob })]);
}

export function copyPngToClipboard(b64: string): Promise<void> {
  return copyPictureToClipboard(b64, "image/png");
}
