import { command } from "../ipc/commands";

/** Opens an address in the user's browser; the native side admits https addresses only. */
export async function openUrl(url: string | URL): Promise<void> {
  await command("plugin:opener|open_url", { url: String(url) });
}
