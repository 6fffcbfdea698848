// The one dialog of the window, chosen by the app provider's slot.
import { useApp } from "../screens/kit/toasts-and-dialog";
import { useDevices } from "../model/store";
import { ClipboardDialog } from "../screens/clipboard/clipboard";
import { HomeDialog } from "../screens/home/home";
import { ScreenshotDialog } from "../screens/screenshot/screenshot";

export function DialogHost() {
  const { dialog, closeDialog } = useApp();
  const { devices } = useDevices();
  if (dialog?.kind === "add") return <HomeDialog open onClose={closeDialog} />;
  // Both stay mounted and closed without a computer, so that one which leaves the list, or a
  // slot that changes kind, closes its dialog instead of leaving a half-drawn one behind.
  const deviceFor = (kind: "clipboard" | "screenshot") =>
    dialog?.kind === kind ? devices?.find((d) => d.id === dialog.device) : undefined;
  return (
    <>
      <ClipboardDialog device={deviceFor("clipboard")} onClose={closeDialog} />
      <ScreenshotDialog device={deviceFor("screenshot")} onClose={closeDialog} />
    </>
  );
}
