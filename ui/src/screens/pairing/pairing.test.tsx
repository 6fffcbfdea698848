import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../kit/toasts-and-dialog";
import { copy } from "../../copy/os";
import { pairableStudio, scriptedNative } from "../../test/daemons";
import { okReply, removeNative } from "../../test/native";
import { daemonFacade } from "../../model/facade";
import type { Device } from "../../model/devices";
import { ApiError } from "../../model/errors";
import { resetPairing } from "../../stream/pairing";
import { resetStore, setActiveFacade } from "../../model/store";
import type { StreamClient } from "../../model/streams";
import { PairingPanel } from "./pairing";

const studio = pairableStudio;
const me = copy();

function setUp(identity: Record<string, unknown>, clients: StreamClient[] | ApiError = []) {
  const native = scriptedNative();
  native.command("stream_pair_status", () => identity);
  const remove = vi.fn(async () => undefined);
  setActiveFacade({
    ...daemonFacade,
    streamClients: async () => {
      if (clients instanceof ApiError) throw clients;
      return clients;
    },
    streamRemoveClient: remove,
    listApprovals: async () => ({ items: [], issues: [] }),
  });
  return { native, remove };
}

function panel(device: Device = studio) {
  render(
    <MemoryRouter>
      <AppProvider>
        <PairingPanel device={device} />
      </AppProvider>
    </MemoryRouter>,
  );
  return screen.getByTestId("pairing-panel");
}

beforeEach(() => {
  resetStore();
  resetPairing();
});

afterEach(() => {
  cleanup();
  removeNative();
  resetStore();
});

