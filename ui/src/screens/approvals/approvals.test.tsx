import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../kit/toasts-and-dialog";
import { copy } from "../../copy/os";
import { deviceRecord, T0 } from "../../test/daemons";
import { deferred, fakeNative, okReply, settle } from "../../test/native";
import { withFreshStreams } from "../../test/streams";
import type { Device } from "../../model/devices";
import { decisionLog, resetDecisionLog } from "../../model/decisions";
import { ApiError } from "../../model/errors";
import { clockText, daemonFacade, REDACTED_SUMMARY, type Approval, type FanOut } from "../../model/facade";
import { loadKey, setActiveFacade } from "../../model/store";
import { ApprovalsPage } from "./approvals";
import { FIRST_SHOWN } from "./approvals-hooks";

withFreshStreams();
beforeEach(() => resetDecisionLog());
afterEach(cleanup);

const request = (id: string, over: Partial<Approval> = {}): Approval => ({
  uid: `acct.studio/${id}`,
  id,
  caller: "Laptop",
  scope: "run",
  endpoint: "POST /v1/run",
  summary: `echo ${id}`,
  device: "acct.studio",
  deviceName: "Studio",
  created_at: new Date(T0 - 30_000).toISOString(),
  expires_at: new Date(T0 + 90_000).toISOString(),
  ...over,
});

const DEVICES: Device[] = [
  deviceRecord({ id: "acct.me", name: "Desk", ip: "local", isThisMachine: true, connection: "local" }),
  deviceRecord({ id: "acct.studio", name: "Studio", os: "macos" }),
  deviceRecord({ id: "acct.build-mini", name: "build-mini" }),
];

interface Setup {
  decide?: (...args: unknown[]) => Promise<void>;
  zvcode?: boolean | "fails";
}

function showPage(items: Approval[] | (() => Promise<FanOut<Approval>>), { decide, zvcode = false }: Setup = {}) {
  const native = fakeNative((call) => {
    if (call.cmd === "zvcode_installed") return okReply(zvcode !== false);
    if (call.cmd === "zvcode_open" && zvcode === "fails")
      return JSON.stringify({ ok: false, error: "not_found: no VA Zive" });
    return okReply(null);
  });
  const list = vi.fn(typeof items === "function" ? items : async () => ({ items, issues: [] }));
  const decideApproval = vi.fn(decide ?? (async () => undefined));
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => ({ devices: DEVICES }),
    listApprovals: list,
    decideApproval,
  });
  render(
    <MemoryRouter>
      <AppProvider>
        <main>
          <ApprovalsPage />
        </main>
      </AppProvider>
    </MemoryRouter>,
  );
  return { list, decideApproval, native };
}

const subtitle = () => document.querySelector(".page-header p")?.textContent;
const card = () => screen.getByTestId("approval-card");
const items = () => screen.queryAllByTestId("approval-item");
const toasts = () =>
  [...document.querySelectorAll(".toast")].map((t) => [
    t.textContent,
    t.classList.contains("danger") ? "danger" : "ok",
  ]);
const bar = () => (card().querySelector(".approval-bar span") as HTMLElement).style.width;
/** Whether a button is held: disabled, or (the pressed one, which keeps the keyboard) aria-disabled. */
const held = (b: HTMLElement) => (b as HTMLButtonElement).disabled || b.getAttribute("aria-disabled") === "true";

