// A terminal on another computer: a web socket to its daemon that the native side holds, with the
// output as text (decoded once on the native side) and control messages as JSON text. The page
// acknowledges the output it has drawn; the native side stops reading the daemon while too much is
// unacknowledged, so a page that is behind holds the remote program back instead of losing output.
import { command, type WsEvent } from "../ipc/commands";
import { Channel } from "../ipc/core";
import { asText, isObject } from "../base/coerce";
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

/**
 * Drawn output is acknowledged in steps of this many bytes, an eighth of the native bound
 * (`ws_unacked_limit`): what is owed below a step can never hold the native side back.
 */
export const ACK_STEP = 256 * 1024;

/**
 * The acknowledgement accounting of one socket: bytes drawn and not yet acknowledged to the native
 * side. Acknowledgements go out in whole steps of `ACK_STEP` only. The native side stops reading
 * once more than its bound is unacknowledged, and less than a step is ever owed, so it then always
 * waits on output the page has still to draw; and a key's echo costs no call of its own.
 */
export class DrawnOutput {
  private owed = 0;
  private sink?: (bytes: number) => void;

  constructor(private readonly step = ACK_STEP) {}

  drawn(bytes: number): void {
    this.owed += bytes;
    this.flush();
  }

  /** From now on acknowledgements go to `sink`; what was drawn before it existed goes with them. */
  attach(sink: (bytes: number) => void): void {
    this.sink = sink;
    this.flush();
  }

  private flush(): void {
    if (!this.sink || this.owed < this.step) return;
    const bytes = this.owed;
    this.owed = 0;
    this.sink(bytes);
  }
}

export interface TerminalHandlers {
  /** Output to draw; `drawn` is called once the widget has taken it in. */
  onData?: (text: string, drawn: () => void) => void;
  onExit?: (code: number | null) => void;
  onClose?: (reason: string) => void;
}

export interface TerminalSession {
  send: (data: string | Uint8Array) => void;
  resize: (cols: number, rows: number) => void;
  close: () => void;
}

function terminalMessage(event: WsEvent, handlers: TerminalHandlers, output: DrawnOutput): void {
  if (event.kind === "binary") {
    const bytes = typeof event.bytes === "number" && event.bytes > 0 ? event.bytes : 0;
    if (typeof event.data !== "string") return;
    if (handlers.onData) handlers.onData(event.data, () => output.drawn(bytes));
    else output.drawn(bytes);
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
  const output = new DrawnOutput();
  const channel: Channel<WsEvent> = new Channel<WsEvent>((event) => {
    terminalMessage(event, handlers, output);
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
    throw toApiError(e, id, device.isThisMachine);
  }
  output.attach((bytes) => quietly(command("ws_ack", { id: socket, bytes })));
  return {
    send: (data) =>
      quietly(command("ws_send", { id: socket, kind: "binary", data: bytesToBase64(typeof data === "string" ? new TextEncoder().encode(data) : data) })),
    resize: (cols, rows) => quietly(command("ws_send", { id: socket, kind: "text", data: JSON.stringify({ type: "resize", cols, rows }) })),
    close: () => quietly(command("ws_close", { id: socket })),
  };
}
