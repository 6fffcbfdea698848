import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeNative, okReply, removeNative, type Call } from "../test/native";
import { daemonFacade, type Approval, type DaemonFacade } from "../model/facade";
import { resetStore, setActiveFacade } from "../model/store";
import { AppProvider } from "../screens/kit/toasts-and-dialog";
import { ApprovalsPage } from "../screens/approvals/approvals";
import { MenuBarBridge, deepLinkTarget, resetBridgeMemory } from "./bridge";
import { ApprovalsBanner } from "../screens/computers/approvals-banner";

const T0 = Date.parse("2025-03-01T12:00:00Z");

const approval = (id: string, agoMs: number, over: Partial<Approval> = {}): Approval => ({
  uid: `acct.s/${id}`,
  id,
  caller: "Laptop",
  scope: "run",
  endpoint: "POST /v1/run",
  summary: "",
  device: "acct.s",
  deviceName: "Studio",
  created_at: new Date(T0 - agoMs).toISOString(),
  expires_at: new Date(T0 + 60_000).toISOString(),
  ...over,
});

let approvals: Approval[] = [];
let calls: Call[] = [];

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  resetStore();
  resetBridgeMemory();
  approvals = [];
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => ({ devices: [] }),
    listApprovals: async () => ({ items: approvals, issues: [] }),
    hostStreaming: async () => null,
  } as DaemonFacade);
  calls = fakeNative((call) => okReply(call.cmd === "plugin:event|listen" ? 1 : null)).calls;
});

afterEach(() => {
  cleanup();
  resetStore();
  removeNative();
  vi.useRealTimers();
});

const notes = () => calls.filter((c) => c.cmd === "notify_linux").map((c) => c.args);

async function mount() {
  render(
    <MemoryRouter>
      <MenuBarBridge />
    </MemoryRouter>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
}

describe("menu-bar bridge", () => {
  it("announces fresh requests at page load, never old ones, and later every new one once", async () => {
    approvals = [
      approval("fresh", 10_000, { summary: "ls -la" }),
      approval("old", 120_000),
      approval("hidden", 5_000, {
        redacted: true,
        summary: "(only this machine and its registered approvers can read what is being asked)",
      }),
    ];
    await mount();
    expect(notes()).toEqual([
      { title: "Approval needed on Studio", body: "Laptop wants to run a command: ls -la" },
      { title: "Approval needed on Studio", body: "Laptop wants to run a command. Answer it on Studio." },
    ]);
    approvals = [...approvals, approval("later", 600_000, { deviceName: "", device: "acct.s" })];
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(notes().slice(2)).toEqual([
      { title: "Approval needed on acct.s", body: "Laptop wants to run a command: POST /v1/run" },
    ]);
    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(notes()).toHaveLength(3);
  });

  it("sends zero counts to the status bar before anything is loaded", async () => {
    render(
      <MemoryRouter>
        <MenuBarBridge />
      </MemoryRouter>,
    );
    expect(calls.find((c) => c.cmd === "tray_update")?.args).toEqual({
      online: 0,
      total: 0,
      approvals: 0,
      streaming: null,
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
  });

  it("listens to each event once and does nothing native outside the app", async () => {
    await mount();
    expect(calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event)).toEqual([
      "zvstream-open",
      "tray-open-approvals",
      "tray-stop-stream",
    ]);
    cleanup();
    removeNative();
    const outside = fakeNative().calls;
    removeNative();
    await mount();
    expect(outside).toEqual([]);
  });

  it.each([
    ["computers/acct.x", "acct.x"],
    ["/computers/acct.x", "acct.x"],
    ["computers", null],
    ["computers/", null],
    ["acct.y", "acct.y"],
    ["computers/a%20b", "a%20b"],
    [42, null],
  ])("the deep link %j flashes %j", (payload, target) => {
    expect(deepLinkTarget(payload)).toBe(target);
  });
});

describe("approvals banner", () => {
  async function banner() {
    render(
      <MemoryRouter>
        <ApprovalsBanner />
      </MemoryRouter>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    return document.querySelector('[role="status"]')?.textContent ?? null;
  }

  it.each([
    ["nothing while no request waits", [], null],
    [
      "one request, named by its computer's name",
      [approval("a", 0)],
      "1 request needs you. Laptop asks Studio to run a commandReview",
    ],
    [
      "several, the first told, by id when the computer has no name",
      [approval("a", 0, { deviceName: "" }), approval("b", 0)],
      "2 requests need you. Laptop asks acct.s to run a commandReview",
    ],
  ])("%s", async (_name, waiting, text) => {
    approvals = waiting;
    expect(await banner()).toBe(text);
  });

  it("gives the keyboard on Review to the first request on the Approvals page", async () => {
    approvals = [approval("a", 0), approval("b", 0, { caller: "Tablet" })];
    render(
      <MemoryRouter>
        <AppProvider>
          <Routes>
            <Route
              path="/"
              element={
                <main>
                  <ApprovalsBanner />
                </main>
              }
            />
            <Route
              path="/approvals"
              element={
                <main>
                  <ApprovalsPage />
                </main>
              }
            />
          </Routes>
        </AppProvider>
      </MemoryRouter>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    const review = screen.getByRole("link", { name: "Review" });
    review.focus();
    await act(async () => fireEvent.click(review));
    const first = screen.getAllByTestId("approval-item")[0];
    expect(first.getAttribute("aria-pressed")).toBe("true");
    expect(document.activeElement).toBe(first);
  });
});
