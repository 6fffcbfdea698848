// The screenshot dialog's state: one picture of the other computer's screen, taken as the dialog
// opens and again on request, and copying or saving it.
import { useEffect, useState } from "react";
import { asNumber, isObject } from "../../base/coerce";
import { screenshotPicture, type Picture, type Screenshot } from "../captures";
import { useDeviceEpoch } from "./device-epoch";
import type { Device } from "../devices";
import { errorLine, toApiError } from "../errors";
import { formatBytes } from "../paths";
import type { CopiedMark, Say } from "../say";
import { facade } from "../store";
import { copyPictureToClipboard } from "../../platform/clipboard";

interface Shown {
  shot: Screenshot;
  picture: Picture;
}

/**
 * `shown` is the picture on view, `error` what stopped the last one; `copied` is on for a moment
 * after a copy that worked. `toast` and `copied` are the dialog's.
 */
export function useScreenshotDialog(device: Device | undefined, toast: Say, copied: CopiedMark) {
  const epoch = useDeviceEpoch(device?.id);
  const [taking, setTaking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [shown, setShown] = useState<Shown | null>(null);
  const [error, setError] = useState<string | null>(null);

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

  return { taking, saving, shown, error, copied: copied.on, take, copy, save };
}
