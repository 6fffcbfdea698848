import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { errReply, fakeNative, okReply, removeNative, type Call } from "../test/native";
import { resetDeviceModel } from "../model/devices";
import { signInGate } from "../model/signin";
import { resetStore } from "../model/store";
import { Root } from "./root";

afterEach(() => {
  cleanup();
  removeNative();
  signInGate.reset();
  resetStore();
  resetDeviceModel();
  window.location.hash = "";
});

// A member of an account whose connect service lists no computer yet.
function member(call: Call) {
  if (call.cmd === "account_call") return okReply({ status: 200, json: { device_status: "approved", role: "member" } });
  if (call.cmd === "direct_devices") return okReply({ available: true, self_id: "me", self_name: "Desk", devices: [] });
  if (call.cmd === "daemon_call")
    return okReply({ status: 404, headers: {}, json: null, text: null, b64: null, ms: 1 });
  if (call.cmd === "plugin:event|listen") return okReply(1);
  return okReply(null);
}

describe("page root", () => {
  it("in a plain browser shows only the way to the desktop app", () => {
    render(<Root inside={false} />);
    expect(screen.getByRole("heading").textContent).toBe("Open RI Vidovo from the desktop app");
    expect(screen.getByText("This page only works inside RI Vidovo on your computer.")).toBeTruthy();
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("shows nothing but the bridge while the gate checks, then the frame for a member", async () => {
    const { calls } = fakeNative(member);
    render(<Root inside />);
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(calls.some((c) => c.cmd === "tray_update")).toBe(true);
    const sidebar = await screen.findByRole("complementary", { name: "Primary" });
    expect(sidebar.querySelector("[data-drag-region]")?.textContent).toBe("ZVZaduzu");
    expect(screen.getAllByRole("img", { name: "ZV" }).length).toBeGreaterThan(0);
    expect(screen.getByRole("link", { name: "Computers" }).className).toContain("active");
    expect(await screen.findByText("1 of 1 computer online")).toBeTruthy();
    expect(await screen.findByText("This is your only computer so far")).toBeTruthy();
    // The gate asked once although strict mode mounts the root twice.
    expect(calls.filter((c) => c.cmd === "account_call")).toHaveLength(1);
  });

  it("asks a computer outside any account to sign in", async () => {
    fakeNative((call) =>
      call.cmd === "account_call" ? okReply({ status: 200, json: { device_status: "signed_out" } }) : member(call),
    );
    render(<Root inside />);
    expect(await screen.findByRole("heading", { name: "Sign in to ZV" })).toBeTruthy();
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("opens the application when the daemon is down and the welcome was finished", async () => {
    localStorage.setItem("zvstream.onboarded", "1");
    fakeNative((call) => (call.cmd === "account_call" ? errReply("unreachable: zvd is not running") : member(call)));
    render(<Root inside />);
    expect(await screen.findByRole("complementary", { name: "Primary" })).toBeTruthy();
    localStorage.clear();
  });

  it("replaces an unknown route with the first page without a new history entry", async () => {
    fakeNative(member);
    window.location.hash = "#/nowhere/at/all";
    const entries = window.history.length;
    render(<Root inside />);
    await screen.findByRole("complementary");
    expect(window.location.hash).toBe("#/");
    expect(window.history.length).toBe(entries);
  });

  it("keeps a known route", async () => {
    fakeNative(member);
    window.location.hash = "#/computers/studio/files";
    render(<Root inside />);
    await screen.findByRole("complementary");
    expect(window.location.hash).toBe("#/computers/studio/files");
    expect(screen.getByRole("link", { name: "Computers" }).className).not.toContain("active");
    expect(await screen.findByText("No computer named “studio”.")).toBeTruthy();
  });

  it("shows the approvals of every computer at /approvals, a computer without them as an issue", async () => {
    fakeNative(member);
    window.location.hash = "#/approvals";
    render(<Root inside />);
    expect(await screen.findByRole("heading", { name: "Approvals" })).toBeTruthy();
    expect(screen.getByRole("link", { name: "Approvals" }).className).toContain("active");
    expect(await screen.findByText("Nothing waiting")).toBeTruthy();
    expect(screen.getByText("Approvals are not available on this computer yet.")).toBeTruthy();
  });

  // Three pages drawn whole with the frame around them: limits that catch a hang on a loaded machine.
  it("opens each page at its top, wherever the last one was scrolled to", async () => {
    const drawn = { timeout: 10_000 };
    fakeNative(member);
    window.location.hash = "#/settings";
    render(<Root inside />);
    await screen.findByRole("heading", { name: "Settings" }, drawn);
    const main = screen.getByRole("main");
    const travels: [string, string][] = [
      ["Approvals", "Approvals"],
      ["Computers", "Computers"],
      ["Settings", "Settings"],
    ];
    for (const [link, heading] of travels) {
      main.scrollTop = 900;
      act(() => void fireEvent.click(screen.getByRole("link", { name: link })));
      expect(await screen.findByRole("heading", { name: heading }, drawn)).toBeTruthy();
      expect(main.scrollTop).toBe(0);
    }
  }, 30_000);
});