describe("the approvals list", () => {
  it("says it is loading, then how many wait, and shows the first one", async () => {
    const first = deferred<void>();
    let answer: FanOut<Approval> = { items: [], issues: [] };
    showPage(async () => {
      await first.promise;
      return answer;
    });
    expect(subtitle()).toBe("Loading…");
    answer = {
      items: [request("r1"), request("r2", { device: "acct.gone", deviceName: undefined, scope: "view" })],
      issues: [
        { device: "acct.old", kind: "unavailable", message: "zvd answered 404" },
        { device: "acct.build-mini", kind: "unreachable", message: "could not connect to zvd" },
      ],
    };
    await act(async () => first.resolve());
    expect(subtitle()).toBe("2 waiting. Requests stay here until you decide.");
    expect(screen.getByText("Approvals are not available on this computer yet.")).toBeTruthy();
    // Each failed computer by the name the device list gives it; one missing from the list by its id.
    expect([...document.querySelectorAll(".note-strip b")].map((b) => b.textContent)).toEqual([
      "acct.old",
      "build-mini",
    ]);
    expect(
      items().map((i) => [i.getAttribute("aria-pressed"), i.querySelector("svg")?.dataset.kind, i.textContent]),
    ).toEqual([
      ["true", "desktop", "acct.studiojust nowRun a commandecho r1"],
      // A computer missing from the device list is drawn as a Linux computer named by its id.
      ["false", "server", "acct.gonejust nowSee the screen or clipboardecho r2"],
    ]);
    expect(card().getAttribute("aria-label")).toBe("Laptop is asking Studio: Run a command");
  });

  it("is all caught up when nothing waits", async () => {
    showPage([]);
    expect((await screen.findByTestId("approvals-empty")).textContent).toBe(
      "You're all caught upWhen a computer's policy says ask and something wants to act, the request shows up here.",
    );
    expect(subtitle()).toBe("Nothing waiting");
    expect(screen.queryByTestId("approval-card")).toBeNull();
  });

  it("shows the problem when no list ever arrived, and tries again", async () => {
    let fail = true;
    const { list } = showPage(async () => {
      if (fail) throw new ApiError(0, "unreachable", "zvd is not running");
      return { items: [request("r1")], issues: [] };
    });
    const problem = await screen.findByRole("alert");
    expect(problem.textContent).toContain("Try again");
    expect(subtitle()).toBe(" ");
    fail = false;
    await act(async () => fireEvent.click(within(problem).getByRole("button", { name: "Try again" })));
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(card()).toBeTruthy();
  });

  it("keeps the selection while it exists, else falls back to the first, with a fresh card", async () => {
    let answer = [request("r1"), request("r2", { caller: "Tablet" })];
    showPage(async () => ({ items: answer, issues: [] }));
    await screen.findByTestId("approval-card");
    fireEvent.click(items()[1]);
    expect(items().map((i) => i.getAttribute("aria-pressed"))).toEqual(["false", "true"]);
    expect(card().textContent).toContain("Tablet asks Studio to");
    fireEvent.click(screen.getByTestId("approval-remember"));
    expect((screen.getByTestId("approval-remember") as HTMLInputElement).checked).toBe(true);

    fireEvent.click(items()[0]);
    expect((screen.getByTestId("approval-remember") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(items()[1]);
    expect((screen.getByTestId("approval-remember") as HTMLInputElement).checked).toBe(false);

    answer = [request("r1"), request("r3")];
    await act(() => loadKey("approvals"));
    expect(items().map((i) => i.getAttribute("aria-pressed"))).toEqual(["true", "false"]);
    expect(card().textContent).toContain("echo r1");
  });

  it("lists today's decisions under the waiting ones", async () => {
    // Local noon, so "today" is the same day in every time zone.
    const noon = new Date(2025, 2, 1, 12, 0).getTime();
    vi.setSystemTime(noon);
    decisionLog.add(request("old"), "approve", noon - 86_400_000);
    decisionLog.add(request("d1", { scope: "files", endpoint: "DELETE /v1/files/x" }), "deny", noon - 60_000);
    decisionLog.add(request("a1", { device: "acct.build-mini", scope: "view" }), "approve", noon - 30_000);
    showPage([request("r1")]);
    await screen.findByTestId("approval-card");
    const labels = [...document.querySelectorAll(".approvals-label")].map((l) => l.textContent);
    expect(labels).toEqual(["Waiting", "Earlier today"]);
    const rows = screen.getAllByTestId("approval-decided");
    const clock = (ms: number) => clockText(new Date(ms).toISOString(), noon);
    expect(
      rows.map((r) => [
        r.querySelector("svg")?.dataset.kind,
        r.querySelector(".approval-result")?.className,
        r.textContent,
      ]),
    ).toEqual([
      ["mini", "approval-result ok", `acct.build-mini${clock(noon - 30_000)}See the screen or clipboardApproved`],
      ["desktop", "approval-result danger", `acct.studio${clock(noon - 60_000)}Change filesDenied`],
    ]);
    expect(within(rows[0]).queryByRole("button")).toBeNull();
  });

  it("offers VA Zive when it is installed, and ignores a failure to open it", async () => {
    const { native } = showPage([], { zvcode: "fails" });
    const link = await screen.findByTestId("approvals-open-zvcode");
    expect(link.parentElement?.textContent).toBe("Agents ask here too. To see what an agent is doing, open VA Zive.");
    await act(async () => fireEvent.click(link));
    expect(native.calls.find((c) => c.cmd === "zvcode_open")?.args).toEqual({ path: "approvals" });
    expect(toasts()).toEqual([]);
  });

  it("has no footnote without VA Zive", async () => {
    showPage([]);
    await screen.findByTestId("approvals-empty");
    await act(settle);
    expect(screen.queryByTestId("approvals-open-zvcode")).toBeNull();
  });
});

describe("a computer flooded with requests", () => {
  // Ten thousand requests of one caller, and one genuine request behind the first 700 of them.
  const flood = () => [
    ...Array.from({ length: 700 }, (_, i) => request(`f${i}`, { caller: "flood", summary: `echo ${i}` })),
    request("genuine", {
      caller: "Laptop",
      scope: "files",
      endpoint: "GET /v1/files/get",
      summary: "read ~/notes.txt",
    }),
    ...Array.from({ length: 9_299 }, (_, i) => request(`g${i}`, { caller: "flood" })),
  ];

  it("draws a bounded part of the list, and more on request until the genuine one is found and decided", async () => {
    const answer = flood();
    const { decideApproval, list } = showPage(async () => ({ items: answer, issues: [] }));
    await screen.findByTestId("approval-card");
    expect(subtitle()).toBe("10000 waiting. Requests stay here until you decide.");
    expect(items()).toHaveLength(FIRST_SHOWN);
    expect(screen.getByTestId("approvals-shown").textContent).toBe(
      `${FIRST_SHOWN} of ${(10_000).toLocaleString()} shown`,
    );

    // Each press shows as many again as are shown: a handful of presses reach the end of the list.
    let presses = 0;
    const genuine = () => items().find((i) => i.textContent?.includes("read ~/notes.txt"));
    while (!genuine()) {
      expect(screen.getByTestId("approvals-show-more").textContent).toBe(
        `Show ${Math.min(items().length, 10_000 - items().length).toLocaleString()} more`,
      );
      fireEvent.click(screen.getByTestId("approvals-show-more"));
      presses += 1;
    }
    expect(presses).toBe(Math.ceil(Math.log2(701 / FIRST_SHOWN)));
    // A refresh keeps what was shown.
    const drawn = items().length;
    await act(() => loadKey("approvals"));
    expect(list).toHaveBeenCalledTimes(2);
    expect(items()).toHaveLength(drawn);

    fireEvent.click(genuine()!);
    expect(card().getAttribute("aria-label")).toBe("Laptop is asking Studio: Read files");
    await act(async () => fireEvent.click(screen.getByTestId("approval-deny")));
    expect(decideApproval).toHaveBeenCalledWith("acct.studio", "genuine", "deny", false);
    expect(toasts()).toEqual([["Denied on Studio.", "danger"]]);
  }, 30_000);

  it("offers no more once the whole list is shown", async () => {
    showPage(Array.from({ length: FIRST_SHOWN + 1 }, (_, i) => request(`r${i}`)));
    await screen.findByTestId("approval-card");
    expect(screen.getByTestId("approvals-show-more").textContent).toBe("Show 1 more");
    fireEvent.click(screen.getByTestId("approvals-show-more"));
    expect(items()).toHaveLength(FIRST_SHOWN + 1);
    expect(screen.queryByTestId("approvals-show-more")).toBeNull();
    expect(screen.queryByTestId("approvals-shown")).toBeNull();
  });
});

describe("the approval card", () => {
  it("shows what is asked, who asks, and who confirms", async () => {
    showPage([request("r1", { summary: "rm -rf ./build", endpoint: "POST /v1/run" })]);
    const c = await screen.findByTestId("approval-card");
    expect(c.querySelector("svg")?.dataset.kind).toBe("desktop");
    expect(screen.getByTestId("approval-command").textContent).toBe("$ rm -rf ./build");
    expect([...c.querySelectorAll("dt, dd")].map((e) => e.textContent)).toEqual([
      "On",
      "Studio",
      "Asked by",
      "Laptop",
      "Request",
      "POST /v1/run",
    ]);
    expect(c.textContent).toContain(`${copy().presenceTitle("Desk")} ${copy().presenceBody("Desk")}`);
    expect(screen.getByTestId("approval-countdown").textContent).toBe(
      "Asked just now. Refused automatically in 90 s if nobody answers.",
    );
  });

  it("shows a request without a summary by its endpoint, without a prompt unless it runs something", async () => {
    showPage([request("r1", { scope: "view", summary: "", endpoint: "GET /v1/screenshot" })]);
    expect((await screen.findByTestId("approval-command")).textContent).toBe("GET /v1/screenshot");
  });

  it("counts down every second, the bar filled by the time left", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: T0, toFake: ["Date", "setInterval", "clearInterval"] });
    showPage([request("r1")]);
    await act(settle);
    expect(bar()).toBe("75%");
    act(() => {
      vi.setSystemTime(T0 + 44_000);
      vi.advanceTimersByTime(1000);
    });
    expect(bar()).toBe("37.5%");
    // The time left counts every second; the age is told again with the list's ages.
    expect(screen.getByTestId("approval-countdown").textContent).toBe(
      "Asked just now. Refused automatically in 45 s if nobody answers.",
    );
    act(() => {
      vi.setSystemTime(T0 + 199_000);
      vi.advanceTimersByTime(1000);
    });
    // Reaching 0 changes nothing by itself: the request stays until its computer stops listing it.
    expect(bar()).toBe("0%");
    expect(screen.getByTestId("approval-countdown").textContent).toContain("Refused automatically in 0 s");
    expect(screen.getByTestId("approval-approve")).toBeTruthy();
  });

  it("tells a request's age in its list row and in its card alike, whenever each was drawn", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: T0, toFake: ["Date", "setInterval", "clearInterval"] });
    // Asked 37 s before the page opened: its age turns from "just now" to a minute 8 s later.
    showPage([request("r1", { created_at: new Date(T0 - 37_000).toISOString() })]);
    await act(settle);
    const ages = () => [
      within(items()[0]).getByText(/ago|just now/).textContent,
      /^Asked (.*?)\. Refused/.exec(screen.getByTestId("approval-countdown").textContent ?? "")?.[1],
    ];
    const seen = new Set<string>();
    for (let second = 0; second <= 100; second += 1) {
      const [row, asked] = ages();
      expect([second, row]).toEqual([second, asked]);
      seen.add(String(row));
      act(() => vi.advanceTimersByTime(1000));
    }
    expect([...seen]).toEqual(["just now", "1 minute ago", "2 minutes ago"]);
  });

  it.each([
    [
      "a request that gives more time than it was asked with",
      { created_at: new Date(T0).toISOString(), expires_at: new Date(T0 + 300_000).toISOString() },
      "100%",
      "Asked just now. Refused automatically in 300 s if nobody answers.",
    ],
    [
      "unreadable times",
      { created_at: "at noon", expires_at: "soon" },
      "0%",
      "Asked a while ago. Refused automatically in 0 s if nobody answers.",
    ],
    [
      "times past the last date",
      { created_at: "+275760-09-13T00:00:00.001Z", expires_at: "+999999-01-01T00:00:00Z" },
      "0%",
      "Asked a while ago. Refused automatically in 0 s if nobody answers.",
    ],
    [
      "an expiry before the request",
      { created_at: new Date(T0).toISOString(), expires_at: new Date(T0 - 5_000).toISOString() },
      "0%",
      "Asked just now. Refused automatically in 0 s if nobody answers.",
    ],
  ])("copes with %s", async (_, times, width, countdown) => {
    showPage([request("r1", times)]);
    await screen.findByTestId("approval-card");
    expect([bar(), screen.getByTestId("approval-countdown").textContent]).toEqual([width, countdown]);
  });

  it("sends a hidden request of a home-network computer to that computer", async () => {
    showPage([request("r1", { summary: REDACTED_SUMMARY, redacted: true, direct: true })]);
    const there = await screen.findByTestId("approval-there");
    expect(there.textContent).toBe(
      "Decide it on Studio Studio does not let Desk read what this asks, so it cannot be answered from here. Open ZV on Studio and answer it there.",
    );
    expect(within(card()).queryByRole("button")).toBeNull();
    expect(screen.queryByTestId("approval-remember")).toBeNull();
  });

  it("decides a hidden request of a tailnet computer here, showing the hidden text", async () => {
    showPage([request("r1", { summary: REDACTED_SUMMARY, redacted: true })]);
    await screen.findByTestId("approval-card");
    expect(screen.queryByTestId("approval-there")).toBeNull();
    expect(screen.getByTestId("approval-command").textContent).toBe(`$ ${REDACTED_SUMMARY}`);
    expect(screen.getByTestId("approval-approve")).toBeTruthy();
    expect(screen.getByTestId("approval-remember")).toBeTruthy();
  });

  it("never offers to always allow on a home-network computer", async () => {
    showPage([request("r1", { direct: true })]);
    await screen.findByTestId("approval-card");
    expect(screen.getByTestId("approval-approve")).toBeTruthy();
    expect(screen.queryByTestId("approval-remember")).toBeNull();
  });
});

