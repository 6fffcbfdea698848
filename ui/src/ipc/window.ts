// The window module, loaded on demand: the native theme and dragging.
import { invoke } from "./core";

export { installDragRegions, startDragging } from "./drag";

export type WindowTheme = "light" | "dark";

/** Sets the window's native theme; null lets it follow the system. */
export async function setTheme(theme: WindowTheme | null): Promise<void> {
  await invoke("plugin:window|set_theme", { value: theme });
}
