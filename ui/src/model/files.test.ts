import { afterEach, describe, expect, it, vi } from "vitest";
import { deliver } from "../ipc/core";
import { deferred, errReply, fakeNative, okReply, removeNative, settle } from "../test/native";
import { errorView } from "./errors";
import { listFiles, transfer, type TransferMessage } from "./files";

vi.mock("./devices", async (actual) => ({
  ...(await actual<typeof import("./devices")>()),
  resolveDevice: async (id: string) => ({ id, ip: "connect:studio" }),
}));

afterEach(removeNative);

describe("a transfer's progress channel", () => {
  it("carries messages while the transfer runs and is closed once it ends", async () => {
    const answer = deferred<string>();
    const native = fakeNative(() => answer.promise);
    const seen: TransferMessage[] = [];
    transfer(
      { direction: "down", deviceId: "acct.studio", localPath: "/home/u", zaduzuPath: "/a.txt", name: "a.txt" },
      (m) => seen.push(m),
    );
    await vi.waitFor(() => expect(native.calls).toHaveLength(1));
    const channel = String(native.calls[0].args.onEvent).replace("__CHANNEL__:", "");
    deliver("channel", channel, 0, JSON.stringify({ type: "progress", done: 1, total: 2 }));
    expect(seen).toHaveLength(1);
    answer.resolve(okReply(null));
    await settle();
    deliver("channel", channel, 1, JSON.stringify({ type: "progress", done: 2, total: 2 }));
    expect(seen).toHaveLength(1);
  });
});

describe("a listing of this computer's folders", () => {
  it("fails as this computer's failure, never as another computer that cannot be reached", async () => {
    fakeNative(() => errReply("/root/private: Permission denied"));
    const failure = await listFiles("local", "/root/private").catch((e: unknown) => e);
    expect(errorView(failure)).toEqual({
      kind: "local",
      title: "Something went wrong on this computer",
      message: "/root/private: Permission denied",
    });
  });
});
