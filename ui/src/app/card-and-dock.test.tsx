// A computer's card and its stream's dock panel, two screens that hand the keyboard to each other.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { daemonFacade } from "../model/facade";
import { resetStore, setActiveFacade } from "../model/store";
import { resetPairing } from "../stream/pairing";
import { registerStream, resetStreams } from "../stream/store";
import { scriptedNative, studioRecord } from "../test/daemons";
import { removeNative } from "../test/native";
import { ComputerCard } from "../screens/computers/computers";
import { AppProvider } from "../screens/kit/toasts-and-dialog";
import { StreamDock } from "../screens/stream-controls/stream-controls";

const rec = studioRecord;

const button = (root: HTMLElement, name: string) =>
  within(root).getByRole("button", { name: new RegExp(`^\\s*${name}$`) }) as HTMLButtonElement;

describe("card and dock", () => {
  beforeEach(() => {
    resetStore();
    resetStreams();
    resetPairing();
  });
  afterEach(() => {
    cleanup();
    removeNative();
    resetStore();
    resetStreams();
  });

  it("takes the keyboard back from the dock when the dock's Stop ends the stream", async () => {
    const native = scriptedNative();
    native.command("stream_stop", () => true);
    native.command("zvcode_installed", () => false);
    const record = rec({});
    setActiveFacade({
      ...daemonFacade,
      listDevices: async () => ({ devices: [record] }),
      pingMs: async () => 3,
      displays: async () => [],
      listApprovals: async () => ({ items: [], issues: [] }),
    });
    registerStream("acct.x", "1080p60", 12);
    render(
      <MemoryRouter>
        <AppProvider>
          <main>
            <ComputerCard record={record} records={[record]} />
          </main>
          <StreamDock />
        </AppProvider>
      </MemoryRouter>,
    );
    const panel = await screen.findByRole("region", { name: "Stream controls for Studio" });
    within(panel).getByTestId("controls-stop").focus();
    await act(async () => fireEvent.click(within(panel).getByTestId("controls-stop")));
    expect(screen.queryByRole("region")).toBeNull();
    expect(document.activeElement).toBe(button(screen.getByRole("article", { name: "Studio" }), "Stream"));
  });
});
