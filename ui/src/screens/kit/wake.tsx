// The Wake button of an offline computer, on its card and in the welcome dialog.
import { useState } from "react";
import { Loader2, Power } from "lucide-react";
import type { Device } from "../../model/devices";
import { toApiError } from "../../model/errors";
import { wakeComputer } from "../../model/wake";
import { useApp } from "./toasts-and-dialog";
import { GatedButton } from "./controls";

export function WakeButton({
  record,
  records,
  size = "lg",
}: {
  record: Device;
  records: Device[];
  size?: "lg" | "sm";
}) {
  const { toast } = useApp();
  const [waking, setWaking] = useState(false);
  const known = record.macs.some((e) => e.mac !== "");
  const wake = async () => {
    setWaking(true);
    try {
      toast(await wakeComputer(record, records), "ok");
    } catch (e) {
      toast(toApiError(e).message, "danger");
    } finally {
      setWaking(false);
    }
  };
  return (
    <GatedButton
      reason={known ? null : "ZV learns how to wake a computer while it is online."}
      busy={waking}
      title={`Wake ${record.name}`}
      className={`btn ${size === "lg" ? "large" : "small"} wake`}
      onClick={() => void wake()}
    >
      {waking ? <Loader2 className="spin" size={16} aria-hidden /> : <Power size={16} aria-hidden />} Wake
    </GatedButton>
  );
}