describe("the pairing panel", () => {
  it("only explains itself for a computer whose ZV cannot pair from here", () => {
    setUp({ paired: false });
    const el = panel({ ...studio, info: { capabilities: ["voice"] } });
    expect(el.textContent).toContain("Studio runs an older ZV that cannot pair from here yet.");
    expect(within(el).queryAllByRole("button")).toEqual([]);
  });

  it("lists the paired viewers, marking this computer's own and letting the others be removed", async () => {
    const { remove } = setUp({ identity: true, name: "Desk", fingerprint: "ab12cd", reachable: true, paired: true }, [
      { name: "Desk", uuid: "u-me" },
      { name: "Laptop", uuid: "u-2", enabled: false },
    ]);
    const el = panel();
    const list = await within(el).findByRole("list");
    expect(within(el).getByText("Paired").closest(".chip")).toBeTruthy();
    expect(el.textContent).toContain(`${me.thisMachineCap} can open Studio's screen as Desk.`);
    expect(el.textContent).toContain(`${me.thisMachineCap}'s pairing id starts with ab12cd (for support).`);
    const [mine, other] = within(list).getAllByRole("listitem");
    expect(mine.textContent).toContain(me.thisMachineCap);
    expect(mine.textContent).toContain("Use Unpair above");
    expect(within(mine).queryByRole("button")).toBeNull();
    expect(other.textContent).toContain("Off");
    fireEvent.click(within(other).getByRole("button", { name: "Remove Laptop" }));
    expect(other.textContent).toContain("Studio asks its owner first.");
    await act(async () => fireEvent.click(within(other).getByRole("button", { name: "Remove" })));
    expect(remove).toHaveBeenCalledWith("acct.studio", "u-2", "Laptop");
    await vi.waitFor(() => expect(document.querySelector(".toasts")?.textContent).toBe("Removed Laptop from Studio."));
  });

  it.each([
    ["a daemon without the list", new ApiError(404, "http_404", "no"), "Studio does not list its paired devices yet."],
    ["a failing list", new ApiError(500, "http_500", "boom"), "Could not read the list from Studio."],
    ["an empty list", [], "No device is paired with Studio yet."],
  ])("says so for %s", async (_, clients, text) => {
    setUp({ identity: true, reachable: false, paired: false, detail: "timed out" }, clients);
    const el = panel();
    await vi.waitFor(() => expect(el.textContent).toContain(text));
    expect(within(el).getByText("Cannot check")).toBeTruthy();
    expect(el.textContent).toContain(
      "Studio's stream service did not answer (timed out). Start it there, then try again.",
    );
  });

  it("does not blame the other computer's stream service before this computer has a viewer identity", async () => {
    setUp({ identity: false, reachable: false, paired: false, detail: null }, []);
    const el = panel();
    await vi.waitFor(() => expect(within(el).getByText("Not paired")).toBeTruthy());
    expect(el.textContent).not.toContain("did not answer");
    expect(within(el).queryByText("Cannot check")).toBeNull();
  });

  it("pairs from the button, shows the progress with Cancel, then the failure until it is dismissed", async () => {
    const { native } = setUp({ identity: true, reachable: true, paired: false });
    let answerPair: (reply: string) => void = () => undefined;
    const answer = native.postMessage.getMockImplementation()!;
    native.postMessage.mockImplementation(async (text: string) =>
      JSON.parse(text).cmd === "stream_pair" ? new Promise<string>((resolve) => (answerPair = resolve)) : answer(text),
    );
    const el = panel();
    const pair = await within(el).findByRole("button", { name: "Pair with Studio" });
    await vi.waitFor(() => expect((pair as HTMLButtonElement).disabled).toBe(false));
    await act(async () => fireEvent.click(pair));
    const progress = within(el).getByTestId("pair-progress");
    expect(progress.textContent).toContain("Pairing with Studio · starting");
    expect(within(progress).getByRole("button", { name: "Cancel" })).toBeTruthy();
    await act(async () => answerPair(okReply({ ok: false, error: "unreachable" })));
    const failed = within(el).getByTestId("pair-failed");
    expect(failed.textContent).toContain(
      "Could not reach the stream service on Studio. Make sure it is running there.",
    );
    fireEvent.click(within(failed).getByRole("button", { name: "Dismiss" }));
    expect(within(el).queryByTestId("pair-failed")).toBeNull();
  });

  it("hands the keyboard from Pair to the progress's Cancel, then to Unpair, its question and back", async () => {
    const identity: Record<string, unknown> = { identity: true, name: "Desk", reachable: true, paired: false };
    const { native } = setUp(identity);
    let answerPair: (reply: string) => void = () => undefined;
    const answer = native.postMessage.getMockImplementation()!;
    native.postMessage.mockImplementation(async (text: string) =>
      JSON.parse(text).cmd === "stream_pair" ? new Promise<string>((resolve) => (answerPair = resolve)) : answer(text),
    );
    const el = panel();
    const pair = (await within(el).findByRole("button", { name: "Pair with Studio" })) as HTMLButtonElement;
    await vi.waitFor(() => expect(pair.disabled).toBe(false));
    const focused = () => document.activeElement?.textContent?.trim();
    pair.focus();
    await act(async () => fireEvent.click(pair));
    expect(focused()).toBe("Cancel");
    identity.paired = true;
    await act(async () => answerPair(okReply({ ok: true })));
    await vi.waitFor(() => expect(within(el).getByText("Paired").closest(".chip")).toBeTruthy());
    expect(focused()).toBe(`Unpair ${me.thisMachine}`);
    fireEvent.click(document.activeElement!);
    expect(focused()).toBe("Unpair");
    const keep = within(el).getByRole("button", { name: "Keep paired" });
    keep.focus();
    fireEvent.click(keep);
    expect(focused()).toBe(`Unpair ${me.thisMachine}`);
  });

  it("keeps the pair button off while the computer has a block reason, and says why", async () => {
    setUp({ identity: true, reachable: true, paired: false });
    const el = panel({ ...studio, connection: "relay" });
    const pair = (await within(el).findByRole("button", { name: "Pair with Studio" })) as HTMLButtonElement;
    await vi.waitFor(() => expect(within(el).getByText("Not paired")).toBeTruthy());
    const why = document.getElementById(pair.getAttribute("aria-describedby") ?? "")?.textContent;
    expect([pair.disabled, why]).toEqual([
      true,
      "Streaming needs a direct connection. Video never goes through our servers.",
    ]);
  });
});
