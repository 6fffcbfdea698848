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
  deliverOne: typeof deliverOne;
  deliverAll: typeof deliverAll;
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

// Calls waiting for their answer, by number. The native side answers each call exactly once, under
// the number the call was sent with: in the reply to the message that carried the call when it has
// the answer at once (an object of answers by call number), else later through `deliver`. The
// message handler's promise rejects only when the native side cannot read the message at all.
const waitingCalls = new Map<number, (reply: unknown) => void>();
let lastCallId = 0;

// An answer this long is read in a task of its own, after the one that brought it: reading it
// (JSON.parse) takes the page tens of milliseconds, as does taking it in, and in between the page
// gets its turn (input, drawing, timers). What the native side sends after it waits behind it, so
// that the page still takes everything in the order it was sent.
const LARGE_ANSWER = 1 << 16;
const laterTasks: (() => void)[] = [];
let laterChannel: MessageChannel | undefined;

// Runs `task` in a task of the page's own after this one, behind those queued before it. A message
// port, not a timer: the page's timers are slowed while its window is hidden, and an answer must
// not wait for that.
function inLaterTask(task: () => void): void {
  if (!laterChannel) {
    laterChannel = new MessageChannel();
    laterChannel.port1.onmessage = () => {
      try {
        laterTasks.shift()?.();
      } catch (e) {
        reportCallbackError(e);
      }
    };
  }
  laterTasks.push(task);
  laterChannel.port2.postMessage(null);
}

// Runs `task` now, or behind a large answer still waiting for its task.
function inOrder(task: () => void): void {
  if (laterTasks.length > 0) inLaterTask(task);
  else task();
}

// Settles the waiting call numbered `target` (decimal) with `answer`; anything else is dropped.
function settleCall(target: string, answer: unknown): void {
  const settle = /^[0-9]{1,16}$/.test(target) ? waitingCalls.get(Number(target)) : undefined;
  if (!settle) return;
  waitingCalls.delete(Number(target));
  if (typeof answer === "string" && answer.length > LARGE_ANSWER) inLaterTask(() => settle(answer));
  else inOrder(() => settle(answer));
}

// The reply to a message: the answers the native side had at once, by call number.
function takeAnswers(answers: unknown): void {
  if (!isObject(answers)) return;
  for (const [call, answer] of Object.entries(answers)) settleCall(call, answer);
}

// The calls of a fan-out to every computer, or of the device list's probes, go to the native side
// in one message, an array of calls: each message costs both processes a message and its answer,
// and wakes a thread on each side and then the other side's main thread. Such calls are made in
// one turn of the page, but each a few promise callbacks after the turn began (every `await` on
// the way to `invoke` is one), and not all after the same number: the gathered calls go once this
// many callbacks have run, which takes microseconds, not a wait.
const GATHER_CALLBACKS = 32;

interface Outgoing {
  call: number;
  text: string;
  refuse: (error: string) => void;
}
let gathered: Outgoing[] | undefined;

/**
 * Calls made from now until the promise callbacks this turn sets going have run (a bounded number
 * of them) go to the native side together, in one message; each is still answered on its own.
 */
export function gatherCalls(): void {
  if (gathered) return;
  gathered = [];
  let settled = Promise.resolve();
  for (let i = 1; i < GATHER_CALLBACKS; i++) settled = settled.then();
  void settled.then(() => {
    const calls = gathered ?? [];
    gathered = undefined;
    send(calls);
  });
}

function send(calls: Outgoing[]): void {
  if (calls.length === 0) return;
  const refuseAll = (error: string) => {
    for (const c of calls) if (waitingCalls.delete(c.call)) c.refuse(error);
  };
  const handler = messageHandler();
  if (!handler) return refuseAll(OUTSIDE_APP_ERROR);
  const text = calls.length === 1 ? calls[0].text : `[${calls.map((c) => c.text).join(",")}]`;
  handler.postMessage(text).then(takeAnswers, (e: unknown) => refuseAll(thrownText(e)));
}

/**
 * Calls the native command `cmd` with named arguments. Resolves with the command's answer or
 * rejects with exactly its error text (a string, never an Error object).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  if (!messageHandler()) throw OUTSIDE_APP_ERROR;
  const call = ++lastCallId;
  let text: string;
  try {
    text = JSON.stringify({ cmd, args, top: window === window.top, call });
  } catch (e) {
    throw `bad_request: the arguments of ${cmd} cannot be sent: ${thrownText(e)}`;
  }
  const answer = new Promise<unknown>((resolve, refuse) => {
    waitingCalls.set(call, resolve);
    if (gathered) gathered.push({ call, text, refuse });
    else send([{ call, text, refuse }]);
  });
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
  if (kind === "reply") return settleCall(target, payload);
  inOrder(() => take(kind, target, index, payload, data));
}

function take(kind: unknown, target: string, index: unknown, payload: unknown, data: unknown): void {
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

/**
 * One delivery handed over alone, through the page's current delivery point
 * (`window.__ZV_IPC__.deliver`, which a test or benchmark may wrap to watch them); a failing
 * handler is reported, not thrown back at the native side.
 */
export function deliverOne(kind: unknown, target: unknown, index: unknown, payload: unknown, data?: unknown): void {
  try {
    (window.__ZV_IPC__?.deliver ?? deliver)(kind, target, index, payload, data);
  } catch (e) {
    reportCallbackError(e);
  }
}

/**
 * The native side hands over what reached its main thread together in one call: `batch` holds `n`
 * deliveries under the keys "0" to n-1, in order, each taken as `deliverOne` takes it, so one
 * failing handler does not keep the others from theirs.
 */
export function deliverAll(n: unknown, batch: unknown): void {
  if (typeof n !== "number" || !Number.isSafeInteger(n) || n < 0 || !isObject(batch)) return;
  const deliveries = batch as Record<string, unknown>;
  for (let i = 0; i < n; i++) {
    const d = deliveries[String(i)];
    if (!isObject(d)) continue;
    const { kind, target, index, payload, data } = d as Record<string, unknown>;
    deliverOne(kind, target, index, payload, data);
  }
}

if (typeof window !== "undefined") {
  window.__ZV_IPC__ = Object.freeze({ deliver, deliverOne, deliverAll, invoke, Channel });
}
