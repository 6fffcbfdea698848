import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "./toasts-and-dialog";
import { fakeNative } from "../../test/native";
import { withFreshStreams } from "../../test/streams";
import { daemonFacade, REDACTED_SUMMARY, type Approval } from "../../model/facade";
import { decisionLog, resetDecisionLog } from "../../model/decisions";
import { setActiveFacade } from "../../model/store";
import { useFocusPlace } from "./focus";
import { InlineApproval } from "./inline-approval";

withFreshStreams();
beforeEach(() => resetDecisionLog());
afterEach(cleanup);

const request = (over: Partial<Approval>): Approval => ({
  uid: "acct.studio/r1",
  id: "r1",
  caller: "Desk",
  scope: "control",
  endpoint: "POST /v1/stream/pair",
  summary: "",
  device: "acct.studio",
  created_at: "2025-03-01T12:00:00.000Z",
  expires_at: "2025-03-01T12:02:00.000Z",
  deviceName: "Studio",
  ...over,
});

// The control the request is about, standing where the callout gives the keyboard back.
function Host() {
  const place = useFocusPlace<HTMLButtonElement>("host");
  return (
    <button ref={place} type="button">
      Cancel pairing
    </button>
  );
}

/** The callout below its host; with `leaves`, a decided request leaves the list. */
function show(items: Approval[], decision: () => Promise<void> = async () => undefined, leaves = false) {
  fakeNative();
  let waiting = items;
  const decide = vi.fn(async (device: string, id: string) => {
    await decision();
    if (leaves) waiting = waiting.filter((a) => a.device !== device || a.id !== id);
  });
  const list = vi.fn(async () => ({ items: waiting, issues: [] }));
  setActiveFacade({ ...daemonFacade, listApprovals: list, decideApproval: decide });
  render(
    <MemoryRouter>
      <AppProvider>
        <main>
          <h1 tabIndex={-1}>Page</h1>
          <Host />
          <InlineApproval device="acct.studio" match={/stream\/pair/} returnTo="host" />
        </main>
      </AppProvider>
    </MemoryRouter>,
  );
  return { decide, list };
}

describe("the inline approval", () => {
  it("answers the matching request of the computer from here", async () => {
    const { decide } = show([
      request({ device: "acct.box", id: "r0" }),
      request({ id: "r2", endpoint: "GET /v1/files" }),
      request({ summary: "pair Desk" }),
    ]);
    const box = await screen.findByTestId("inline-approval");
    expect(box.textContent).toContain("Desk is asking.");
    expect(box.textContent).toContain("pair Desk");
    await act(async () => fireEvent.click(within(box).getByRole("button", { name: "Approve" })));
    expect(decide).toHaveBeenCalledWith("acct.studio", "r1", "approve");
    expect(screen.getByRole("status").textContent).toBe("Approved on Studio.");
    expect(decisionLog.all().map((r) => [r.key, r.decision])).toEqual([["acct.studio/r1", "approve"]]);
  });

  it("holds both buttons while a decision is on its way, with no countdown or always-allow", async () => {
    let settleDecision = () => {};
    show([request({})], () => new Promise<void>((resolve) => (settleDecision = resolve)));
    const box = await screen.findByTestId("inline-approval");
    expect(box.querySelector(".approval-bar, input")).toBeNull();
    await act(async () => fireEvent.click(screen.getByTestId("inline-approval-deny")));
    // The pressed one stays focusable (aria-disabled), the other is disabled.
    const held = (b: HTMLElement) => (b as HTMLButtonElement).disabled || b.getAttribute("aria-disabled") === "true";
    expect(
      [screen.getByTestId("inline-approval-deny"), screen.getByTestId("inline-approval-approve")].map((b) => [
        held(b),
        b.getAttribute("aria-busy"),
      ]),
    ).toEqual([
      [true, "true"],
      [true, "false"],
    ]);
    await act(async () => settleDecision());
    expect(screen.getByRole("status").textContent).toBe("Denied on Studio.");
    expect((screen.getByTestId("inline-approval-deny") as HTMLButtonElement).disabled).toBe(false);
  });

  it.each(["Approve", "Deny"])(
    "gives the keyboard back to the control it is about once %s decided it",
    async (pressed) => {
      show([request({})], async () => undefined, true);
      const box = await screen.findByTestId("inline-approval");
      const button = within(box).getByRole("button", { name: pressed });
      button.focus();
      await act(async () => fireEvent.click(button));
      await waitFor(() => expect(screen.queryByTestId("inline-approval")).toBeNull());
      expect(document.activeElement?.textContent).toBe("Cancel pairing");
    },
  );

  it("sends a hidden request of another computer's home route to that computer", async () => {
    show([request({ summary: REDACTED_SUMMARY, endpoint: "", mine: true, direct: true })]);
    const there = await screen.findByTestId("inline-approval-there");
    expect(there.textContent).toBe(
      "Approve on Studio. This computer cannot read what it is asking, so it is answered on Studio itself.",
    );
  });

  it("shows nothing while no request matches", async () => {
    const { list } = show([
      request({ summary: REDACTED_SUMMARY, endpoint: "" }),
      request({ endpoint: "GET /v1/voice" }),
    ]);
    await vi.waitFor(() => expect(list).toHaveBeenCalled());
    await act(async () => undefined);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
