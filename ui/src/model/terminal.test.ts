import { describe, expect, it } from "vitest";
import { deliver } from "../ipc/core";
import { deferred, settle } from "../test/native";
import { sampleAccount as account, scriptedNative, withFreshModel } from "../test/daemons";
import { daemonFacade as facade } from "./facade";
import { base64ToBytes } from "../base/bytes";
import { ACK_STEP, INPUT_PIECE, bytesToBase64 } from "./terminal";
import bridgeHeader from "../../../src/ws/bridge.hpp?raw";
import queueHeader from "../../../src/net/ws_queue.hpp?raw";

withFreshModel();

// The native bound that a constant of the form `name = <n>u << <shift>;` sets in a header's text.
function nativeBound(header: string, name: string): number {
  const found = new RegExp(`${name} = (\\d+)u << (\\d+);`).exec(header);
  if (!found) throw new Error(`${name} is not set as this test reads it`);
  return Number(found[1]) * 2 ** Number(found[2]);
}

describe("limits the native side holds the terminal to", () => {
  it("acknowledges output in steps below the bound of unacknowledged output, so a step owed never holds it back", () => {
    // At or above the bound, the native side would stop before the page owed a whole step: a stall for good.
    expect(ACK_STEP).toBeLessThan(nativeBound(bridgeHeader, "ws_unacked_limit"));
  });

  it("sends input in pieces that fit the input the native side lets wait", () => {
    expect(INPUT_PIECE).toBeLessThanOrEqual(nativeBound(queueHeader, "ws_input_limit"));
  });
});

describe("Base64", () => {
  it("round-trips Base64 across slice boundaries", () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });
});

