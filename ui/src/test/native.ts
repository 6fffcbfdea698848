// A stand-in for the native message handler: records every call and answers through a script.
import { vi } from "vitest";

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
  const handler = async (text: string) => {
    const { call } = JSON.parse(text) as { call: number };
    const reply = postMessage(text);
    // Answered later, like the native side, which answers from its own queue.
    void reply.then((r) => window.__ZV_IPC__?.deliver("reply", String(call), 0, r), () => undefined);
    await reply;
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
