import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../kit/toasts-and-dialog";
import { ApiError } from "../../model/errors";
import { daemonFacade, type DaemonFacade, type FileEntry, type TransferMessage } from "../../model/facade";
import { resetStore, setActiveFacade } from "../../model/store";
import type { TransferRequest } from "../../model/transfers";
import type { Device } from "../../model/devices";
import { deviceRecord } from "../../test/daemons";
import { FilesView, NAME_REFUSAL } from "./files";
import { DRAG_TYPE } from "./files-hooks";

interface Listing {
  loc: string;
  path: string;
  answer: (path: string, entries: FileEntry[]) => Promise<void>;
  fail: (error: unknown) => Promise<void>;
}

interface Started {
  req: TransferRequest;
  send: (message: TransferMessage) => Promise<void>;
  cancel: ReturnType<typeof vi.fn>;
}

let listings: Listing[];
let transfers: Started[];

const file = (name: string, size = 2048): FileEntry => ({ name, kind: "file", size, modified: "2025-03-04T10:00:00Z" });
const dir = (name: string): FileEntry => ({ name, kind: "dir", size: 0, modified: null });

beforeEach(() => {
  listings = [];
  transfers = [];
  setActiveFacade({
    ...daemonFacade,
    localHome: async () => "/home/me",
    localName: async () => "desk",
    listFiles: (loc: string, path: string) =>
      new Promise((resolve, reject) => {
        listings.push({
          loc,
          path,
          answer: (answered, entries) => act(async () => resolve({ path: answered, entries })),
          fail: (error) => act(async () => reject(error)),
        });
      }),
    transfer: (req: TransferRequest, handler: (message: TransferMessage) => void) => {
      const cancel = vi.fn();
      transfers.push({ req, cancel, send: (message) => act(async () => handler(message)) });
      return { id: `t${transfers.length}`, cancel };
    },
  } as DaemonFacade);
});

afterEach(() => {
  cleanup();
  resetStore();
});

const studio = deviceRecord({ id: "acct.s", name: "Studio", os: "linux" });

async function mount(record: Device = studio) {
  const view = render(
    <AppProvider>
      <FilesView record={record} />
    </AppProvider>,
  );
  await act(async () => {});
  return view;
}

const pane = (title: string) => screen.getByRole("region", { name: title });
const crumbs = (title: string) =>
  within(within(pane(title)).getByRole("navigation", { name: "Path" }))
    .getAllByRole("button")
    .map((b) => b.textContent);
const upButton = (title: string) =>
  within(pane(title)).getByRole("button", { name: "Up one folder" }) as HTMLButtonElement;
const names = (title: string) =>
  within(screen.getByRole("listbox", { name: `${title} files` }))
    .queryAllByRole("option")
    .map((o) => o.querySelector(".file-name")?.textContent);
const option = (title: string, name: string) =>
  within(screen.getByRole("listbox", { name: `${title} files` })).getByRole("option", { name: new RegExp(`^${name}`) });
const sendButton = () => screen.getByRole("button", { name: /Send to Studio/ }) as HTMLButtonElement;
const downloadButton = () => screen.getByRole("button", { name: /Download to this computer/ }) as HTMLButtonElement;
/** Whether a button is unavailable, and its description: the reason it gives, or its tip. */
const unavailable = (b: HTMLElement) => [
  (b as HTMLButtonElement).disabled || b.getAttribute("aria-disabled") === "true",
  document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null,
];
const asked = (loc: string) => listings.filter((l) => l.loc === loc).map((l) => l.path);
const last = (loc: string) => listings.filter((l) => l.loc === loc).slice(-1)[0];

/** A drag as the page sees it: what the source puts on it is readable at the drop. */
function dragData(seed: Record<string, string> = {}) {
  const data = new Map(Object.entries(seed));
  return () => ({
    types: [...data.keys()],
    getData: (type: string) => data.get(type) ?? "",
    setData: (type: string, value: string) => void data.set(type, value),
  });
}

async function showBoth(local: FileEntry[], remote: FileEntry[]) {
  await mount();
  await last("local").answer("/home/me", local);
  await last("acct.s").answer("/home/ann", remote);
  await last("acct.s").answer("/home/ann", remote);
}