describe("terminal", () => {
  function terminalNative() {
    const native = account();
    native.command("ws_open", () => 7);
    native.command("ws_send", () => null);
    native.command("ws_close", () => null);
    return native;
  }

  /** Sends the socket's messages on the channel given to ws_open, in order. */
  function socketEvents(native: ReturnType<typeof scriptedNative>) {
    const open = native.calls.find((c) => c.cmd === "ws_open");
    const channel = String(open?.args.onEvent).replace("__CHANNEL__:", "");
    let index = 0;
    return (...events: unknown[]) => events.forEach((e) => deliver("channel", channel, index++, JSON.stringify(e)));
  }

  it("opens a terminal on the computer and hands its output, exit and end to the handlers", async () => {
    const native = terminalNative();
    const seen: unknown[] = [];
    await facade.openTerminal(
      "acct.studio",
      { cols: 120, rows: 40 },
      {
        onData: (text) => seen.push(["data", text]),
        onExit: (code) => seen.push(["exit", code]),
        onClose: (reason) => seen.push(["close", reason]),
      },
    );
    expect(native.calls.find((c) => c.cmd === "ws_open")?.args).toMatchObject({
      ip: "connect:studio",
      path: "/v1/terminal?cols=120&rows=40",
    });
    socketEvents(native)(
      { kind: "open" },
      { kind: "binary", data: "héllo $ ", bytes: 9 },
      { kind: "binary", bytes: 3 },
      { kind: "text", data: "{not json" },
      { kind: "text", data: '{"type":"title","text":"x"}' },
      { kind: "text", data: '{"type":"exit","code":3}' },
      { kind: "text", data: '{"type":"exit","code":"3"}' },
      { kind: "close", reason: "closed by remote" },
      { kind: "binary", data: "A", bytes: 1 },
    );
    expect(seen).toEqual([
      ["data", "héllo $ "],
      ["exit", 3],
      ["exit", null],
      ["close", "closed by remote"],
    ]);
  });

  it("sends keys as bytes and resizes as text, one after another, going on past a closed socket", async () => {
    const native = terminalNative();
    const refused: string[] = [];
    const session = await facade.openTerminal(
      "acct.studio",
      { cols: 80, rows: 24 },
      { onInputRefused: (reason) => refused.push(reason) },
    );
    native.command("ws_send", () => {
      throw "socket closed";
    });
    session.send("ls é\n");
    session.send(new Uint8Array([0, 255, 3]));
    session.resize(100, 30);
    await settle();
    session.close();
    await settle();
    expect(refused).toEqual([]); // the close message tells of a closed socket
    const sent = native.calls.filter((c) => c.cmd === "ws_send" || c.cmd === "ws_close").map((c) => [c.cmd, c.args]);
    expect(sent).toEqual([
      ["ws_send", { id: 7, kind: "binary", data: bytesToBase64(new TextEncoder().encode("ls é\n")) }],
      ["ws_send", { id: 7, kind: "binary", data: "AP8D" }],
      ["ws_send", { id: 7, kind: "text", data: '{"type":"resize","cols":100,"rows":30}' }],
      ["ws_close", { id: 7 }],
    ]);
  });

  it("sends a long paste in pieces, each once the last is answered, and after a refusal drops what waits and says why", async () => {
    const native = terminalNative();
    const answers: Array<ReturnType<typeof deferred>> = [];
    native.command("ws_send", () => {
      answers.push(deferred());
      return answers[answers.length - 1].promise;
    });
    const refused: string[] = [];
    const session = await facade.openTerminal(
      "acct.studio",
      { cols: 80, rows: 24 },
      { onInputRefused: (reason) => refused.push(reason) },
    );
    const sent = () =>
      native.calls.filter((c) => c.cmd === "ws_send").map((c) => c.args as { kind: string; data: string });
    const paste = new Uint8Array(3 * INPUT_PIECE + 100).map((_, i) => (i * 31) % 251);

    session.send(paste);
    session.send("typed after the paste");
    await settle();
    expect(sent().length).toBe(1); // the next piece waits for the answer to this one
    answers[0].resolve(null);
    await settle();
    answers[1].resolve(null);
    await settle();
    sent().forEach((m, i) =>
      expect(m.data).toBe(bytesToBase64(paste.subarray(i * INPUT_PIECE, (i + 1) * INPUT_PIECE))),
    );
    expect(sent().length).toBe(3);

    // The third piece is refused: the rest of the paste and the keys typed after it never go.
    answers[2].reject("the terminal has taken none of the input for 30 s");
    await settle();
    expect(sent().length).toBe(3);
    expect(refused).toEqual(["the terminal has taken none of the input for 30 s"]);

    // Input given afterwards goes again, in order.
    session.send("later");
    session.resize(90, 20);
    await settle();
    answers[3].resolve(null);
    await settle();
    expect(sent().slice(3)).toEqual([
      { id: 7, kind: "binary", data: bytesToBase64(new TextEncoder().encode("later")) },
      { id: 7, kind: "text", data: '{"type":"resize","cols":90,"rows":20}' },
    ]);
    expect(refused.length).toBe(1);

    // Closing drops what still waits.
    session.send("never");
    session.close();
    answers[4].resolve(null);
    await settle();
    expect(sent().length).toBe(5);
  });

  it("acknowledges drawn output in whole steps only, from the socket's id on: an echo costs no call", async () => {
    const native = terminalNative();
    native.command("ws_ack", () => null);
    const answer = deferred<number>();
    native.command("ws_open", () => answer.promise);
    const pending: Array<() => void> = [];
    let opened = false;
    const opening = facade.openTerminal(
      "acct.studio",
      { cols: 80, rows: 24 },
      { onData: (_, drawn) => pending.push(drawn) },
    );
    // Output that comes before the open's answer is owed until the socket's id is known.
    await settle();
    const events = socketEvents(native);
    const big = ACK_STEP / 4;
    events({ kind: "open" }, ...Array.from({ length: 5 }, () => ({ kind: "binary", data: "y", bytes: big })));
    for (let i = 0; i < 5; i++) pending.shift()?.();
    await settle();
    expect(native.count("ws_ack")).toBe(0);
    void opening.then(() => (opened = true));
    answer.resolve(7);
    await settle();
    expect(opened).toBe(true);
    const acks = () => native.calls.filter((c) => c.cmd === "ws_ack").map((c) => c.args.bytes);
    expect(acks()).toEqual([5 * big]);
    // Keys' echoes, all drawn: less than a step is owed, which holds nothing back.
    events(...Array.from({ length: 3 }, () => ({ kind: "binary", data: "x", bytes: 1 })));
    for (let i = 0; i < 3; i++) pending.shift()?.();
    await settle();
    expect(acks()).toEqual([5 * big]);
    events(...Array.from({ length: 6 }, () => ({ kind: "binary", data: "y", bytes: big })));
    for (let i = 0; i < 3; i++) pending.shift()?.();
    await settle();
    expect(acks()).toEqual([5 * big]); // three quarters of a step and the echoes drawn, three chunks still to draw
    pending.shift()?.();
    await settle();
    expect(acks()).toEqual([5 * big, ACK_STEP + 3]);
    pending.shift()?.();
    pending.shift()?.();
    await settle();
    expect(acks()).toEqual([5 * big, ACK_STEP + 3]);
    expect(native.calls.filter((c) => c.cmd === "ws_ack").every((c) => c.args.id === 7)).toBe(true);
  });

  it("acknowledges text messages as they come, whatever they say, while output waits until it is drawn", async () => {
    // The native side holds text back like output: were it never acknowledged, a daemon that speaks
    // in text would stall the terminal for good.
    const native = terminalNative();
    native.command("ws_ack", () => null);
    const pending: Array<() => void> = [];
    await facade.openTerminal("acct.studio", { cols: 80, rows: 24 }, { onData: (_, drawn) => pending.push(drawn) });
    const events = socketEvents(native);
    const acks = () => native.calls.filter((c) => c.cmd === "ws_ack").map((c) => c.args.bytes);
    const half = ACK_STEP / 2;
    events(
      { kind: "open" },
      { kind: "binary", data: "drawn later", bytes: half },
      { kind: "text", data: "{not json", bytes: half },
      { kind: "text", data: '{"type":"title","text":"x"}', bytes: half },
    );
    await settle();
    expect(acks()).toEqual([ACK_STEP]);
    pending.shift()?.();
    await settle();
    expect(acks()).toEqual([ACK_STEP]); // half a step owed holds nothing back
  });

  it("fails with the daemon's refusal, and refuses an offline computer before opening", async () => {
    const native = terminalNative();
    native.command("ws_open", () => {
      throw "http_403:approval_denied: no";
    });
    await expect(facade.openTerminal("acct.studio", { cols: 80, rows: 24 }, {})).rejects.toMatchObject({
      status: 403,
      code: "approval_denied",
      message: "no",
      device: "acct.studio",
    });
    await expect(facade.openTerminal("acct.none", { cols: 80, rows: 24 }, {})).rejects.toMatchObject({
      code: "no_device",
    });
    expect(native.count("ws_open")).toBe(1);
  });
});
