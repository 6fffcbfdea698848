// What this computer's desktop does for the window: notifications, the tray's counts, the VA Zive
// editor, and wake packets sent from here.
import { useEffect, useState } from "react";
import { command, type TrayCounts } from "../ipc/commands";
import { insideApp } from "../ipc/core";
import { currentOs } from "../platform/os";
import { withApiError } from "./errors";

export async function notifyDesktop(title: string, body: string): Promise<void> {
  try {
    if (insideApp()) {
      // Texts from other computers are cleaned and escaped on the native side before they are shown.
      if (currentOs() === "linux") {
        await command("notify_linux", { title, body });
        return;
      }
      const notification = await import("../platform/notification");
      let granted = await notification.isPermissionGranted();
      if (!granted) granted = (await notification.requestPermission()) === "granted";
      if (granted) await notification.sendNotification({ title, body });
    } else if (typeof Notification !== "undefined" && Notification.permission === "granted") {
      new Notification(title, { body });
    }
  } catch {
    // A notification that cannot be shown is not retried.
  }
}

/** Sends the counts to the tray; a tray that cannot take them keeps its old ones. */
export function updateTray(counts: TrayCounts): void {
  command("tray_update", counts).catch(() => undefined);
}

export async function sendWakePacket(mac: string): Promise<void> {
  await withApiError(command("wol_send", { mac }));
}

export function zvcodeInstalled(): Promise<boolean> {
  return command("zvcode_installed").then(
    (v) => v === true,
    () => false,
  );
}

/** Whether the code application is installed, asked once while the caller is shown (false until it answers). */
export function useZvcodeInstalled(): boolean {
  const [installed, setInstalled] = useState(false);
  useEffect(() => {
    let shown = true;
    void zvcodeInstalled().then((yes) => shown && setInstalled(yes));
    return () => {
      shown = false;
    };
  }, []);
  return installed;
}

export async function openInZvCode(path: string | null): Promise<void> {
  await withApiError(command("zvcode_open", { path }));
}
