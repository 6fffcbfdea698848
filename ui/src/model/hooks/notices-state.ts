// Reading the open-source notices for the Settings page: the table of components once the section
// shows, and an entry's licence text once it opens. What arrives after the view went is dropped.
import { useEffect, useRef, useState } from "react";
import { loadNotices, toEntry, type LicenceEntry, type NoticeTable } from "../notices";

export type LicenceText = { kind: "loading" } | { kind: "done"; text: string } | { kind: "failed" };

/** The table and its entries; `table` is null until it loaded, and stays so when it `failed`. */
export function useNoticeTable() {
  const [table, setTable] = useState<NoticeTable | null>(null);
  const [failed, setFailed] = useState(false);
  const [entries, setEntries] = useState<LicenceEntry[]>([]);

  useEffect(() => {
    let live = true;
    loadNotices().then(
      (t) => {
        if (!live) return;
        setTable(t);
        setEntries(t.components.map((row) => toEntry(row, t)));
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, []);

  return { table, failed, entries };
}

/** `entry`'s licence text, read the first time `open` is set. */
export function useLicenceText(entry: LicenceEntry, open: boolean): LicenceText {
  const [text, setText] = useState<LicenceText>({ kind: "loading" });
  // Produced once, the first time the body opens, and kept while the page stays.
  const produced = useRef<Promise<string> | null>(null);

  useEffect(() => {
    if (!open) return;
    produced.current ??= entry.text();
    let live = true;
    produced.current.then(
      (t) => live && setText({ kind: "done", text: t }),
      () => live && setText({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [open, entry]);

  return text;
}
