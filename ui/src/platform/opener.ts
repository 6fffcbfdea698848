import { command } from "../ipc/commands";

/** Opens an address in the user's browser; the native side admits https addresses only. */
export async function openUrl(url: string | URL): Promise<void> {
  await command("plugin:opener|open_url", { url: String(url) });
}

/** Opens an address in the user's browser; when the shell cannot, in a new window of the web view that
 *  gets no handle back to this page. */
export async function openExternal(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}
