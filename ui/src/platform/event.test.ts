import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errReply, fakeNative, okReply, removeNative } from "../test/native";
import type { Call } from "../test/native";

let core: typeof import("../ipc/core");
let events: typeof import("./event");
beforeEach(async () => {
  vi.resetModules();
  core = await import("../ipc/core");
  events = await import("./event");
});
afterEach(removeNative);

const emit = (event: string, payload: unknown) => core.deliver("event", event, 0, JSON.stringify(payload));

// The native side numbers registrations from 100 so its ids differ from the page's handler ids.
function nativeWithEventIds() {
  let lastEventId = 99;
  return fakeNative((call: Call) => (call.cmd === "plugin:event|listen" ? okReply(++lastEventId) : okReply(null)));
}

describe("events", () => {
  it("reach every listener of that name with the parsed payload, and no other", async () => {
    const native = nativeWithEventIds();
    const seen: string[] = [];
    await events.listen<{ name: string }>("stream-exit", (e) => seen.push(`a:${e.id}:${e.payload.name}`));
    await events.listen<{ name: string }>("stream-exit", (e) => seen.push(`b:${e.id}:${e.payload.name}`));
    await events.listen("helper-line", () => seen.push("other"));

    emit("stream-exit", { name: "studio" });
    expect(seen).toEqual(["a:100:studio", "b:101:studio"]);
    expect(native.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:event|listen", { event: "stream-exit", handler: 1 }],
      ["plugin:event|listen", { event: "stream-exit", handler: 2 }],
      ["plugin:event|listen", { event: "helper-line", handler: 3 }],
    ]);
  });

  it("hand the whole event object to the handler", async () => {
    nativeWithEventIds();
    const handler = vi.fn();
    await events.listen("zvstream-open", handler);
    emit("zvstream-open", "/computers/studio");
    expect(handler).toHaveBeenCalledWith({ event: "zvstream-open", id: 100, payload: "/computers/studio" });
  });

  it("stop at unlisten, locally at once and on the native side once", async () => {
    const native = nativeWithEventIds();
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await events.listen("tray-stop-stream", first);
    await events.listen("tray-stop-stream", second);

    await stopFirst();
    await stopFirst();
    emit("tray-stop-stream", null);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    const unlistens = native.calls.filter((c) => c.cmd === "plugin:event|unlisten");
    expect(unlistens.map((c) => c.args)).toEqual([{ event: "tray-stop-stream", eventId: 100 }]);

    await events.unlisten("tray-stop-stream", 101);
    emit("tray-stop-stream", null);
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("deliver an event that arrives before the native side's answer", async () => {
    let answer: (reply: string) => void = () => {};
    const native = fakeNative();
    native.postMessage.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const handler = vi.fn();
    const listening = events.listen("helper-exit", handler);
    emit("helper-exit", { id: 3 });
    answer(okReply(7));
    await listening;
    emit("helper-exit", { id: 4 });
    expect(handler.mock.calls.map(([e]) => [e.id, e.payload])).toEqual([
      [0, { id: 3 }],
      [7, { id: 4 }],
    ]);
  });

  it.each([
    [
      "a refusal",
      errReply("Command plugin:event|listen not allowed by ACL"),
      "Command plugin:event|listen not allowed by ACL",
    ],
    ["an answer without an event id", okReply("7"), "bad_response: listening to stream-event answered no event id"],
  ])("fail on %s and leave no handler behind", async (_, reply, error) => {
    fakeNative(() => reply);
    const handler = vi.fn();
    await expect(events.listen("stream-event", handler)).rejects.toBe(error);
    emit("stream-event", {});
    expect(handler).not.toHaveBeenCalled();
  });

  it("keep calling the other handlers when one throws, and ignore unparsable payloads", async () => {
    nativeWithEventIds();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const later = vi.fn();
    await events.listen("stream-event", () => {
      throw new Error("screen bug");
    });
    await events.listen("stream-event", later);
    core.deliver("event", "stream-event", 0, "{broken");
    expect(later).not.toHaveBeenCalled();
    emit("stream-event", { kind: "started" });
    expect(later).toHaveBeenCalledTimes(1);
    expect(errors).toHaveBeenCalledTimes(1);
  });
});
