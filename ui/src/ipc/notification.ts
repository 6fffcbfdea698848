import { invoke } from "./core";

export type NotificationPermission = "granted" | "denied" | "default";

export interface NotificationOptions {
  title: string;
  body?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>("plugin:notification|is_permission_granted");
}

export function requestPermission(): Promise<NotificationPermission> {
  return invoke<NotificationPermission>("plugin:notification|request_permission");
}

/** Shows a desktop notification; a bare string is its title. */
export async function sendNotification(options: NotificationOptions | string): Promise<void> {
  const { title, body } = typeof options === "string" ? { title: options, body: undefined } : options;
  await invoke("plugin:notification|notify", { options: body === undefined ? { title } : { title, body } });
}
