// One picture of another computer's screen, to look at, copy or save.
import { Camera, Check, Copy, Download, RefreshCw } from "lucide-react";
import type { Device } from "../../model/devices";
import { formatBytes } from "../../model/paths";
import { GatedButton, Spinner, whileBusy } from "../kit/controls";
import { Modal } from "../kit/modal";
import { useApp } from "../kit/toasts-and-dialog";
import { useCopiedMark } from "../kit/dialog-hooks";
import { useScreenshotDialog } from "../../model/hooks/screenshot-state";

export function ScreenshotDialog({ device, onClose }: { device: Device | undefined; onClose: () => void }) {
  const { toast } = useApp();
  const mark = useCopiedMark();
  const { taking, saving, shown, error, copied, take, copy, save } = useScreenshotDialog(device, toast, mark);
  const name = device?.name ?? "";
  const shot = shown?.shot;
  const subtitle = shot
    ? `${shot.width}×${shot.height}${shot.bytes > 0 ? ` · ${formatBytes(shot.bytes)}` : ""}`
    : "One picture of its screen.";

  return (
    <Modal
      open={device !== undefined}
      onClose={onClose}
      wide
      title={`Screenshot · ${name}`}
      subtitle={subtitle}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} data-testid="screenshot-close">
            Close
          </button>
          {/* Take another and Save stay focusable while their work runs, so the keyboard that pressed them stays. */}
          <GatedButton
            reason={null}
            busy={taking}
            className="btn"
            onClick={() => void take()}
            testId="screenshot-again"
          >
            <RefreshCw size={15} aria-hidden /> Take another
          </GatedButton>
          <button
            type="button"
            className="btn"
            disabled={!shown}
            onClick={() => void copy()}
            data-testid="screenshot-copy"
          >
            {copied ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />} {copied ? "Copied" : "Copy"}
          </button>
          <button
            type="button"
            className="btn primary"
            {...whileBusy(saving, !shown)}
            onClick={() => {
              if (!saving) void save();
            }}
            data-testid="screenshot-save"
          >
            {saving ? <Spinner /> : <Download size={15} aria-hidden />} Save
          </button>
        </>
      }
    >
      <div className={taking ? "shot-frame busy" : "shot-frame"} data-testid="screenshot-frame">
        {shown && <img src={shown.picture.url} alt={`Screen of ${name}`} />}
        {taking && (
          <div className="shot-flash">
            <Camera size={22} aria-hidden />
            <span>Taking a screenshot of {name}</span>
          </div>
        )}
        {error && (
          <div className="shot-flash bad" role="alert">
            {error}
          </div>
        )}
      </div>
    </Modal>
  );
}
