// A terminal on another computer: a web socket to its daemon that the native side holds, with the
// output as text (decoded once on the native side) and control messages as JSON text. The page
// acknowledges the output it has drawn; the native side stops reading the daemon while too much is
// unacknowledged, so a page that is behind holds the remote program back instead of losing output.
// Input goes the other way one message at a time, each once the native side has room for it, so a
// remote program that reads slowly holds the page's input back instead of the native side's memory.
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

/** The most bytes of input in one message: a long paste goes out in pieces of this size. */
export const INPUT_PIECE = 64 * 1024;

/** The native side's answer once a socket has ended: everything after it fails the same way, and the close message says so. */
const SOCKET_CLOSED = "socket closed";

export type InputMessage = { kind: "binary"; bytes: Uint8Array } | { kind: "text"; data: string };

/**
 * A socket's input in the order it was given, one message at a time: each goes once the native side
 * has answered the one before, which it does once the socket has room, so however much is pasted the
 * native side holds no more than its bound. When a message is refused (the socket holds too much, or
 * the other end has taken nothing for a while), what waits behind it is dropped rather than sent after
 * the hole, and `refused` says why; input given later goes out again. A closed socket refuses
 * everything alike and says so with its close message, so its refusals drop nothing.
 */
export class InputLine {
  private waiting: InputMessage[] = [];
  private sending = false;
  private closed = false;

  constructor(
    private readonly deliver: (message: InputMessage) => Promise<unknown>,
    private readonly refused: (reason: string) => void,
  ) {}

  bytes(data: Uint8Array): void {
    for (let at = 0; at === 0 || at < data.length; at += INPUT_PIECE)
      this.push({ kind: "binary", bytes: data.subarray(at, at + INPUT_PIECE) });
  }

  text(data: string): void {
    this.push({ kind: "text", data });
  }

  /** Drops what waits; nothing more is sent. */
  close(): void {
    this.closed = true;
    this.waiting = [];
  }

  private push(message: InputMessage): void {
    if (this.closed) return;
    this.waiting.push(message);
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    for (let next = this.waiting.shift(); next && !this.closed; next = this.waiting.shift()) {
      try {
        await this.deliver(next);
      } catch (e) {
        const reason = asText(e);
        if (reason !== SOCKET_CLOSED && !this.closed) {
          this.waiting = [];
          this.refused(reason);
        }
      }
    }
    this.sending = false;
  }
}

/** A socket's message as `ws_send` takes it. */
function wsSendArgs(socket: number, message: InputMessage) {
  return message.kind === "binary"
    ? { id: socket, kind: "binary" as const, data: bytesToBase64(message.bytes) }
    : { id: socket, kind: "text" as const, data: message.data };
}

export interface TerminalHandlers {
  /** Output to draw; `drawn` is called once the widget has taken it in. */
  onData?: (text: string, drawn: () => void) => void;
  onExit?: (code: number | null) => void;
  onClose?: (reason: string) => void;
  /** Input was refused: it and everything given after it until now was not sent, for `reason`. */
  onInputRefused?: (reason: string) => void;
}

export interface TerminalSession {
  send: (data: string | Uint8Array) => void;
  resize: (cols: number, rows: number) => void;
  close: () => void;
}

/** The daemon's bytes a message counts for, in which the native side's bound and the acknowledgements count. */
function countedBytes(event: { bytes?: unknown }): number {
  return typeof event.bytes === "number" && event.bytes > 0 ? event.bytes : 0;
}

function terminalMessage(event: WsEvent, handlers: TerminalHandlers, output: DrawnOutput): void {
  if (event.kind === "binary") {
    const bytes = countedBytes(event);
    if (typeof event.data !== "string") return;
    if (handlers.onData) handlers.onData(event.data, () => output.drawn(bytes));
    else output.drawn(bytes);
  } else if (event.kind === "text") {
    // The native side holds text back as it holds output; a text message is done with once read,
    // so it is acknowledged at once, whatever it says.
    output.drawn(countedBytes(event));
    let message: unknown;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (isObject(message) && message.type === "exit")
      handlers.onExit?.(typeof message.code === "number" ? message.code : null);
  } else if (event.kind === "close") {
    handlers.onClose?.(asText(event.reason));
  }
}

export async function openTerminal(
  id: string,
  size: { cols: number; rows: number },
  handlers: TerminalHandlers,
): Promise<TerminalSession> {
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
      path:
        "/v1/terminal" +
        queryString([
          ["cols", size.cols],
          ["rows", size.rows],
        ]),
      onEvent: channel,
    });
  } catch (e) {
    channel.close();
    throw toApiError(e, id, device.isThisMachine);
  }
  output.attach((bytes) => quietly(command("ws_ack", { id: socket, bytes })));
  const input = new InputLine(
    (message) => command("ws_send", wsSendArgs(socket, message)),
    (reason) => handlers.onInputRefused?.(reason),
  );
  return {
    send: (data) => input.bytes(typeof data === "string" ? new TextEncoder().encode(data) : data),
    resize: (cols, rows) => input.text(JSON.stringify({ type: "resize", cols, rows })),
    close: () => {
      input.close();
      quietly(command("ws_close", { id: socket }));
    },
  };
}
