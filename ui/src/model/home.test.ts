import { afterEach, describe, expect, it } from "vitest";
import { errReply, fakeNative, okReply, removeNative, type Call } from "../test/native";
import {
  BAD_CODE_TEXT,
  approveJoinRequest,
  approvalCheck,
  homeErrorText,
  homeFailureText,
  joinCode,
  joinHome,
  joinRequestLine,
  makeInvite,
  parseJoinRequests,
} from "./home";

afterEach(removeNative);

const CODE = "zvj3.ABCDEFGHIJKLMNOP";

describe("join requests", () => {
  it("keeps only elements with a usable id and cleans what the asking computer sent", () => {
    const list = parseJoinRequests({
      pending: [
        { id: "a b", name: "Spaced" },
        { id: "x".repeat(65), name: "Too long an id" },
        { name: "No id" },
        "not an object",
        {
          id: "long",
          name: "N".repeat(70),
          os: "o".repeat(40),
          fingerprint: "f".repeat(40),
          lan_ip: "192.168.1.7",
          matches_invite: true,
        },
        { id: "plain", name: "", lan_ip: "192.168.01.7", matches_invite: "yes" },
        { id: "tricky_1-", name: "Evil\u202Egpj.exe\u200B  Box\n2", os: 7, lan_ip: "256.1.1.1" },
      ],
    });
    expect(list).toEqual([
      {
        id: "long",
        name: "N".repeat(64),
        os: "o".repeat(32),
        fingerprint: "f".repeat(32),
        lanIp: "192.168.1.7",
        matchesInvite: true,
      },
      { id: "plain", name: "A computer", os: "", fingerprint: "", lanIp: null, matchesInvite: false },
      { id: "tricky_1-", name: "Evilgpj.exe Box 2", os: "", fingerprint: "", lanIp: null, matchesInvite: false },
    ]);
  });

  it.each([null, [], { pending: "x" }, { pending: { pending: [{ id: "a" }] } }, "text"])(
    "reads %j as no requests",
    (answer) => {
      expect(parseJoinRequests(answer)).toEqual([]);
    },
  );

  it("describes a request with what is known of it", () => {
    const base = { id: "a", name: "Tower", os: "", fingerprint: "", lanIp: null, matchesInvite: true };
    expect(joinRequestLine(base)).toBe("Tower asked to join");
    expect(joinRequestLine({ ...base, os: "linux", lanIp: "10.0.0.4" })).toBe(
      "Tower (linux) asked to join from 10.0.0.4 on your home network",
    );
  });
});

describe("codes", () => {
  it.each([
    [`  ${CODE}\n`, CODE],
    ["zvj3.ABCDEFGHIJKLMNO", null], // 15 characters after the prefix
    ["zvj3.abc_def-ghi=jkl0", "zvj3.abc_def-ghi=jkl0"],
    ["zvj3.ABCDEFGH IJKLMNOP", null],
    ["ZVJ3.ABCDEFGHIJKLMNOP", null],
    [`zvj3.${"a".repeat(2043)}`, `zvj3.${"a".repeat(2043)}`],
    [`zvj3.${"a".repeat(2044)}`, null],
  ])("join code %j gives %j", (text, code) => {
    expect(joinCode(text)).toBe(code);
  });

  it.each([
    ["ab-C1", "abC1"],
    [" a b c d ", "abcd"],
    ["K7Q", null],
    ["K7QX5", null],
    ["K7Q!", null],
  ])("approval check %j gives %j", (text, check) => {
    expect(approvalCheck(text)).toBe(check);
  });
});

