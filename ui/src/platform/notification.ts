import { command, type NotificationPermission } from "../ipc/commands";

export type { NotificationPermission };

export interface NotificationOptions {
  title: string;
  body?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return command("plugin:notification|is_permission_granted");
}

export function requestPermission(): Promise<NotificationPermission> {
  return command("plugin:notification|request_permission");
}

/** Shows a desktop notification; a bare string is its title. */
export async function sendNotification(options: NotificationOptions | string): Promise<void> {
  const { title, body } = typeof options === "string" ? { title: options, body: undefined } : options;
  await command("plugin:notification|notify", { options: body === undefined ? { title } : { title, body } });
}