describe("deciding from the card", () => {
  it.each([
    ["approve, remembered", "approve-remember", ["approve", true], ["Approved on Studio and remembered.", "ok"]],
    ["approve", "approve", ["approve", false], ["Approved on Studio.", "ok"]],
    // Always allow goes with an approval only; a denial never asks the computer to remember anything.
    ["deny with the box ticked", "deny-remember", ["deny", false], ["Denied on Studio.", "danger"]],
  ])("%s", async (_, how, sent, toast) => {
    const { decideApproval, list } = showPage([request("r1")]);
    await screen.findByTestId("approval-card");
    if (how.endsWith("remember")) fireEvent.click(screen.getByTestId("approval-remember"));
    await act(async () =>
      fireEvent.click(screen.getByTestId(how.startsWith("approve") ? "approval-approve" : "approval-deny")),
    );
    expect(decideApproval).toHaveBeenCalledWith("acct.studio", "r1", ...sent);
    expect(toasts()).toEqual([toast]);
    expect(decisionLog.all().map((r) => [r.key, r.decision])).toEqual([["acct.studio/r1", sent[0]]]);
    expect(list).toHaveBeenCalledTimes(2);
  });

  it("gives the keyboard to the next request once one is decided, and to the page's heading when none is left", async () => {
    let waiting = [request("r1"), request("r2", { caller: "Tablet" })];
    showPage(async () => ({ items: waiting, issues: [] }), {
      decide: async (_device, id) => {
        waiting = waiting.filter((a) => a.id !== id);
      },
    });
    await screen.findByTestId("approval-card");
    const deny = screen.getByTestId("approval-deny");
    deny.focus();
    await act(async () => fireEvent.click(deny));
    await vi.waitFor(() => expect(card().textContent).toContain("Tablet asks Studio to"));
    expect(document.activeElement).toBe(items()[0]);
    expect(items()[0].getAttribute("aria-pressed")).toBe("true");

    screen.getByTestId("approval-approve").focus();
    await act(async () => fireEvent.click(screen.getByTestId("approval-approve")));
    await screen.findByTestId("approvals-empty");
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Approvals" }));
  });

  it.each([
    ["the owner declined", new ApiError(0, "cancelled", "dismissed"), "Not approved. Nothing was changed."],
    [
      "this computer's key is not registered there",
      new ApiError(
        403,
        "approver_not_registered",
        "This computer's approver key is not registered on acct.studio. Open Settings, Account, and run the one command shown there on acct.studio, once.",
      ),
      "This computer's approver key is not registered on acct.studio. Open Settings, Account, and run the one command shown there on acct.studio, once.",
    ],
    [
      "the computer only decides in person",
      new ApiError(403, "forbidden", "signed approvals are off"),
      "That computer only lets approvals be decided on the computer itself. Approve it there.",
    ],
    [
      "this computer's keyring failed",
      "keychain: Couldn't access platform secure storage: the unlock prompt was dismissed. The desktop keyring did not answer (is it locked?).",
      "Something went wrong on this computer. Couldn't access platform secure storage: the unlock prompt was dismissed. The desktop keyring did not answer (is it locked?).",
    ],
  ])("says so when %s, and writes no record", async (_, error, text) => {
    const { list } = showPage([request("r1")], { decide: async () => Promise.reject(error) });
    await screen.findByTestId("approval-card");
    await act(async () => fireEvent.click(screen.getByTestId("approval-approve")));
    expect(toasts()).toEqual([[text, "danger"]]);
    // The toast is all: the card keeps its own two buttons and nothing else.
    expect(
      within(card())
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Deny", "Approve"]);
    expect(decisionLog.all()).toEqual([]);
    expect(screen.getByTestId("approval-approve")).toHaveProperty("disabled", false);
    expect(list).toHaveBeenCalledTimes(2);
  });

  it("keeps one decision in flight, and an answer after a new selection leaves the new card alone", async () => {
    const pending = deferred<void>();
    const { decideApproval } = showPage([request("r1"), request("r2", { caller: "Tablet" })], {
      decide: () => pending.promise,
    });
    await screen.findByTestId("approval-card");
    await act(async () => fireEvent.click(screen.getByTestId("approval-deny")));
    const deny = screen.getByTestId("approval-deny");
    expect([
      deny.getAttribute("aria-busy"),
      held(deny),
      screen.getByTestId("approval-approve").getAttribute("aria-busy"),
    ]).toEqual(["true", true, "false"]);
    expect((screen.getByTestId("approval-approve") as HTMLButtonElement).disabled).toBe(true);
    expect(deny.querySelector(".spin")).not.toBeNull();
    fireEvent.click(screen.getByTestId("approval-approve"));
    expect(decideApproval).toHaveBeenCalledTimes(1);

    fireEvent.click(items()[1]);
    expect(card().textContent).toContain("Tablet asks Studio to");
    expect((screen.getByTestId("approval-approve") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByTestId("approval-remember"));

    await act(async () => pending.resolve());
    expect(toasts()).toEqual([["Denied on Studio.", "danger"]]);
    expect(card().textContent).toContain("Tablet asks Studio to");
    expect((screen.getByTestId("approval-remember") as HTMLInputElement).checked).toBe(true);
    expect((screen.getByTestId("approval-approve") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows a request still being decided as busy when it is selected again", async () => {
    const pending = deferred<void>();
    const { decideApproval } = showPage([request("r1"), request("r2")], { decide: () => pending.promise });
    await screen.findByTestId("approval-card");
    await act(async () => fireEvent.click(screen.getByTestId("approval-approve")));
    fireEvent.click(items()[1]);
    fireEvent.click(items()[0]);
    expect(held(screen.getByTestId("approval-approve"))).toBe(true);
    fireEvent.click(screen.getByTestId("approval-approve"));
    expect(decideApproval).toHaveBeenCalledTimes(1);
    await act(async () => pending.resolve());
    expect(held(screen.getByTestId("approval-approve"))).toBe(false);
  });
});
