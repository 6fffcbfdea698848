import { describe, expect, it, vi } from "vitest";
import { T0, resp, sampleAccount as account, scriptedNative, withFreshModel } from "../test/daemons";
import type { ApiError } from "./errors";
import { daemonFacade as facade } from "./facade";

withFreshModel();

describe("daemon calls and their errors", () => {
  it.each([
    [
      { status: 403, json: { error: "approval_denied", message: "no", pane: "screen" } },
      403,
      "approval_denied",
      "no",
      "forbidden",
    ],
    [{ status: 500, text: "boom happened" }, 500, "http_500", "boom happened", "error"],
    [{ status: 500 }, 500, "http_500", "zvd answered 500", "error"],
    [{ status: 503, json: { message: "Sunshine is down" } }, 503, "http_503", "DU Zozidi host is down", "dependency"],
  ])("a daemon answering %j", async (answer, status, code, message, kind) => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/clipboard", () => resp(answer));
    const error = (await facade.clipboardGet("acct.studio").then(
      () => null,
      (e: unknown) => e,
    )) as ApiError;
    expect(error).toMatchObject({ name: "ApiError", status, code, message, kind, device: "acct.studio" });
    if (status === 403) expect(error.extra).toEqual({ pane: "screen" });
  });

  it("maps a failing daemon_call and refuses unknown and offline computers before calling", async () => {
    const native = account();
    native.route("GET", "connect:box", "*", () => {
      throw "http_423:locked: the computer is locked";
    });
    await expect(facade.voiceInfo("acct.box")).rejects.toMatchObject({
      status: 423,
      code: "locked",
      kind: "locked",
      device: "acct.box",
    });
    await expect(facade.voiceInfo("acct.none")).rejects.toMatchObject({ code: "no_device" });
    native.route("GET", "connect:box", "/v1/info", () => {
      throw "unreachable: asleep";
    });
    vi.setSystemTime(T0 + 30_000);
    await facade.listDevices();
    const before = native.daemonCalls("/v1/voice").length;
    await expect(facade.voiceInfo("acct.box")).rejects.toMatchObject({
      code: "unreachable",
      message: "Box is offline.",
    });
    expect(native.daemonCalls("/v1/voice").length).toBe(before);
  });

  it("sends wake with its body and time limit to the chosen computer", async () => {
    const native = account();
    native.route("POST", "connect:studio", "/v1/wake", () => resp({ status: 200, json: { sent: true } }));
    expect(await facade.wake("acct.studio", "aa:bb:cc:dd:ee:ff")).toEqual({ sent: true });
    expect(native.daemonCalls("/v1/wake")[0]).toMatchObject({
      ip: "connect:studio",
      method: "POST",
      body: { mac: "aa:bb:cc:dd:ee:ff" },
      timeout_s: 150,
    });
  });

  it("names a remote listing's folder from its entries when the daemon does not", async () => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/files/list?path=%2Fsrv", () =>
      resp({
        status: 200,
        json: [
          { path: "/srv/a", name: "a", kind: "dir", size: 0 },
          { path: "/srv/b", name: "b", kind: "weird", size: "12", modified: 1_700_000_000 },
        ],
      }),
    );
    const listing = await facade.listFiles("acct.studio", "/srv");
    expect(listing.path).toBe("/srv");
    expect(listing.entries).toEqual([
      { name: "a", kind: "dir", size: 0, modified: undefined },
      { name: "b", kind: "file", size: 12, modified: "2023-11-14T22:13:20.000Z" },
    ]);
  });

  it("takes a screenshot's type from its header, else from the format asked", async () => {
    const native = account();
    native.route("GET", "connect:studio", "*", () =>
      resp({ status: 200, b64: "AAAA", headers: { "x-zv-width": "800" } }),
    );
    const shot = await facade.screenshot("acct.studio");
    expect(native.daemonCalls().pop()).toMatchObject({
      path: "/v1/screenshot?scale=0.5&format=jpeg",
      binary: true,
      timeout_s: 150,
    });
    expect(shot).toMatchObject({
      mime: "image/jpeg",
      url: "data:image/jpeg;base64,AAAA",
      bytes: 3,
      width: 800,
      height: 0,
      scale: 0.5,
    });
    native.route("GET", "connect:studio", "*", () =>
      resp({ status: 200, b64: "", headers: { "content-type": "image/webp; q=1" } }),
    );
    expect((await facade.screenshot("acct.studio", { format: "png", display: "2" })).mime).toBe("image/webp");
  });

  it("collects approvals from every usable computer and turns failures into issues", async () => {
    const native = account();
    native.route("GET", "connect:studio", "/v1/approvals", () =>
      resp({
        status: 200,
        json: {
          approvals: [
            {
              id: "r1",
              caller: "Laptop",
              scope: "run",
              endpoint: "POST /v1/run",
              summary: "ls",
              created_at: 1_740_830_000,
              requester_device: "me",
            },
          ],
        },
      }),
    );
    native.route("GET", "local", "/v1/approvals", () =>
      resp({ status: 200, json: [{ id: "r2", caller: "desk", scope: "view" }] }),
    );
    native.route("GET", "connect:box", "/v1/approvals", () => resp({ status: 404 }));
    const { items, issues } = await facade.listApprovals();
    expect(items.map((a) => [a.uid, a.deviceName, a.direct, a.mine])).toEqual([
      ["acct.me/r2", "Desk", undefined, true],
      ["acct.studio/r1", "Studio", true, true],
    ]);
    expect(items[0].expires_at).toBe(new Date(T0 + 120_000).toISOString());
    expect(issues).toEqual([
      { device: "acct.box", kind: "unavailable", message: "zvd answered 404" },
      { device: "acct.old", kind: "unreachable", message: "nothing at connect:old /v1/approvals" },
    ]);
    // A computer whose daemon lacks the info route still counts as usable; an old daemon's failure is its issue.
    expect(
      native
        .daemonCalls("/v1/approvals")
        .map((r) => r.ip)
        .sort(),
    ).toEqual(["connect:box", "connect:old", "connect:studio", "local"]);
  });

  it("explains a refused decision when this computer's key is not registered there", async () => {
    const native = account();
    native.command("approver_decide", () => resp({ status: 403, json: { error: "forbidden", message: "unsigned" } }));
    native.command("approver_info", () => ({ pubkey: "k", fingerprint: "abcd" }));
    native.route("GET", "connect:studio", "/v1/approvers", () =>
      resp({ status: 200, json: { approvers: [{ fingerprint: "other" }] } }),
    );
    await expect(facade.decideApproval("acct.studio", "r1", "approve")).rejects.toMatchObject({
      status: 403,
      code: "approver_not_registered",
      message:
        "This computer's approver key is not registered on acct.studio. Open Settings, Account, and run the one command shown there on acct.studio, once.",
    });
    expect(native.calls.find((c) => c.cmd === "approver_decide")?.args).toEqual({
      ip: "connect:studio",
      id: "r1",
      decision: "approve",
      remember: false,
      signed: true,
    });
    native.command("approver_info", () => {
      throw "keychain: locked";
    });
    await expect(facade.decideApproval("acct.studio", "r1", "deny")).rejects.toMatchObject({
      code: "forbidden",
      message: "unsigned",
    });
  });

  it("stops this computer's stream, or says it cannot find this computer", async () => {
    const native = scriptedNative();
    native.command("direct_devices", () => ({ available: false, reason: "error" }));
    native.command("tailscale_status", () => ({ devices: [] }));
    await expect(facade.stopStream()).rejects.toMatchObject({
      code: "no_device",
      message: "ZV cannot find this computer.",
      device: "",
    });
  });
});
