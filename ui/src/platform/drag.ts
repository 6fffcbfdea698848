// Window drag regions: the page draws its own top area, so marked elements move the window.
import { command } from "../ipc/commands";

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

// Pressing one of these inside a drag region uses the control instead of moving the window.
const INTERACTIVE = [
  "a[href]",
  "button",
  "input",
  "select",
  "textarea",
  "label",
  "summary",
  "[role=button]",
  "[role=link]",
  "[role=switch]",
  "[role=tab]",
  "[role=menuitem]",
  '[contenteditable]:not([contenteditable="false"])',
].join(",");

/** Starts moving the window with the pointer; meant for a primary-button press. */
export async function startDragging(): Promise<void> {
  await command("plugin:window|start_dragging");
}

/** True when a primary press on `target` should move the window. */
export function startsWindowDrag(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null && target.closest(INTERACTIVE) === null;
}

/** Makes every element marked `data-drag-region` move the window; answers the undo. */
export function installDragRegions(root: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !startsWindowDrag(e.target)) return;
    // Keeps the press from selecting text or moving focus while the window moves.
    e.preventDefault();
    startDragging().catch(() => {});
  };
  root.addEventListener("mousedown", onMouseDown);
  return () => root.removeEventListener("mousedown", onMouseDown);
}
