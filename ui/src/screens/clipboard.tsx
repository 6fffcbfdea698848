// Moves the clipboard once between this computer and another, in either direction.
import { useEffect, useState } from "react";
import { Check, Copy, Download, Send } from "lucide-react";
import { useApp } from "./app";
import { clipboardContent, type ClipboardContent } from "../model/captures";
import type { Device } from "../model/devices";
import { errorLine } from "../model/errors";
import { thrownText } from "../base/coerce";
import { facade } from "../model/store";
import { copyPngToClipboard, copyText, readClipboardText } from "../platform/clipboard";
import { Spinner } from "./controls";
import { Modal } from "./modal";
import { useCopiedMark, useDeviceEpoch } from "./dialog-state";

export const clipboardPreviewLimit = 1600;

const REFUSED_READ = "RI Vidovo was not allowed to read your clipboard. Copy something and try again.";

export function ClipboardDialog({ device, onClose }: { device: Device | undefined; onClose: () => void }) {
  const { toast } = useApp();
  const epoch = useDeviceEpoch(device?.id);
  const [sending, setSending] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [sent, setSent] = useState<string | null>(null);
  const [content, setContent] = useState<ClipboardContent | null>(null);
  const [error, setError] = useState<string | null>(null);
  const copied = useCopiedMark();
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

  return (
    <Modal
      open={device !== undefined}
      onClose={onClose}
      title={`Clipboard · ${name}`}
      subtitle="Move what you copied between the two computers, one time."
      footer={
        <button type="button" className="btn" onClick={onClose} data-testid="clipboard-close">
          Close
        </button>
      }
    >
      <section className="clip-sec" aria-labelledby="clip-send-title">
        <h3 id="clip-send-title">Send my clipboard to {name}</h3>
        <p className="muted small">ZV reads your clipboard when you press the button, and only then.</p>
        <div className="row">
          <button type="button" className="btn primary" disabled={sending} onClick={() => void send()} data-testid="clipboard-send">
            {sending ? <Spinner /> : <Send size={15} aria-hidden />} Send
          </button>
          {sent && (
            <span className="clip-ok" role="status">
              <Check size={15} aria-hidden /> {sent}
            </span>
          )}
        </div>
      </section>
      <section className="clip-sec" aria-labelledby="clip-get-title">
        <h3 id="clip-get-title">Get {name}'s clipboard</h3>
        <p className="muted small">You see it first, then choose to copy it.</p>
        <div className="row">
          <button type="button" className="btn" disabled={fetching} onClick={() => void fetchClipboard()} data-testid="clipboard-get">
            {fetching ? <Spinner /> : <Download size={15} aria-hidden />} Get
          </button>
        </div>
        {content && <Fetched content={content} name={name} />}
        {content && content.kind !== "empty" && (
          <div className="row">
            <button type="button" className="btn small" onClick={() => void copy()} data-testid="clipboard-copy">
              {copied.on ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />} {copied.on ? "Copied" : "Copy"}
            </button>
          </div>
        )}
      </section>
      {error && (
        <p className="clip-bad" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}

function Fetched({ content, name }: { content: ClipboardContent; name: string }) {
  if (content.kind === "empty") return <p className="muted" data-testid="clipboard-content">Its clipboard is empty.</p>;
  if (content.kind === "image")
    return <img className="clip-image" src={content.picture.url} alt={`Image on ${name}'s clipboard`} data-testid="clipboard-content" />;
  const { text } = content;
  const cut = text.length > clipboardPreviewLimit;
  return (
    <div data-testid="clipboard-content">
      <pre className="clip-text mono selectable">
        {cut ? text.slice(0, clipboardPreviewLimit) : text}
        {cut && (
          <>
            <br />…
          </>
        )}
      </pre>
      <p className="muted small">
        {text.length} {text.length === 1 ? "character" : "characters"}
      </p>
    </div>
  );
}
