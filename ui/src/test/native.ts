// A stand-in for the native message handler: records every call and answers through a script.
import { vi } from "vitest";
import { thrownText } from "../base/coerce";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  top: boolean;
}

export const okReply = (value?: unknown) => JSON.stringify(value === undefined ? { ok: true } : { ok: true, value });
export const errReply = (error: string) => JSON.stringify({ ok: false, error });

/**
 * Installs the handler; `answer` gives the raw reply (a string per the protocol) for each call.
 * `postMessage` is the script of the answers: what it resolves with is delivered to the page as
 * the call's answer, as the native side delivers it; a rejection is the handler's own refusal.
 */
export function fakeNative(answer: (call: Call) => unknown = () => okReply(null)) {
  const calls: Call[] = [];
  const postMessage = vi.fn(async (text: string) => {
    const { cmd, args, top } = JSON.parse(text) as Call;
    const call = { cmd, args, top };
    calls.push(call);
    return answer(call);
  });
  // Answered later, like the native side, which answers from its own queue.
  const deliver = (call: number, reply: unknown) => window.__ZV_IPC__?.deliver("reply", String(call), 0, reply);
  const handler = async (text: string) => {
    const message = JSON.parse(text) as { call: number } | { call: number }[];
    if (!Array.isArray(message)) {
      const reply = postMessage(text);
      void reply.then(
        (r) => deliver(message.call, r),
        () => undefined,
      );
      await reply;
      return undefined;
    }
    // Calls the page made together are each recorded and answered as one alone; a call the script
    // refuses is answered with the refusal's text, as the native side answers a refused call.
    for (const one of message)
      void postMessage(JSON.stringify(one)).then(
        (r) => deliver(one.call, r),
        (e: unknown) => deliver(one.call, errReply(thrownText(e))),
      );
    return undefined;
  };
  window.webkit = { messageHandlers: { zv: { postMessage: handler } } };
  return { calls, postMessage };
}

export function removeNative(): void {
  delete window.webkit;
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A promise the test settles by hand, for a request held open. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
