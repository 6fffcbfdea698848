import { afterEach, describe, expect, it } from "vitest";
import { errReply, fakeNative, okReply, removeNative, settle } from "../test/native";
import {
  INITIAL,
  accountCall,
  codeFieldValue,
  commandProblem,
  normaliseCode,
  normaliseEmail,
  normaliseMessage,
  problemText,
  readAccountStatus,
  signInGate,
  signInReducer,
  type SignInState,
} from "./signin";

afterEach(() => {
  removeNative();
  localStorage.clear();
  signInGate.reset();
});

describe("normalisers", () => {
  it.each([
    ["  Ann@Example.COM ", "ann@example.com"],
    ["a@b.co", "a@b.co"],
    ["a@@b.co", null],
    ["@b.co", null],
    ["a@b@c.co", null],
    ["a@bco", null],
    ["a@.b.co", null],
    ["a@b.co.", null],
    ["a b@c.co", null],
    ["-a@b.co", null],
    ["a@b.c", "a@b.c"],
    ["a@bc", null],
    ["é@b.co", null],
    [`${"x".repeat(65)}@b.co`, null],
    ...['"', "'", "\\", "<", ">", "(", ")", ",", ";", ":", "[", "]", "`"].map(
      (c) => [`a${c}b@c.co`, null] as [string, null],
    ),
  ])("email %j gives %j", (text, email) => {
    expect(normaliseEmail(text)).toBe(email);
  });

  it("reads codes and keeps the field to digits", () => {
    expect([
      normaliseCode("123 456"),
      normaliseCode("123-456"),
      normaliseCode("12345"),
      normaliseCode("12345a"),
      normaliseCode(" 1234567"),
    ]).toEqual(["123456", "123456", null, null, null]);
    expect(codeFieldValue("", "123 456")).toBe("123456");
    expect(codeFieldValue("12", "12a")).toBe("12");
    expect(codeFieldValue("", "1234-5678")).toBe("");
    expect(codeFieldValue("", "12345678")).toBe("");
  });

  it.each([
    [
      { event: "code_rejected", tries_left: 1 },
      { event: "code_rejected", tries_left: 1 },
    ],
    [
      { event: "code_rejected", tries_left: 12 },
      { event: "code_rejected", tries_left: 10 },
    ],
    [
      { event: "code_rejected", tries_left: 2.7 },
      { event: "code_rejected", tries_left: 2 },
    ],
    [
      { event: "code_rejected", tries_left: -1 },
      { event: "code_rejected", tries_left: 0 },
    ],
    [{ event: "code_rejected" }, { event: "code_rejected", tries_left: 0 }],
    [
      { event: "failed", kind: "removed" },
      { event: "failed", kind: "removed" },
    ],
    [
      { event: "failed", kind: "Removed" },
      { event: "failed", kind: "failed" },
    ],
    [
      { event: "failed", kind: "a b" },
      { event: "failed", kind: "failed" },
    ],
    [{ event: "approved", extra: 1 }, { event: "approved" }],
    [{ event: "hello" }, null],
    ["code_needed", null],
    [null, null],
  ])("message %j", (raw, message) => {
    expect(normaliseMessage(raw)).toEqual(message);
  });

  it("turns command failures into problems", () => {
    expect(
      ["bad_email: x", "not_found: no zv", "bad_code: 6 digits", "spawn: x", "no_signin: ended"].map(commandProblem),
    ).toEqual(["bad_email", "no_zv", "wrong_code", "failed", "failed"]);
    expect(problemText("weird")).toBe("Signing in did not work. Try again.");
  });
});

