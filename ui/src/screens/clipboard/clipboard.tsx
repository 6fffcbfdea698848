// Moves the clipboard once between this computer and another, in either direction.
import { Check, Copy, Download, Send } from "lucide-react";
import type { ClipboardContent } from "../../model/captures";
import type { Device } from "../../model/devices";
import { GatedButton, Spinner } from "../kit/controls";
import { Modal } from "../kit/modal";
import { useApp } from "../kit/toasts-and-dialog";
import { useCopiedMark } from "../kit/dialog-hooks";
import { useClipboardDialog } from "../../model/hooks/clipboard-state";

export const clipboardPreviewLimit = 1600;

export function ClipboardDialog({ device, onClose }: { device: Device | undefined; onClose: () => void }) {
  const { toast } = useApp();
  const mark = useCopiedMark();
  const { sending, fetching, sent, content, error, copied, send, fetchClipboard, copy } = useClipboardDialog(
    device,
    toast,
    mark,
  );
  const name = device?.name ?? "";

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
          <GatedButton
            reason={null}
            busy={sending}
            className="btn primary"
            onClick={() => void send()}
            testId="clipboard-send"
          >
            {sending ? <Spinner /> : <Send size={15} aria-hidden />} Send
          </GatedButton>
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
          <GatedButton
            reason={null}
            busy={fetching}
            className="btn"
            onClick={() => void fetchClipboard()}
            testId="clipboard-get"
          >
            {fetching ? <Spinner /> : <Download size={15} aria-hidden />} Get
          </GatedButton>
        </div>
        {content && <Fetched content={content} name={name} />}
        {content && content.kind !== "empty" && (
          <div className="row">
            <button type="button" className="btn small" onClick={() => void copy()} data-testid="clipboard-copy">
              {copied ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />} {copied ? "Copied" : "Copy"}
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
  if (content.kind === "empty")
    return (
      <p className="muted" data-testid="clipboard-content">
        Its clipboard is empty.
      </p>
    );
  if (content.kind === "image")
    return (
      <img
        className="clip-image"
        src={content.picture.url}
        alt={`Image on ${name}'s clipboard`}
        data-testid="clipboard-content"
      />
    );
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
