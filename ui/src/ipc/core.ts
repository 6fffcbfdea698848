// The page's end of the native bridge: commands to the native side, per-call channels, and the
// delivery point through which the native side reaches the page.
import { isObject, thrownText } from "../base/coerce";

export type InvokeArgs = Record<string, unknown>;

interface MessageHandler {
  postMessage(text: string): Promise<unknown>;
}

/** The object the native side calls into; defined when this module loads. */
export interface ZvIpc {
  deliver: typeof deliver;
  invoke: typeof invoke;
  Channel: typeof Channel;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zv?: MessageHandler } };
    __ZV_IPC__?: ZvIpc;
  }
}

/** The rejection of every call made outside the application's window. */
export const OUTSIDE_APP_ERROR = "unavailable: RI Vidovo's native side is not reachable from this page";

const CHANNEL_PREFIX = "__CHANNEL__:";

function messageHandler(): MessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.zv;
}

/** True when the page runs inside RI Vidovo's window (the native message handler is present). */
export function insideApp(): boolean {
  return messageHandler() !== undefined;
}

// The native answer is the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
function decodeReply(cmd: string, reply: unknown): unknown {
  const bad = `bad_response: the answer to ${cmd} is not a valid reply`;
  if (typeof reply !== "string") throw bad;
  let envelope: unknown;
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw bad;
  }
  if (!isObject(envelope)) throw bad;
  const { ok, value, error } = envelope as { ok?: unknown; value?: unknown; error?: unknown };
  if (ok === true) return value === undefined ? null : value;
  if (ok === false && typeof error === "string") throw error;
  throw bad;
}

// Calls waiting for their answer, by number. The native side answers each call exactly once,
// through `deliver`, under the number the call was sent with; the message handler's own promise
// settles at once (it rejects only when the native side cannot read the call at all).
const waitingCalls = new Map<number, (reply: unknown) => void>();
let lastCallId = 0;

/**
 * Calls the native command `cmd` with named arguments. Resolves with the command's answer or
 * rejects with exactly its error text (a string, never an Error object).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const handler = messageHandler();
  if (!handler) throw OUTSIDE_APP_ERROR;
  const call = ++lastCallId;
  let text: string;
  try {
    text = JSON.stringify({ cmd, args, top: window === window.top, call });
  } catch (e) {
    throw `bad_request: the arguments of ${cmd} cannot be sent: ${thrownText(e)}`;
  }
  const answer = new Promise<unknown>((resolve) => waitingCalls.set(call, resolve));
  try {
    await handler.postMessage(text);
  } catch (e) {
    waitingCalls.delete(call);
    throw thrownText(e);
  }
  return decodeReply(cmd, await answer) as T;
}

/** @internal A failing callback must not stop the messages and handlers after it. */
export function reportCallbackError(error: unknown): void {
  console.error("RI Vidovo: a native message handler failed", error);
}

// Channels live until closed; a message for a channel this page does not know is dropped.
const channels = new Map<number, Channel<unknown>>();
let lastChannelId = 0;

/**
 * A per-call channel: pass it among a command's arguments and the native side sends messages on
 * it while the command runs. Messages reach `onmessage` in the order the native side sent them,
 * even when they arrive out of order; messages that come before a handler is set wait for it.
 */
export class Channel<T = unknown> {
  readonly id: number;
  private next = 0;
  private early = new Map<number, T>();
  private waiting: T[] = [];
  private handler?: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = ++lastChannelId;
    channels.set(this.id, this as Channel<unknown>);
    if (onmessage) this.onmessage = onmessage;
  }

  get onmessage(): ((message: T) => void) | undefined {
    return this.handler;
  }

  set onmessage(handler: ((message: T) => void) | undefined) {
    this.handler = handler;
    while (this.handler && this.waiting.length > 0) this.hand(this.waiting.shift() as T);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
    this.early.clear();
    this.waiting = [];
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  /** @internal Called by `deliver` with the message of the given index. */
  receive(index: number, message: T): void {
    if (index < this.next || this.early.has(index)) return;
    this.early.set(index, message);
    while (this.early.has(this.next)) {
      const ready = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.next += 1;
      if (this.handler) this.hand(ready);
      else this.waiting.push(ready);
    }
  }

  private hand(message: T): void {
    try {
      this.handler?.(message);
    } catch (e) {
      reportCallbackError(e);
    }
  }
}

type EventSink = (event: string, payload: unknown) => void;
let eventSink: EventSink | undefined;

/** @internal The event module takes delivered events here. */
export function setEventSink(sink: EventSink): void {
  eventSink = sink;
}

/**
 * The native side's way in: `kind` "reply" (target: the call's number in decimal, `payload` its
 * answer), "event" (target: the event name) or "channel" (target: the channel id in decimal, with
 * the message's index), `payload` the message as JSON text. "channel-data" is a channel message
 * whose field `data` comes apart as the text `data`, so that a large text is not parsed out of the
 * JSON, a copy of it the page would hold until its next collection. Anything malformed is dropped.
 */
export function deliver(kind: unknown, target: unknown, index: unknown, payload: unknown, data?: unknown): void {
  if (typeof target !== "string") return;
  if (kind === "reply") {
    const settle = /^[0-9]{1,16}$/.test(target) ? waitingCalls.get(Number(target)) : undefined;
    if (!settle) return;
    waitingCalls.delete(Number(target));
    settle(payload);
    return;
  }
  if (typeof payload !== "string") return;
  let message: unknown;
  try {
    message = JSON.parse(payload);
  } catch {
    return;
  }
  if (kind === "event") {
    eventSink?.(target, message);
  } else if (kind === "channel" || kind === "channel-data") {
    if (!/^[0-9]{1,15}$/.test(target)) return;
    if (typeof index !== "number" || !Number.isSafeInteger(index) || index < 0) return;
    if (kind === "channel-data") {
      if (!isObject(message) || typeof data !== "string") return;
      message.data = data;
    }
    channels.get(Number(target))?.receive(index, message);
  }
}

if (typeof window !== "undefined") {
  window.__ZV_IPC__ = Object.freeze({ deliver, invoke, Channel });
}
