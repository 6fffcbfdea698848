// The clipboard dialog's state: sending this computer's clipboard to the other computer, fetching
// the other computer's to look at first, and copying what was fetched.
import { useEffect, useState } from "react";
import { thrownText } from "../../base/coerce";
import { clipboardContent, type ClipboardContent } from "../captures";
import { useDeviceEpoch } from "./device-epoch";
import type { Device } from "../devices";
import { errorLine } from "../errors";
import type { CopiedMark, Say } from "../say";
import { facade } from "../store";
import { copyPngToClipboard, copyText, readClipboardText } from "../../platform/clipboard";

const REFUSED_READ = "RI Vidovo was not allowed to read your clipboard. Copy something and try again.";

/**
 * `sent` says what was sent, `content` is what was fetched, `error` what stopped the last send or
 * fetch; `copied` is on for a moment after a copy that worked. `toast` and `copied` are the
 * dialog's.
 */
export function useClipboardDialog(device: Device | undefined, toast: Say, copied: CopiedMark) {
  const epoch = useDeviceEpoch(device?.id);
  const [sending, setSending] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [content, setContent] = useState<ClipboardContent | null>(null);
  const [error, setError] = useState<string | null>(null);
  const clearCopied = copied.clear;

  // A dialog for another computer starts blank; a request still running for the last one is
  // left to end, and its answer is dropped.
  useEffect(() => {
    setSent(null);
    setContent(null);
    setError(null);
    setSending(false);
    setFetching(false);
    clearCopied();
  }, [device?.id, clearCopied]);

  const name = device?.name ?? "";

  const send = async () => {
    if (!device) return;
    const mine = epoch.current();
    setError(null);
    setSent(null);
    setSending(true);
    try {
      let text: string;
      try {
        text = await readClipboardText();
      } catch (e) {
        if (!epoch.still(mine)) return;
        // Not the other computer's doing, so not the error model's words, which would blame it.
        setError(e instanceof DOMException ? REFUSED_READ : `Your clipboard cannot be read here. ${thrownText(e)}.`);
        return;
      }
      if (!epoch.still(mine)) return;
      if (text === "") {
        setError("Your clipboard has no text in it.");
        return;
      }
      await facade.clipboardPut(device.id, { text });
      if (!epoch.still(mine)) return;
      const n = text.length;
      setSent(`Sent ${n} ${n === 1 ? "character" : "characters"} to ${name}.`);
    } catch (e) {
      if (epoch.still(mine)) setError(errorLine(e));
    } finally {
      if (epoch.still(mine)) setSending(false);
    }
  };

  const fetchClipboard = async () => {
    if (!device) return;
    const mine = epoch.current();
    setError(null);
    setContent(null);
    copied.clear();
    setFetching(true);
    try {
      const answer = await facade.clipboardGet(device.id);
      if (epoch.still(mine)) setContent(clipboardContent(answer, device.id));
    } catch (e) {
      if (epoch.still(mine)) setError(errorLine(e));
    } finally {
      if (epoch.still(mine)) setFetching(false);
    }
  };

  const copy = async () => {
    if (!content || content.kind === "empty") return;
    const mine = epoch.current();
    try {
      if (content.kind === "text") await copyText(content.text);
      else await copyPngToClipboard(content.picture.b64);
      if (epoch.still(mine)) copied.mark();
    } catch {
      if (epoch.still(mine)) toast("Could not copy. Select the text and copy it by hand.", "danger");
    }
  };

  return { sending, fetching, sent, content, error, copied: copied.on, send, fetchClipboard, copy };
}
