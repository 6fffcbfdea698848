import { describe, expect, it } from "vitest";
import { FrameWriter } from "./frame-writer";

describe("FrameWriter", () => {
  it("writes at once when idle, writes what comes while the widget is busy once per frame, each chunk as it came, and reports each chunk drawn", () => {
    const writes: string[] = [];
    const finish: Array<() => void> = [];
    const frames: Array<() => void> = [];
    const writer = new FrameWriter(
      (text, done) => {
        writes.push(text);
        finish.push(done);
      },
      (fn) => frames.push(fn),
    );
    const drawn: string[] = [];
    writer.push("a", () => drawn.push("a"));
    expect(writes).toEqual(["a"]); // an echo is not held back
    writer.push("b", () => drawn.push("b"));
    writer.push("c", () => drawn.push("c"));
    expect(writes).toEqual(["a"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a"]);
    expect(frames).toHaveLength(1);
    writer.push("d", () => drawn.push("d")); // a frame is already due: it takes this too
    frames.shift()?.();
    // Not joined: a flood's chunks are large, and a joined copy of them is garbage the page holds.
    expect(writes).toEqual(["a", "b", "c", "d"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b"]);
    writer.push("e", () => drawn.push("e")); // the widget is still busy with c and d
    expect(writes).toHaveLength(4);
    finish.shift()?.();
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b", "c", "d"]);
    expect(frames).toHaveLength(1);
    frames.shift()?.();
    expect(writes).toEqual(["a", "b", "c", "d", "e"]);
    finish.shift()?.();
    expect(drawn).toEqual(["a", "b", "c", "d", "e"]);
    expect(frames).toHaveLength(0);
    writer.push("f", () => drawn.push("f")); // idle again
    expect(writes).toEqual(["a", "b", "c", "d", "e", "f"]);
  });

  it("writes nothing after it is disposed", () => {
    const writes: string[] = [];
    const frames: Array<() => void> = [];
    let finish = () => {};
    const writer = new FrameWriter(
      (text, done) => {
        writes.push(text);
        finish = done;
      },
      (fn) => frames.push(fn),
    );
    writer.push("a", () => {});
    writer.push("b", () => {});
    writer.dispose();
    finish();
    frames.forEach((fn) => fn());
    writer.push("c", () => {});
    expect(writes).toEqual(["a"]);
  });
});
