// Files: folder listings of this computer and of another, and copies between the two, which the
// native side runs and reports on a channel.
import { command, type TransferMessage } from "../ipc/commands";
import { Channel } from "../ipc/core";
import { asArray, asList, asNumber, asText, asTime, isObject, nonEmptyText } from "../base/coerce";
import { ApiError, quietly, toApiError, withApiError } from "./errors";
import { resolveDevice } from "./devices";
import { deviceJson, queryString } from "./daemon";
import { parentPath } from "./paths";

export type { TransferMessage };

export function localHome(): Promise<string> {
  return withApiError(command("local_home"));
}

export function localName(): Promise<string> {
  return withApiError(command("local_hostname"));
}

export interface FileEntry {
  name: string;
  kind: "dir" | "symlink" | "file";
  size: number;
  modified?: string | null;
}

export async function listFiles(
  location: string,
  path: string,
): Promise<{ path: string; entries: FileEntry[]; truncated?: unknown }> {
  if (location === "local") {
    // Whatever stops a listing of this computer's folders (a folder it may not read, a name that is
    // gone) is this computer's own failure, whatever words the system used.
    const list = await command("local_list", { path }).catch((e: unknown) => {
      throw new ApiError(0, "local_io", toApiError(e).message);
    });
    const entries = asArray(list)
      .filter(isObject)
      .map((e) => ({
        name: e.name as string,
        kind: e.kind as FileEntry["kind"],
        size: e.size as number,
        modified: e.modified as string | null,
      }));
    return { path, entries };
  }
  const json = await deviceJson(location, "GET", "/v1/files/list" + queryString([["path", path]]), { timeout_s: 150 });
  const raw = asList(json, "entries");
  const first = raw[0];
  const fallback = isObject(first) && typeof first.path === "string" ? (parentPath(first.path) ?? "/") : null;
  const own = isObject(json) ? nonEmptyText(json.path) : null;
  const entries = raw.filter(isObject).map((e) => ({
    name: asText(e.name),
    kind: (e.kind === "dir" || e.kind === "symlink" ? e.kind : "file") as FileEntry["kind"],
    size: asNumber(e.size),
    modified: asTime(e.modified),
  }));
  return { path: own ?? fallback ?? path, entries, ...(isObject(json) ? { truncated: json.truncated } : {}) };
}

export function transfer(
  request: { direction: "up" | "down"; deviceId: string; localPath: string; zaduzuPath: string; name: string },
  handler: (message: TransferMessage) => void,
): { id: string; cancel: () => void } {
  const id = crypto.randomUUID();
  const channel = new Channel<TransferMessage>(handler);
  void (async () => {
    try {
      const device = await resolveDevice(request.deviceId);
      if (request.direction === "up")
        await command("files_upload", {
          id,
          ip: device.ip,
          localPath: request.localPath,
          zaduzuPath: request.zaduzuPath,
          onEvent: channel,
        });
      else
        await command("files_download", {
          id,
          ip: device.ip,
          zaduzuPath: request.zaduzuPath,
          localDir: request.localPath,
          name: request.name,
          onEvent: channel,
        });
    } catch (e) {
      const error = toApiError(e, request.deviceId);
      handler({ type: "error", code: error.code, message: error.message });
    } finally {
      // The command answers after its last message: the channel has nothing more to carry.
      channel.close();
    }
  })();
  return { id, cancel: () => quietly(command("transfer_cancel", { id })) };
}
