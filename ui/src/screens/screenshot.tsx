// One picture of another computer's screen, to look at, copy or save.
import { useEffect, useState } from "react";
import { Camera, Check, Copy, Download, RefreshCw } from "lucide-react";
import { useApp } from "./app";
import { screenshotPicture, type Picture, type Screenshot } from "../model/captures";
import type { Device } from "../model/devices";
import { errorLine, toApiError } from "../model/errors";
import { formatBytes } from "../model/paths";
import { facade } from "../model/store";
import { asNumber, isObject } from "../base/coerce";
import { copyPictureToClipboard } from "../platform/clipboard";
import { Spinner } from "./controls";
import { Modal } from "./modal";
import { useCopiedMark, useDeviceEpoch } from "./dialog-state";

interface Shown {
  shot: Screenshot;
  picture: Picture;
}

export function ScreenshotDialog({ device, onClose }: { device: Device | undefined; onClose: () => void }) {
  const { toast } = useApp();
  const epoch = useDeviceEpoch(device?.id);
  const [taking, setTaking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [shown, setShown] = useState<Shown | null>(null);
  const [error, setError] = useState<string | null>(null);
  const copied = useCopiedMark();

  const take = async () => {
    if (!device) return;
    const mine = epoch.current();
    setTaking(true);
    setError(null);
    setShown(null);
    copied.clear();
    try {
      const shot = await facade.screenshot(device.id, { scale: 0.6, format: "png" });
      if (epoch.still(mine)) setShown({ shot, picture: screenshotPicture(shot) });
    } catch (e) {
      if (epoch.still(mine)) setError(errorLine(e));
    } finally {
      if (epoch.still(mine)) setTaking(false);
    }
  };

  // Another computer, or none: what was shown goes, and a computer gets its own first picture.
  useEffect(() => {
    setShown(null);
    setError(null);
    setTaking(false);
    setSaving(false);
    copied.clear();
    if (device) void take();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the picture follows the computer, not each poll's new record of it
  }, [device?.id]);

  const copy = async () => {
    if (!shown) return;
    const mine = epoch.current();
    try {
      await copyPictureToClipboard(shown.picture.b64, shown.picture.type);
      if (epoch.still(mine)) copied.mark();
    } catch {
      if (epoch.still(mine)) toast("Could not copy the picture. Use Save instead.", "danger");
    }
  };

  // The file saved is a new capture at the other computer's own scale, not the smaller preview.
  const save = async () => {
    if (!device) return;
    const mine = epoch.current();
    setSaving(true);
    try {
      const capture = await facade.captureCreate(device.id, { format: "png", note: "RI Vidovo" });
      const answer = await facade.captureSave(device.id, capture.id, "reveal");
      const bytes = isObject(answer) ? asNumber(answer.bytes, -1) : -1;
      toast(`Saved to your Downloads folder${bytes >= 0 ? ` (${formatBytes(bytes)})` : ""}.`);
    } catch (e) {
      // The picture is saved when only showing it failed: that is said, not reported as a failure.
      const error = toApiError(e);
      if (error.code === "open")
        toast(`Saved to your Downloads folder. It could not be shown: ${error.message.replace(/([^.!?])$/, "$1.")}`);
      else toast(errorLine(e), "danger");
    } finally {
      if (epoch.still(mine)) setSaving(false);
    }
  };

  const name = device?.name ?? "";
  const shot = shown?.shot;
  const subtitle = shot ? `${shot.width}×${shot.height}${shot.bytes > 0 ? ` · ${formatBytes(shot.bytes)}` : ""}` : "One picture of its screen.";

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
          <button type="button" className="btn" disabled={taking} onClick={() => void take()} data-testid="screenshot-again">
            <RefreshCw size={15} aria-hidden /> Take another
          </button>
          <button type="button" className="btn" disabled={!shown} onClick={() => void copy()} data-testid="screenshot-copy">
            {copied.on ? <Check size={15} aria-hidden /> : <Copy size={15} aria-hidden />} {copied.on ? "Copied" : "Copy"}
          </button>
          <button type="button" className="btn primary" disabled={!shown || saving} onClick={() => void save()} data-testid="screenshot-save">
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
