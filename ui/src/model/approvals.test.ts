import { describe, expect, it } from "vitest";
import { T0, deviceRecord, withFreshModel } from "../test/daemons";
import {
  REDACTED_SUMMARY,
  approvalMatches,
  approvalRecord,
  clockText,
  decidableHere,
  scopeLabel,
  secondsLeft,
  type Approval,
} from "./approvals";

withFreshModel();

describe("scope labels", () => {
  it.each([
    ["files", " post /x", "Change files"],
    ["files", "GET /x", "Read files"],
    ["files", "POSTAL", "Read files"],
    ["control", "", "Control the mouse and keyboard"],
    ["nope", "", "Do something on this computer"],
  ])("scopeLabel(%s, %s)", (scope, endpoint, label) => {
    expect(scopeLabel(scope, endpoint)).toBe(label);
  });
});

describe("approval helpers", () => {
  const base: Approval = {
    uid: "acct.studio/r1",
    id: "r1",
    caller: "Desk",
    scope: "run",
    endpoint: "POST /v1/run",
    summary: "ls -l",
    device: "acct.studio",
    created_at: "2025-03-01T11:59:00.000Z",
    expires_at: "2025-03-01T12:02:00.000Z",
  };
  const hidden: Approval = { ...base, summary: REDACTED_SUMMARY, redacted: true };

  it.each([
    ["another device", base, "acct.box", /run/, undefined, false],
    ["no pattern", base, "acct.studio", undefined, undefined, true],
    ["pattern found", base, "acct.studio", /\/v1\/run$/, "view", true],
    ["pattern not found", base, "acct.studio", /clipboard/, undefined, false],
    ["redacted, not mine", hidden, "acct.studio", undefined, undefined, false],
    ["redacted, mine, any scope", { ...hidden, mine: true }, "acct.studio", /clipboard/, undefined, true],
    ["redacted, mine, same scope", { ...hidden, mine: true }, "acct.studio", null, "run", true],
    ["redacted, mine, other scope", { ...hidden, mine: true }, "acct.studio", /run/, "view", false],
  ] as const)("approvalMatches: %s", (_, approval, device, pattern, scope, expected) => {
    expect(approvalMatches(approval, device, pattern, scope)).toBe(expected);
  });

  it("gives the same answer for a global pattern asked twice", () => {
    const pattern = /run/g;
    expect([approvalMatches(base, "acct.studio", pattern), approvalMatches(base, "acct.studio", pattern)]).toEqual([
      true,
      true,
    ]);
  });

  it("leaves only redacted approvals of a direct computer to be decided there", () => {
    expect([
      decidableHere(base),
      decidableHere({ ...base, direct: true }),
      decidableHere(hidden),
      decidableHere({ ...hidden, direct: true }),
    ]).toEqual([true, true, true, false]);
  });

  it("counts the seconds left, rounded and never negative", () => {
    expect(secondsLeft(base.expires_at)).toBe(120);
    expect(secondsLeft(T0 + 1_600)).toBe(2);
    expect(secondsLeft(T0 / 1000 + 30)).toBe(30);
    expect(secondsLeft(T0 - 5_000)).toBe(0);
    expect(secondsLeft("not a time")).toBe(0);
  });

  it("shows a clock time, with the day when it is not today's date", () => {
    const now = new Date(2025, 2, 1, 0, 30).getTime();
    const later = clockText(new Date(2025, 2, 1, 21, 5).getTime(), now);
    const lastNight = clockText(new Date(2025, 1, 28, 21, 5).getTime(), now);
    expect(later).toMatch(/^\D*9\D*05|21\D*05/);
    expect(later).not.toMatch(/Feb|Mar/);
    // Only an hour earlier, but on yesterday's date.
    expect(lastNight).toMatch(/Feb\D*28/);
    expect(lastNight.endsWith(` ${later}`)).toBe(true);
  });

  it.each([
    [
      "readable times kept as given",
      "2025-03-01T11:59:00Z",
      1_740_830_400,
      "2025-03-01T11:59:00Z",
      "2025-03-01T12:00:00.000Z",
    ],
    ["no times", undefined, null, new Date(T0).toISOString(), new Date(T0 + 120_000).toISOString()],
    ["text that is not a time", "soon", "later", new Date(T0).toISOString(), new Date(T0 + 120_000).toISOString()],
    [
      "times past the last date",
      1e300,
      "+300000-01-01T00:00:00Z",
      new Date(T0).toISOString(),
      new Date(T0 + 120_000).toISOString(),
    ],
  ])("reads a request's %s", (_, created, expires, createdAt, expiresAt) => {
    const a = approvalRecord(
      { id: "r1", created_at: created, expires_at: expires },
      deviceRecord({ id: "acct.studio" }),
      undefined,
      T0,
    );
    expect([a.created_at, a.expires_at]).toEqual([createdAt, expiresAt]);
  });
});
