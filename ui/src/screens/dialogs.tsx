// The one dialog of the window, chosen by the app provider's slot.
import { useApp } from "../app/app";
import { ApiError } from "../model/errors";
import { useDevices } from "../model/store";
import { Modal, ProblemPanel } from "./common";
import { HomeDialog } from "./home";

// The dialogs' own screens come with their features; until then they say so through the error model.
const NOT_YET = new ApiError(0, "unsupported", "not available in this build yet");

export function DialogHost() {
  const { dialog, closeDialog } = useApp();
  const { devices } = useDevices();
  if (!dialog) return null;
  if (dialog.kind === "add") return <HomeDialog open onClose={closeDialog} />;
  const device = devices?.find((d) => d.id === dialog.device);
  if (!device) return null;
  return (
    <Modal open onClose={closeDialog} title={dialog.kind === "clipboard" ? "Clipboard" : "Screenshot"} subtitle={device.name}>
      <ProblemPanel error={NOT_YET} />
    </Modal>
  );
}
