// A terminal on another computer: a web socket to its daemon that the native side holds, with the
// output as Base64 bytes and control messages as JSON text.
import { command, type WsEvent } from "../ipc/commands";
import { Channel } from "../ipc/core";
import { asText, isObject } from "../base/coerce";
import { base64ToBytes } from "../base/bytes";
import { quietly, toApiError } from "./errors";
import { resolveDevice } from "./devices";
import { queryString } from "./daemon";

export type { WsEvent };

const SLICE = 32_768;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += SLICE) binary += String.fromCharCode(...bytes.subarray(i, i + SLICE));
  return btoa(binary);
}

export { base64ToBytes };

export interface TerminalHandlers {
  onData?: (bytes: Uint8Array) => void;
  onExit?: (code: number | null) => void;
  onClose?: (reason: string) => void;
}

export interface TerminalSession {
  send: (data: string | Uint8Array) => void;
  resize: (cols: number, rows: number) => void;
  close: () => void;
}

function terminalMessage(event: WsEvent, handlers: TerminalHandlers): void {
  if (event.kind === "binary") {
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(event.data);
    } catch {
      return;
    }
    handlers.onData?.(bytes);
  } else if (event.kind === "text") {
    let message: unknown;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (isObject(message) && message.type === "exit") handlers.onExit?.(typeof message.code === "number" ? message.code : null);
  } else if (event.kind === "close") {
    handlers.onClose?.(asText(event.reason));
  }
}

export async function openTerminal(id: string, size: { cols: number; rows: number }, handlers: TerminalHandlers): Promise<TerminalSession> {
  const device = await resolveDevice(id);
  const channel: Channel<WsEvent> = new Channel<WsEvent>((event) => {
    terminalMessage(event, handlers);
    // Every socket ends with exactly one close message; nothing follows it.
    if (event.kind === "close") channel.close();
  });
  let socket: number;
  try {
    socket = await command("ws_open", {
      ip: device.ip,
      path: "/v1/terminal" + queryString([["cols", size.cols], ["rows", size.rows]]),
      onEvent: channel,
    });
  } catch (e) {
    channel.close();
    throw toApiError(e, id);
  }
  return {
    send: (data) =>
      quietly(command("ws_send", { id: socket, kind: "binary", data: bytesToBase64(typeof data === "string" ? new TextEncoder().encode(data) : data) })),
    resize: (cols, rows) => quietly(command("ws_send", { id: socket, kind: "text", data: JSON.stringify({ type: "resize", cols, rows }) })),
    close: () => quietly(command("ws_close", { id: socket })),
  };
}