describe("sign-in transitions", () => {
  const at = (over: Partial<SignInState>): SignInState => ({ ...INITIAL, email: "a@b.co", ...over });
  const msg = (message: object) => ({ type: "message" as const, message: normaliseMessage(message)! });

  it.each([
    ["valid address", INITIAL, { type: "submit_email", text: " A@B.co" }, at({ screen: "sending" })],
    ["refused address", at({}), { type: "submit_email", text: "nope" }, at({ problem: "bad_email" })],
    [
      "resend",
      at({ screen: "code", problem: "wrong_code", triesLeft: 2 }),
      { type: "resend" },
      at({ screen: "sending", resent: true }),
    ],
    [
      "code from code",
      at({ screen: "code", problem: "wrong_code", resent: true }),
      { type: "submit_code" },
      at({ screen: "checking", resent: true }),
    ],
    ["code twice", at({ screen: "checking" }), { type: "submit_code" }, at({ screen: "checking" })],
    ["change email", at({ screen: "code" }), { type: "change_email" }, at({})],
    ["command failure", at({ screen: "sending" }), { type: "failed", problem: "no_zv" }, at({ problem: "no_zv" })],
    [
      "code needed while sending",
      at({ screen: "sending", resent: true }),
      msg({ event: "code_needed" }),
      at({ screen: "code", resent: true }),
    ],
    [
      "code rejected",
      at({ screen: "checking" }),
      msg({ event: "code_rejected", tries_left: 3 }),
      at({ screen: "code", problem: "wrong_code", triesLeft: 3 }),
    ],
    ["signed in", at({ screen: "checking" }), msg({ event: "signed_in" }), at({ screen: "done" })],
    ["waiting", at({ screen: "checking" }), msg({ event: "waiting_for_approval" }), at({ screen: "signing" })],
    ["approved", at({ screen: "signing" }), msg({ event: "approved" }), at({ screen: "done" })],
    ["expired", at({ screen: "code", resent: true }), msg({ event: "expired" }), at({ problem: "expired" })],
    ["failed known", at({ screen: "checking" }), msg({ event: "failed", kind: "removed" }), at({ problem: "removed" })],
    [
      "failed unknown",
      at({ screen: "checking" }),
      msg({ event: "failed", kind: "gremlins" }),
      at({ problem: "failed" }),
    ],
    ["message on the email form", at({}), msg({ event: "code_needed" }), at({})],
    ["message after done", at({ screen: "done" }), msg({ event: "failed", kind: "busy" }), at({ screen: "done" })],
  ] as const)("%s", (_, state, action, next) => {
    expect(signInReducer(state as SignInState, action as never)).toEqual(next);
  });
});

describe("account status and gate", () => {
  it("reads the account status and never fails", async () => {
    fakeNative(() =>
      okReply({
        status: 200,
        json: {
          device_status: "pending",
          role: "home",
          device_name: "",
          join_check: "AB12",
          can_init: "yes",
          mode: "m",
        },
      }),
    );
    expect(await readAccountStatus()).toEqual({
      reachable: true,
      deviceStatus: "pending",
      role: "home",
      deviceName: null,
      joinCheck: "AB12",
      canInit: false,
      mode: "m",
    });
    fakeNative(() => okReply({ status: 200, json: { device_status: "weird", role: "home" } }));
    expect(await readAccountStatus()).toMatchObject({ deviceStatus: "signed_out", role: "none" });
    fakeNative(() => errReply("unreachable: zvd is not running"));
    expect(await readAccountStatus()).toMatchObject({ reachable: false, role: "none" });
  });

  it("maps refused account calls to errors", async () => {
    const { calls } = fakeNative(() => okReply({ status: 409, json: { error: "conflict", message: "taken" } }));
    await expect(accountCall("POST", "/v1/account/invite", { name: "x" })).rejects.toMatchObject({
      status: 409,
      code: "conflict",
      message: "taken",
    });
    expect(calls[0].args).toEqual({ method: "POST", path: "/v1/account/invite", body: { name: "x" } });
    fakeNative(() => okReply({ status: 500, json: null }));
    await expect(accountCall("GET", "/v1/account/status")).rejects.toMatchObject({
      code: "http_500",
      message: "ZV answered 500",
    });
  });

  it.each([
    ["a member", okReply({ status: 200, json: { device_status: "approved" } }), null, "app"],
    ["signed out", okReply({ status: 200, json: { device_status: "signed_out" } }), "1", "login"],
    ["unreachable after the welcome", errReply("unreachable: x"), "1", "app"],
    ["unreachable before the welcome", errReply("unreachable: x"), null, "login"],
  ])("decides once: %s", async (_, reply, onboarded, state) => {
    if (onboarded) localStorage.setItem("zvstream.onboarded", onboarded);
    const { calls } = fakeNative(() => reply);
    await Promise.all([signInGate.start(), signInGate.start()]);
    expect(signInGate.get()).toBe(state);
    expect(calls).toHaveLength(1);
  });

  it("leaves the sign-in by itself once the computer joined, and only from the sign-in", async () => {
    let status = "signed_out";
    fakeNative(() => okReply({ status: 200, json: { device_status: status } }));
    await signInGate.start();
    await signInGate.recheck();
    expect(signInGate.get()).toBe("login");
    status = "approved";
    await signInGate.recheck();
    await settle();
    expect(signInGate.get()).toBe("app");
  });
});