describe("error texts", () => {
  it.each([
    ["bad_code", "Custom.", "Custom."],
    ["bad_code", null, BAD_CODE_TEXT],
    ["bad_code", "", ""],
    ["forbidden", "", "Not allowed. If you typed the 4-character check wrong several times, make a new code."],
    ["forbidden", "Nope.", "Nope."],
    ["cancelled", "whatever", "Cancelled."],
    ["timeout", null, "This took too long. Make sure both computers are on the same network and try again."],
    ["timeout", "", ""],
    ["unreachable", null, "ZV is not running on this computer. Open it and try again."],
    ["unreachable", "", ""],
    ["failed", "  two\n\tlines  ", "two lines"],
    ["failed", "x".repeat(400), "x".repeat(300)],
    ["failed", " \n", "That did not work. Try again."],
    [null, null, "That did not work. Try again."],
  ])("%s with %j reads %j", (code, message, text) => {
    expect(homeErrorText(code, message)).toBe(text);
  });

  it("reads a daemon's refusal with an empty message as the sentence of its code", () => {
    expect(homeFailureText("forbidden: ")).toBe(
      "Not allowed. If you typed the 4-character check wrong several times, make a new code.",
    );
    expect(homeFailureText("unreachable: ")).toBe("");
  });
});

/** Answers account_call with `answer(method, path, body)` and account_join with `join(args)`. */
function account(
  answer: (method: string, path: string, body: unknown) => unknown,
  join: (args: Record<string, unknown>) => string = () => errReply("unsupported: no"),
) {
  return fakeNative((call: Call) => {
    if (call.cmd === "account_join") return join(call.args);
    if (call.cmd !== "account_call") return errReply("unsupported: no");
    return okReply(answer(String(call.args.method), String(call.args.path), call.args.body));
  });
}

describe("owner's calls", () => {
  it("refuses an invite answer without a valid code", async () => {
    account(() => ({ status: 200, json: { join_code: "zvj3.short", expires_in: 600 } }));
    await expect(makeInvite()).rejects.toMatchObject({
      status: 0,
      code: "bad_response",
      message: "ZV did not return a home-network join code.",
    });
    const { calls } = account(() => ({ status: 200, json: { join_code: ` ${CODE} ` } }));
    expect(await makeInvite()).toBe(CODE);
    expect(calls[0].args).toEqual({ method: "POST", path: "/v1/account/invite", body: {} });
  });

  it("checks the typed characters before asking, then sends them with the id encoded", async () => {
    const { calls } = account(() => ({ status: 200, json: {} }));
    await expect(approveJoinRequest("a", "K7Q")).rejects.toMatchObject({
      code: "bad_request",
      message: "Type the 4 characters shown on the other computer.",
    });
    expect(calls).toHaveLength(0);
    await approveJoinRequest("r-1_x", "k7 - Qx");
    expect(calls[0].args).toEqual({
      method: "POST",
      path: "/v1/account/pending/r-1_x/approve",
      body: { confirm: "k7Qx" },
    });
  });
});

describe("joining", () => {
  it("refuses a code that is not one without calling the native side", async () => {
    const { calls } = account(() => null);
    expect(await joinHome("zvj3.ABCDEFGHIJKLMNO")).toEqual({ ok: false, message: BAD_CODE_TEXT });
    expect(calls).toHaveLength(0);
  });

  it.each([
    [
      "a join",
      okReply({ ok: true, check: "Ab12", fingerprint: "ff", name: "Desk", error: null, message: null }),
      { ok: true, check: "Ab12", name: "Desk" },
    ],
    [
      "a join with an odd check",
      okReply({ ok: true, check: "<b>toolong", name: 5 }),
      { ok: true, check: null, name: null },
    ],
    ["a refused code", okReply({ ok: false, error: "bad_code", message: null }), { ok: false, message: BAD_CODE_TEXT }],
    [
      "a failed run",
      okReply({ ok: false, error: "failed", message: "The code ran\nout." }),
      { ok: false, message: "The code ran out." },
    ],
    ["an answer that is not an object", okReply([1, 2]), { ok: false, message: "That did not work. Try again." }],
    ["a rejected call", errReply("timeout: "), { ok: false, message: "" }],
    [
      "a missing tool",
      errReply("not_found: the zv command line tool is not installed"),
      { ok: false, message: "the zv command line tool is not installed" },
    ],
  ])("reads %s", async (_, reply, outcome) => {
    const { calls } = account(
      () => null,
      () => reply,
    );
    expect(await joinHome(` ${CODE} `)).toEqual(outcome);
    expect(calls[0]).toMatchObject({ cmd: "account_join", args: { code: CODE, name: null } });
  });
});
