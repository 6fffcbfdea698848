// What a files pane does with the pointer and the keyboard: opening folders, selecting entries,
// and dragging a file from one pane to the other, on top of its folder listing.
import { useRef, useState } from "react";
import type { DragEvent, KeyboardEvent } from "react";
import { isObject } from "../../base/coerce";
import type { FileEntry } from "../../model/files";
import { useListing } from "../../model/hooks/listing";
import { joinPath } from "../../model/paths";

export const DRAG_TYPE = "application/x-zv-file";

/** What a pane puts on a drag: where the file is ("local" or the device id) and its name. */
export interface DraggedFile {
  loc: string;
  name: string;
}

// Only a drag that began in one of these panes may become a copy: a drop carrying our type that
// matches no drag started here came from somewhere else (another page or program) and is ignored.
let dragStartedHere: DraggedFile | null = null;

function droppedFile(data: string): DraggedFile | null {
  const started = dragStartedHere;
  if (!started || data === "") return null;
  let record: unknown;
  try {
    record = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isObject(record)) return null;
  const { loc, name } = record;
  return loc === started.loc && name === started.name ? started : null;
}

const carriesFile = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes(DRAG_TYPE);

export interface FilePaneState {
  loc: string;
  path: string;
  setPath: (path: string) => void;
  setSelected: (name: string | null) => void;
  rev: number;
  onDropFile: (file: DraggedFile) => void;
}

export function useFilePane({ loc, path, setPath, setSelected, rev, onDropFile }: FilePaneState) {
  const { listing, error, forget } = useListing(loc, path, rev, setPath);
  const [over, setOver] = useState(false);
  const depth = useRef(0);
  const listbox = useRef<HTMLDivElement>(null);

  const open = (entry: FileEntry) => {
    if (entry.kind !== "dir") return;
    // The row that had focus goes with the old listing; the list keeps it for the keyboard.
    listbox.current?.focus();
    setSelected(null);
    forget();
    setPath(joinPath(path, entry.name));
  };

  const onKeyDown = (e: KeyboardEvent, entry: FileEntry) => {
    if (e.key === "Enter") {
      e.preventDefault();
      open(entry);
    } else if (e.key === " ") {
      e.preventDefault();
      setSelected(entry.name);
    }
  };

  const dragStart = (e: DragEvent, entry: FileEntry) => {
    setSelected(entry.name);
    dragStartedHere = { loc, name: entry.name };
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(dragStartedHere));
    e.dataTransfer.effectAllowed = "copy";
  };

  const dragEnd = () => {
    dragStartedHere = null;
  };

  const dropHandlers = {
    onDragEnter: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      e.preventDefault();
      depth.current += 1;
      setOver(true);
    },
    onDragOver: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
    },
    onDragLeave: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setOver(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      depth.current = 0;
      setOver(false);
      const file = droppedFile(e.dataTransfer?.getData(DRAG_TYPE) ?? "");
      if (!file || file.loc === loc) return;
      onDropFile(file);
    },
  };

  return { listing, error, over, listbox, dropHandlers, open, onKeyDown, dragStart, dragEnd };
}