describe("file panes", () => {
  it("starts the other computer at its home folder and takes over the path it answers, once", async () => {
    await mount();
    expect(asked("acct.s")).toEqual(["~"]);
    expect(asked("local")).toEqual(["/home/me"]);
    expect(within(pane("This computer")).getByText("desk")).toBeTruthy();
    expect(within(pane("Studio")).getByText("Linux")).toBeTruthy();

    await last("acct.s").answer("/home/ann", [file("a.txt")]);
    expect(crumbs("Studio")).toEqual(["home", "ann"]);
    expect(upButton("Studio").disabled).toBe(false);
    expect(names("Studio")).toEqual(["a.txt"]);
    expect(asked("acct.s")).toEqual(["~", "/home/ann"]);

    // An answer for the taken-over path that names yet another path is shown, not followed.
    await last("acct.s").answer("/srv/elsewhere", [file("b.txt")]);
    expect(asked("acct.s")).toEqual(["~", "/home/ann"]);
    expect(crumbs("Studio")).toEqual(["home", "ann"]);

    fireEvent.click(upButton("Studio"));
    expect(asked("acct.s").slice(-1)[0]).toBe("/home");
    expect(crumbs("Studio")).toEqual(["home"]);
    expect(upButton("Studio").disabled).toBe(true);
  });

  it("shows a failed listing through the error model and still lets the user move", async () => {
    await mount();
    await last("local").fail(new ApiError(0, "forbidden", "That folder is protected."));
    const box = screen.getByRole("listbox", { name: "This computer files" });
    expect(within(box).getByText("Blocked by that computer's policy")).toBeTruthy();
    expect(within(box).getByText("That folder is protected.")).toBeTruthy();
    fireEvent.click(upButton("This computer"));
    expect(asked("local").slice(-1)[0]).toBe("/home");
    await last("local").answer("/home", []);
    expect(within(screen.getByRole("listbox", { name: "This computer files" })).getByText("Empty folder")).toBeTruthy();
  });

  it("opens folders with a double click or Enter, selects with a click or Space", async () => {
    await showBoth([dir("Documents"), file("a.txt", 1536)], []);
    expect(option("This computer", "Documents").textContent).toContain("—");
    expect(option("This computer", "a.txt").textContent).toContain("1.5 KB");

    fireEvent.keyDown(option("This computer", "a.txt"), { key: " " });
    expect(option("This computer", "a.txt").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(option("This computer", "a.txt"), { key: "Enter" });
    expect(asked("local")).toEqual(["/home/me"]);

    fireEvent.click(option("This computer", "Documents"));
    fireEvent.keyDown(option("This computer", "Documents"), { key: "Enter" });
    expect(asked("local").slice(-1)[0]).toBe("/home/me/Documents");
    expect(within(pane("This computer")).getByText("Loading…")).toBeTruthy();
    expect((screen.getByRole("button", { name: /Send to Studio/ }) as HTMLButtonElement).disabled).toBe(true);

    await last("local").answer("/home/me/Documents", [dir("old")]);
    fireEvent.doubleClick(option("This computer", "old"));
    expect(asked("local").slice(-1)[0]).toBe("/home/me/Documents/old");
  });

  it("goes back to the home folder of another computer", async () => {
    const view = await mount();
    await last("acct.s").answer("/home/ann", []);
    view.rerender(
      <AppProvider>
        <FilesView record={deviceRecord({ id: "acct.t", name: "Tower", os: "windows" })} />
      </AppProvider>,
    );
    expect(asked("acct.t")).toEqual(["~"]);
    expect(within(pane("Tower")).getByText("Windows")).toBeTruthy();
    expect(asked("local")).toEqual(["/home/me"]);
  });
});

describe("dragging files", () => {
  it("copies a file dropped on the other pane, and ignores it on its own pane or from elsewhere", async () => {
    await showBoth([file("a.txt")], [file("b.bin"), dir("src")]);
    expect(option("Studio", "src").getAttribute("draggable")).toBe("false");

    const drag = dragData();
    const source = option("Studio", "b.bin");
    fireEvent.dragStart(source, { dataTransfer: drag() });
    expect(source.getAttribute("aria-selected")).toBe("true");
    expect(JSON.parse(drag().getData(DRAG_TYPE))).toEqual({ loc: "acct.s", name: "b.bin" });

    fireEvent.dragEnter(pane("Studio"), { dataTransfer: drag() });
    expect(pane("Studio").className).toContain("drop-over");
    fireEvent.drop(pane("Studio"), { dataTransfer: drag() });
    expect(pane("Studio").className).not.toContain("drop-over");
    expect(transfers).toHaveLength(0);

    // Data of our type that is not what the drag in progress carries came from another page or program.
    const other = dragData({ [DRAG_TYPE]: JSON.stringify({ loc: "acct.s", name: "id_ed25519" }) });
    fireEvent.drop(pane("This computer"), { dataTransfer: other() });
    expect(transfers).toHaveLength(0);

    fireEvent.dragEnter(pane("This computer"), { dataTransfer: drag() });
    fireEvent.dragEnter(option("This computer", "a.txt"), { dataTransfer: drag() });
    fireEvent.dragLeave(option("This computer", "a.txt"), { dataTransfer: drag() });
    expect(pane("This computer").className).toContain("drop-over");
    fireEvent.drop(pane("This computer"), { dataTransfer: drag() });
    fireEvent.dragEnd(source);
    expect(transfers.map((t) => t.req)).toEqual([
      { direction: "down", deviceId: "acct.s", localPath: "/home/me", zaduzuPath: "/home/ann/b.bin", name: "b.bin" },
    ]);

    // The same data once the drag has ended: no drag began in this view.
    fireEvent.drop(pane("This computer"), { dataTransfer: drag() });
    expect(transfers).toHaveLength(1);
  });
});

describe("transfers", () => {
  it("sends the selection, follows its progress and tells when it is done", async () => {
    await showBoth([file("a.txt")], []);
    expect(screen.getByText("No transfers yet.")).toBeTruthy();
    expect(sendButton().disabled).toBe(true);
    fireEvent.click(option("This computer", "a.txt"));
    fireEvent.click(sendButton());
    expect(transfers[0].req).toEqual({
      direction: "up",
      deviceId: "acct.s",
      localPath: "/home/me/a.txt",
      zaduzuPath: "/home/ann/a.txt",
      name: "a.txt",
    });
    expect(screen.getByText("Checking…")).toBeTruthy();
    expect(screen.getByText("→ Studio")).toBeTruthy();

    await transfers[0].send({ type: "progress", done: 1024, total: 2048, bps: 1024, resumed_from: 512 });
    expect(screen.getByText("50% · 1.0 KB/s")).toBeTruthy();
    expect(screen.getByText("Resumed from 512 B")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Transfer of a.txt" }).getAttribute("aria-valuenow")).toBe("50");
    fireEvent.click(screen.getByRole("button", { name: "Cancel a.txt" }));
    expect(transfers[0].cancel).toHaveBeenCalledOnce();

    const remoteAsked = asked("acct.s").length;
    await transfers[0].send({ type: "done", verified: "ok", size: 2048, resumed_from: 512, blake3: "ab" });
    expect(screen.getByRole("status").textContent).toContain("a.txt sent to Studio and verified.");
    expect(screen.getByText("Verified")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel a.txt" })).toBeNull();
    expect(asked("acct.s").slice(remoteAsked)).toEqual(["/home/ann"]);
    expect(asked("local")).toEqual(["/home/me"]);
  });

  it("downloads the selection and re-lists this computer when done", async () => {
    await showBoth([], [file("b.bin")]);
    fireEvent.click(option("Studio", "b.bin"));
    fireEvent.click(screen.getByRole("button", { name: /Download to this computer/ }));
    expect(transfers[0].req).toEqual({
      direction: "down",
      deviceId: "acct.s",
      localPath: "/home/me",
      zaduzuPath: "/home/ann/b.bin",
      name: "b.bin",
    });
    await transfers[0].send({ type: "done", verified: "none", size: 5, resumed_from: 0 });
    expect(screen.getByRole("status").textContent).toContain("b.bin downloaded from Studio.");
    expect(asked("local")).toEqual(["/home/me", "/home/me"]);
  });

  it("resumes a stopped copy in place of its row, but never one that only a cloud relay could carry", async () => {
    await showBoth([file("a.txt"), file("c.txt")], []);
    for (const name of ["a.txt", "c.txt"]) {
      fireEvent.click(option("This computer", name));
      fireEvent.click(screen.getByRole("button", { name: /Send to Studio/ }));
    }
    await transfers[0].send({ type: "cancelled" });
    await transfers[1].send({ type: "error", code: "relay_only", message: "relay only" });
    expect(screen.getByText(/^Only a cloud relay path exists, and files never go through our servers\./)).toBeTruthy();
    const resume = screen.getByRole("button", { name: "Resume" });
    expect(unavailable(resume)).toEqual([false, "Resume from where it stopped"]);

    fireEvent.click(resume);
    expect(transfers[2].req).toBe(transfers[0].req);
    const items = within(screen.getByRole("list")).getAllByRole("listitem");
    expect(items.map((li) => li.getAttribute("data-state"))).toEqual(["hashing", "error"]);
    expect(screen.queryByText("Cancelled")).toBeNull();

    await transfers[2].send({ type: "error", code: "checksum_mismatch", message: "blake3 differs" });
    expect(screen.getByText("Checksum mismatch: blake3 differs")).toBeTruthy();
    expect(screen.getAllByText("Failed")).toHaveLength(2);
  });

  it("hands a chosen folder to the native side, shows its refusal in its own words and offers Resume", async () => {
    await showBoth([dir("Pictures"), file("a.txt")], [dir("Documents"), file("b.bin")]);
    fireEvent.click(option("This computer", "Pictures"));
    fireEvent.click(option("Studio", "Documents"));
    for (const button of [sendButton(), downloadButton()]) {
      expect(unavailable(button)).toEqual([false, null]);
      fireEvent.click(button);
    }
    expect(transfers.map((t) => t.req)).toEqual([
      {
        direction: "up",
        deviceId: "acct.s",
        localPath: "/home/me/Pictures",
        zaduzuPath: "/home/ann/Pictures",
        name: "Pictures",
      },
      {
        direction: "down",
        deviceId: "acct.s",
        localPath: "/home/me",
        zaduzuPath: "/home/ann/Documents",
        name: "Documents",
      },
    ]);

    const refusal = "that is a folder; ZV sends and fetches single files here";
    for (const t of transfers) await t.send({ type: "error", code: "bad_request", message: refusal });
    const rows = within(screen.getByRole("list")).getAllByRole("listitem");
    for (const row of rows) {
      expect(row.getAttribute("data-state")).toBe("error");
      expect(within(row).getByText(refusal)).toBeTruthy();
      expect(within(row).getByText("Failed")).toBeTruthy();
    }
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Resume" }));
    expect(transfers).toHaveLength(3);
    expect(transfers[2].req).toBe(transfers[0].req);
  });

  // Every stopped copy may be started again, whatever stopped it, except one only a cloud relay could carry.
  it.each([
    ["a refused request", "bad_request", "that is not a regular file; ZV sends single files only", true],
    ["a folder in the way", "local_io", "/home/me/b.txt is a folder", true],
    ["a broken connection", "unreachable", "the connection to zvd broke", true],
    ["a relay-only path", "relay_only", "relay only", false],
  ])(
    "shows %s in the native side's words, and Resume unless only a relay could carry it",
    async (_, code, message, resumable) => {
      await showBoth([], [file("b.txt")]);
      fireEvent.click(option("Studio", "b.txt"));
      fireEvent.click(downloadButton());
      await transfers[0].send({ type: "error", code, message });
      const [row] = within(screen.getByRole("list")).getAllByRole("listitem");
      if (code !== "relay_only") expect(within(row).getByText(message)).toBeTruthy();
      expect(within(row).queryByRole("button", { name: "Resume" }) !== null).toBe(resumable);
    },
  );

  it("never downloads a name that would land outside the chosen folder", async () => {
    await showBoth([], [file("../evil")]);
    fireEvent.click(option("Studio", "\\.\\./evil"));
    expect(unavailable(downloadButton())).toEqual([true, NAME_REFUSAL]);
    fireEvent.click(downloadButton());
    expect(transfers).toEqual([]);
  });
});
