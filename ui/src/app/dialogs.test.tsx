import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { deviceRecord } from "../test/daemons";
import { settle } from "../test/native";
import { AppProvider, useApp, type DialogSlot } from "../screens/kit/toasts-and-dialog";
import { daemonFacade } from "../model/facade";
import { resetStore, setActiveFacade } from "../model/store";
import { DialogHost } from "./dialogs";

beforeEach(() => {
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => ({ devices: [deviceRecord({ id: "acct.studio", name: "Studio" })] }),
    screenshot: () => new Promise(() => undefined),
  });
});

afterEach(() => {
  cleanup();
  resetStore();
});

function Opener({ slot }: { slot: NonNullable<DialogSlot> }) {
  const { openDialog, dialog } = useApp();
  return (
    <>
      <button type="button" onClick={() => openDialog(slot)}>
        open
      </button>
      <p data-testid="slot">{JSON.stringify(dialog)}</p>
    </>
  );
}

async function open(slot: NonNullable<DialogSlot>) {
  render(
    <AppProvider>
      <Opener slot={slot} />
      <DialogHost />
    </AppProvider>,
  );
  await act(settle);
  await act(async () => fireEvent.click(screen.getByText("open")));
}

const openTitles = () =>
  [...document.querySelectorAll("dialog")].filter((d) => d.open).map((d) => d.querySelector("h2")?.textContent);

it.each([
  [{ kind: "clipboard", device: "acct.studio" } as const, ["Clipboard · Studio"]],
  [{ kind: "screenshot", device: "acct.studio" } as const, ["Screenshot · Studio"]],
  [{ kind: "clipboard", device: "acct.gone" } as const, []],
  [{ kind: "add" } as const, ["Your home"]],
])("the slot %j opens %j", async (slot, titles) => {
  await open(slot);
  expect(openTitles()).toEqual(titles);
});

it("empties the slot when the dialog closes", async () => {
  await open({ kind: "clipboard", device: "acct.studio" });
  await act(async () => fireEvent.click(screen.getByTestId("clipboard-close")));
  expect(screen.getByTestId("slot").textContent).toBe("null");
  expect(openTitles()).toEqual([]);
});
