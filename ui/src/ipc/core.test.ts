import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errReply, fakeNative, okReply, removeNative, settle } from "../test/native";

// Each test gets a fresh page load: channel ids start again from 1.
let core: typeof import("./core");
beforeEach(async () => {
  vi.resetModules();
  core = await import("./core");
});
afterEach(removeNative);

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    () => {
      throw new Error("expected a rejection");
    },
    (e: unknown) => e,
  );
}

describe("invoke", () => {
  it("sends the command envelope and resolves with the answer's value", async () => {
    const values: unknown[] = [42, "text", false, null, { nested: [1, { a: "b" }] }];
    let next = 0;
    const native = fakeNative(() => okReply(values[next++]));
    for (const value of values) expect(await core.invoke("daemon_call", { req: { ip: "local" } })).toEqual(value);
    expect(native.postMessage.mock.calls[0][0]).toBe(
      '{"cmd":"daemon_call","args":{"req":{"ip":"local"}},"top":true,"call":1}',
    );
    expect(native.postMessage.mock.calls.map(([text]) => JSON.parse(text).call)).toEqual([1, 2, 3, 4, 5]);
  });

  it("settles each call with the answer delivered under its number, in whatever order they come", async () => {
    // The message handler settles at once; the answers come later through the delivery point.
    const sent: number[] = [];
    window.webkit = {
      messageHandlers: {
        zv: {
          postMessage: async (text: string) => {
            sent.push(JSON.parse(text).call);
            return undefined;
          },
        },
      },
    };
    const first = core.invoke("a");
    const second = core.invoke("b");
    await Promise.resolve();
    expect(sent).toEqual([1, 2]);
    // Malformed numbers, unknown calls and a second answer to a settled call are dropped.
    for (const target of ["", "x", "-1", "1.0", "99", "12345678901234567"])
      core.deliver("reply", target, 0, okReply(0));
    core.deliver("reply", "2", 0, okReply("second"));
    core.deliver("reply", "2", 0, okReply("again"));
    core.deliver("reply", "1", 0, errReply("busy: try again"));
    expect(await second).toBe("second");
    expect(await rejection(first)).toBe("busy: try again");
  });

  it("sends the calls gathered in one turn in one message, and others alone", async () => {
    const sent: string[] = [];
    window.webkit = {
      messageHandlers: {
        zv: {
          postMessage: async (text: string) => {
            sent.push(text);
            for (const call of [JSON.parse(text)].flat())
              core.deliver("reply", String(call.call), 0, okReply(call.cmd));
            return undefined;
          },
        },
      },
    };
    // A fan-out: each call is made a few promise callbacks after the turn began.
    const later = async (cmd: string) => {
      await Promise.resolve();
      return core.invoke(cmd, { n: 1 });
    };
    core.gatherCalls();
    const together = Promise.all([core.invoke("a"), later("b"), later("c")]);
    expect(sent).toEqual([]);
    expect(await together).toEqual(["a", "b", "c"]);
    expect(await core.invoke("d")).toBe("d");
    expect(sent).toEqual([
      '[{"cmd":"a","args":{},"top":true,"call":1},{"cmd":"b","args":{"n":1},"top":true,"call":2},{"cmd":"c","args":{"n":1},"top":true,"call":3}]',
      '{"cmd":"d","args":{},"top":true,"call":4}',
    ]);
  });

  it("rejects every call of a message the native side cannot read with its refusal", async () => {
    window.webkit = {
      messageHandlers: { zv: { postMessage: async () => Promise.reject(new Error("invalid message: no call")) } },
    };
    core.gatherCalls();
    const calls = [core.invoke("a"), core.invoke("b")];
    expect(await Promise.all(calls.map(rejection))).toEqual(["invalid message: no call", "invalid message: no call"]);
  });

  it("takes an answer that comes before the message handler has settled", async () => {
    window.webkit = {
      messageHandlers: {
        zv: {
          postMessage: async (text: string) => {
            core.deliver("reply", String(JSON.parse(text).call), 0, okReply("early"));
            return undefined;
          },
        },
      },
    };
    expect(await core.invoke("a")).toBe("early");
  });

  it("takes the answers the reply to their message carries, and each call's answer once", async () => {
    window.webkit = {
      messageHandlers: {
        zv: {
          // The first two calls answered at once in the reply, with a number nobody waits for.
          postMessage: async (text: string) => {
            const [a, b] = [JSON.parse(text)].flat() as { call: number }[];
            return { [a.call]: okReply("at once"), [b.call]: errReply("busy: not now"), "99": okReply(0) };
          },
        },
      },
    };
    core.gatherCalls();
    const [a, b, c] = [core.invoke("a"), rejection(core.invoke("b")), core.invoke("c")];
    await settle();
    core.deliver("reply", "1", 0, okReply("again"));
    core.deliver("reply", "3", 0, okReply("later"));
    expect(await a).toBe("at once");
    expect(await b).toBe("busy: not now");
    expect(await c).toBe("later");
  });

  it("reads a large answer in a task of its own, and takes what came after it only then", async () => {
    window.webkit = { messageHandlers: { zv: { postMessage: async () => undefined } } };
    const seen: string[] = [];
    core.setEventSink((event) => seen.push(event));
    const large = core.invoke<string>("large").then((v) => seen.push(`large answer of ${v.length}`));
    const small = core.invoke<string>("small").then((v) => seen.push(`small answer ${v}`));
    const reply = (call: number, payload: string) => ({ kind: "reply", target: String(call), index: 0, payload });
    core.deliverAll(3, {
      "0": reply(1, okReply("x".repeat(1 << 17))),
      "1": { kind: "event", target: "after", index: 0, payload: "1" },
      "2": reply(2, okReply("s")),
    });
    core.deliver("event", "later still", 0, "2");
    expect(seen).toEqual([]);
    await Promise.all([large, small]);
    await settle();
    expect(seen).toEqual(["large answer of 131072", "after", "small answer s", "later still"]);
  });

  it("resolves with null when the answer carries no value", async () => {
    fakeNative(() => okReply());
    expect(await core.invoke("plugin:window|show")).toBeNull();
  });

  it("rejects with exactly the native error string", async () => {
    fakeNative(() => errReply("not_found: that stream is not running"));
    const error = await rejection(core.invoke("stream_stop", {}));
    expect(error).toBe("not_found: that stream is not running");
  });

  it("rejects with the message text when the handler itself fails", async () => {
    const native = fakeNative();
    native.postMessage.mockRejectedValueOnce(new Error("Command x not allowed by ACL"));
    expect(await rejection(core.invoke("x"))).toBe("Command x not allowed by ACL");
  });

  it.each([
    ["an object instead of text", { ok: true, value: 1 }],
    ["text that is not JSON", "{ok: true"],
    ["a JSON array", "[]"],
    ["a JSON string", '"fine"'],
    ["no ok member", '{"value":1}'],
    ["a failure without error text", '{"ok":false}'],
    ["a failure whose error is not text", '{"ok":false,"error":{"kind":"x"}}'],
    ["ok given as text", '{"ok":"true","value":1}'],
  ])("rejects a malformed answer (%s) with a bad_response string", async (_, reply) => {
    fakeNative(() => reply);
    const error = await rejection(core.invoke("platform_info"));
    expect(typeof error).toBe("string");
    expect(error).toMatch(/^bad_response: .*platform_info/);
  });

  it("rejects arguments that cannot be sent without calling the native side", async () => {
    const native = fakeNative();
    const looped: Record<string, unknown> = {};
    looped.self = looped;
    expect(await rejection(core.invoke("daemon_call", looped))).toMatch(/^bad_request: /);
    expect(native.postMessage).not.toHaveBeenCalled();
  });

  it("outside the application reports so and rejects every call with a string", async () => {
    removeNative();
    expect(core.insideApp()).toBe(false);
    expect(await rejection(core.invoke("plugin:app|version"))).toBe(core.OUTSIDE_APP_ERROR);
    fakeNative();
    expect(core.insideApp()).toBe(true);
  });

  it("exposes deliver, deliverOne, deliverAll, invoke and Channel on the page for the native side", () => {
    expect(window.__ZV_IPC__).toEqual({
      deliver: core.deliver,
      deliverOne: core.deliverOne,
      deliverAll: core.deliverAll,
      invoke: core.invoke,
      Channel: core.Channel,
    });
  });

  it("takes a batch of deliveries in order, and one alone, past malformed entries and a failing handler", async () => {
    // A native side that answers only through the batch below.
    window.webkit = { messageHandlers: { zv: { postMessage: async () => undefined } } };
    const a = core.invoke("a");
    const b = core.invoke("b");
    const seen: string[] = [];
    const channel = new core.Channel<number>((m) => {
      seen.push(`message ${m}`);
      if (m === 1) throw new Error("a handler fails");
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const reply = (call: number) => ({
      kind: "reply",
      target: String(call),
      index: 0,
      payload: okReply(`answer ${call}`),
    });
    core.deliverAll(5, {
      // Keys out of order in the object: the count and the keys set the order.
      "3": reply(2),
      "0": { kind: "channel", target: String(channel.id), index: 0, payload: "1" },
      "1": "not a delivery",
      "2": reply(1),
      "4": { kind: "channel", target: String(channel.id), index: 1, payload: "2" },
      "9": reply(99),
    });
    expect(seen).toEqual(["message 1", "message 2"]);
    expect(errors).toHaveBeenCalledTimes(1);
    // One handed over alone is taken the same way.
    expect(() => core.deliverOne("channel", String(channel.id), 2, "1")).not.toThrow();
    expect(seen).toEqual(["message 1", "message 2", "message 1"]);
    expect(errors).toHaveBeenCalledTimes(2);
    expect(await Promise.all([a, b])).toEqual(["answer 1", "answer 2"]);
    for (const bad of [
      [-1, {}],
      [1.5, {}],
      ["2", {}],
      [1, null],
      [1, "batch"],
    ])
      core.deliverAll(bad[0], bad[1]);
    errors.mockRestore();
  });
});

describe("channels", () => {
  function received<T>(channel: import("./core").Channel<T>): T[] {
    const got: T[] = [];
    channel.onmessage = (m) => got.push(m);
    return got;
  }
  const send = (id: number, index: number, message: unknown) =>
    core.deliver("channel", String(id), index, JSON.stringify(message));

  it("travel in the arguments as channel references numbered from 1", async () => {
    const native = fakeNative();
    const first = new core.Channel();
    const second = new core.Channel();
    await core.invoke("files_download", { onEvent: second, other: first });
    expect(native.calls[0].args).toEqual({ onEvent: "__CHANNEL__:2", other: "__CHANNEL__:1" });
  });

  it("hand messages over in index order whatever order they arrive in", () => {
    const channel = new core.Channel<{ type: string; n: number }>();
    const got = received(channel);
    const steps: Array<[number, number[]]> = [
      [2, []],
      [0, [0]],
      [3, [0]],
      [1, [0, 1, 2, 3]],
      [1, [0, 1, 2, 3]], // a repeated index is dropped
      [4, [0, 1, 2, 3, 4]],
    ];
    for (const [index, expected] of steps) {
      send(channel.id, index, { type: "progress", n: index });
      expect(got.map((m) => m.n)).toEqual(expected);
    }
  });

  it("hold messages until a handler is set, then hand them over in order", () => {
    const channel = new core.Channel<number>();
    send(channel.id, 1, 11);
    send(channel.id, 0, 10);
    const got = received(channel);
    send(channel.id, 2, 12);
    expect(got).toEqual([10, 11, 12]);
  });

  it("keep delivering after a handler throws", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: number[] = [];
    const channel = new core.Channel<number>((m) => {
      got.push(m);
      if (m === 0) throw new Error("handler bug");
    });
    send(channel.id, 1, 1);
    send(channel.id, 0, 0);
    expect(got).toEqual([0, 1]);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it("take a message's data from the text passed beside it, in order with the others", () => {
    const channel = new core.Channel<unknown>();
    const got = received(channel);
    const text = 'line "one"\r\n\u001b[0m'.repeat(1000);
    core.deliver("channel-data", String(channel.id), 1, JSON.stringify({ kind: "binary", bytes: 9 }), text);
    send(channel.id, 0, { kind: "open" });
    core.deliver(
      "channel-data",
      String(channel.id),
      2,
      JSON.stringify({ kind: "binary", data: "stale", bytes: 0 }),
      "",
    );
    expect(got).toEqual([
      { kind: "open" },
      { kind: "binary", bytes: 9, data: text },
      { kind: "binary", data: "", bytes: 0 },
    ]);
  });

  it("drop messages for unknown or closed channels and malformed deliveries", () => {
    const channel = new core.Channel<unknown>();
    const got = received(channel);
    const closed = new core.Channel<unknown>();
    const closedGot = received(closed);
    closed.close();
    const id = String(channel.id);
    const bad: Array<[unknown, unknown, unknown, unknown, unknown?]> = [
      ["channel", "99", 0, "1"], // nobody made channel 99
      ["channel", String(closed.id), 0, "1"],
      ["channel", id, 0, "{not json"],
      ["channel", id, -1, "1"],
      ["channel", id, 0.5, "1"],
      ["channel", id, "0", "1"],
      ["channel", `${id}.0`, 0, "1"],
      ["channel", ` ${id}`, 0, "1"],
      ["channel", Number(id), 0, "1"],
      ["channel", id, 0, 1],
      ["message", id, 0, "1"],
      ["channel-data", id, 0, '{"kind":"binary"}'], // no text for its data
      ["channel-data", id, 0, "1", "text"], // not an object to carry it
    ];
    for (const args of bad) expect(() => core.deliver(...args)).not.toThrow();
    expect(got).toEqual([]);
    expect(closedGot).toEqual([]);
    send(channel.id, 0, "fine");
    expect(got).toEqual(["fine"]);
  });
});
