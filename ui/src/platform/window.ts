// The window module, loaded on demand: the native theme and dragging.
import { command, type WindowTheme } from "../ipc/commands";

export { installDragRegions, startDragging } from "./drag";

export type { WindowTheme };

/** Sets the window's native theme; null lets it follow the system. */
export async function setTheme(theme: WindowTheme | null): Promise<void> {
  await command("plugin:window|set_theme", { value: theme });
}
