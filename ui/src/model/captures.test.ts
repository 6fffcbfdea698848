import { describe, expect, it } from "vitest";
import { T0, resp, sampleAccount as account, withFreshModel } from "../test/daemons";
import { daemonFacade as facade } from "./facade";

withFreshModel();

describe("captures", () => {
  it("asks for a capture and reads its record", async () => {
    const native = account();
    native.route("POST", "connect:studio", "/v1/captures", () =>
      resp({ status: 200, json: { id: 42, kind: "recording", created_at: 1_740_830_400, bytes: "2048", width: 1280, seconds: 3.5, display: 1, caller: "Desk", note: "demo" } }),
    );
    expect(await facade.captureCreate("acct.studio", { scale: 0.5, note: "demo" })).toEqual({
      id: "42",
      kind: "recording",
      created_at: "2025-03-01T12:00:00.000Z",
      mime: "image/png",
      bytes: 2048,
      width: 1280,
      display: 1,
      window: null,
      seconds: 3.5,
      caller: "Desk",
      note: "demo",
    });
    expect(native.daemonCalls("/v1/captures")[0]).toMatchObject({ method: "POST", body: { format: "png", scale: 0.5, note: "demo" }, timeout_s: 150 });

    native.route("POST", "connect:studio", "/v1/captures", () => resp({ status: 200, json: { id: "c", kind: "video", mime: "image/jpeg", height: null } }));
    const shot = await facade.captureCreate("acct.studio", { format: "jpeg" });
    expect(shot).toMatchObject({ kind: "screenshot", mime: "image/jpeg", created_at: new Date(T0).toISOString(), note: null, display: null });
    expect(shot).not.toHaveProperty("height");
    expect(shot).not.toHaveProperty("seconds");
  });
});
