// One folder listing of a files pane: asked for again whenever the pane's place or revision
// changes, with only the newest request's answer shown.
import { useCallback, useEffect, useRef, useState } from "react";
import type { FileEntry } from "../files";
import { facade } from "../store";

export interface Listing {
  path: string;
  entries: FileEntry[];
}

/**
 * The listing of `path` at `loc` ("local" or a device id), asked again when `rev` moves on. An
 * answer that names another path (the other computer's home for "~", say) hands it to `setPath`.
 * `error` is what stopped the last listing, or null; a failed listing shows as an empty one.
 */
export function useListing(loc: string, path: string, rev: number, setPath: (path: string) => void) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<unknown>(null);
  const latest = useRef(0);
  // The path this pane took over from an answer: listing it must not hand over yet another path,
  // or two answers that name each other would list for ever.
  const adopted = useRef<string | null>(null);

  useEffect(() => {
    if (path === "") return;
    const ticket = ++latest.current;
    setError(null);
    facade.listFiles(loc, path).then(
      (answer) => {
        if (ticket !== latest.current) return;
        setListing({ path: answer.path, entries: answer.entries });
        if (answer.path && answer.path !== path && adopted.current !== path) {
          adopted.current = answer.path;
          setPath(answer.path);
        }
      },
      (e: unknown) => {
        if (ticket !== latest.current) return;
        setError(e);
        setListing({ path, entries: [] });
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a listing depends only on where and when, not on the parent's callback
  }, [loc, path, rev]);

  // A superseded answer must not arrive after the pane is gone either.
  useEffect(() => () => void ++latest.current, []);

  /** Forgets what is shown, for a folder about to be listed in its place: "Loading…" until it answers. */
  const forget = useCallback(() => {
    setListing(null);
    setError(null);
  }, []);

  return { listing, error, forget };
}
