// Named events from the native side. The native side delivers an event once per page; this module
// fans it out to the page's handlers. Registrations last for the page load: a reload starts empty
// on both sides.
import { command } from "../ipc/commands";
import { reportCallbackError, setEventSink } from "../ipc/core";

export interface ZvEvent<T> {
  event: string;
  /** The id the native side gave this registration (0 until its answer arrives). */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: ZvEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

interface Listener {
  handler: EventCallback<never>;
  eventId?: number;
}

// Event name -> local handler id -> listener.
const listeners = new Map<string, Map<number, Listener>>();
let lastHandlerId = 0;

function dispatch(event: string, payload: unknown): void {
  const forEvent = listeners.get(event);
  if (!forEvent) return;
  for (const listener of [...forEvent.values()]) {
    try {
      listener.handler({ event, id: listener.eventId ?? 0, payload: payload as never });
    } catch (e) {
      reportCallbackError(e);
    }
  }
}

setEventSink(dispatch);

function forget(event: string, matches: (handlerId: number, listener: Listener) => boolean): void {
  const forEvent = listeners.get(event);
  if (!forEvent) return;
  for (const [handlerId, listener] of forEvent) if (matches(handlerId, listener)) forEvent.delete(handlerId);
  if (forEvent.size === 0) listeners.delete(event);
}

/**
 * Calls `handler` for every `event` the native side emits from now on. The handler is in place
 * before the native side is asked, so an event that races the answer is not lost.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const handlerId = ++lastHandlerId;
  const listener: Listener = { handler: handler as EventCallback<never> };
  let forEvent = listeners.get(event);
  if (!forEvent) listeners.set(event, (forEvent = new Map()));
  forEvent.set(handlerId, listener);

  let eventId: unknown;
  try {
    eventId = await command("plugin:event|listen", { event, handler: handlerId });
  } catch (e) {
    forget(event, (id) => id === handlerId);
    throw e;
  }
  if (typeof eventId !== "number") {
    forget(event, (id) => id === handlerId);
    throw `bad_response: listening to ${event} answered no event id`;
  }
  listener.eventId = eventId;

  let done = false;
  return async () => {
    if (done) return;
    done = true;
    await unlisten(event, eventId as number);
  };
}

/** Stops the registration `eventId` of `event`: locally at once, then on the native side. */
export async function unlisten(event: string, eventId: number): Promise<void> {
  forget(event, (_, listener) => listener.eventId === eventId);
  await command("plugin:event|unlisten", { event, eventId });
}
