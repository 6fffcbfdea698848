import { AppProvider } from "../kit/toasts-and-dialog";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { GPL_OFFER, LGPL_OFFER, resetNotices, type NoticeRow, type NoticeTable } from "../../model/notices";
import { errReply, fakeNative, okReply, removeNative, settle } from "../../test/native";
import { OpenSourceSection } from "./notices";

function row(name: string, over: Partial<NoticeRow> = {}): NoticeRow {
  return {
    name,
    version: "1.0",
    license: "MIT",
    url: `https://example.com/${name}`,
    integration: "Loaded as a shared library",
    obligation: "A",
    role: `${name} role`,
    section: "3.1",
    texts: [`${name}.txt`],
    ...over,
  };
}

const TABLE: NoticeTable = {
  source: "https://source.example/app",
  streamSource: "https://source.example/stream",
  gpl: "gpl.txt",
  components: [
    row("glib", { license: "LGPL-2.1+", obligation: "A, L" }),
    row("react", { section: "4", obligation: "" }),
    row("viewer", { section: "2.1", license: "GPL-3.0", texts: [] }),
    row("zstd", { version: "" }),
  ],
};

let fetches: string[] = [];
let files: Record<string, string> = {};

beforeEach(() => {
  resetNotices();
  fetches = [];
  files = {
    "index.json": JSON.stringify(TABLE),
    "glib.txt": "GLIB LICENCE",
    "react.txt": "REACT LICENCE",
    "gpl.txt": "GPL TEXT",
  };
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const name = String(url).replace(/^\/notices\//, "");
      fetches.push(name);
      return name in files ? new Response(files[name]) : new Response("", { status: 404 });
    }),
  );
});
afterEach(() => {
  cleanup();
  removeNative();
  vi.unstubAllGlobals();
});

async function show() {
  render(
    <AppProvider>
      <OpenSourceSection />
    </AppProvider>,
  );
  await act(settle);
}

const entry = (name: string) =>
  screen
    .getAllByTestId("licence-toggle")
    .find((b) => b.textContent?.startsWith(name))!
    .closest("li")!;
const toggle = async (name: string) => {
  fireEvent.click(within(entry(name)).getByTestId("licence-toggle"));
  await act(settle);
};

describe("the open-source section", () => {
  it("lists the groups in order of first occurrence, each entry collapsed with its version, licence and role", async () => {
    await show();
    const section = screen.getByTestId("open-source");
    expect([...section.querySelectorAll("h4")].map((h) => h.textContent)).toEqual([
      "Libraries of the application (native side)",
      "Libraries of the application (web front end)",
      "Streaming, computer use and network",
    ]);
    const groups = [...section.querySelectorAll(".licence-group")].map((g) =>
      within(g as HTMLElement)
        .getAllByTestId("licence-toggle")
        .map((b) => b.textContent),
    );
    expect(groups).toEqual([
      ["glib 1.0LGPL-2.1+glib role", "zstdMITzstd role"],
      ["react 1.0MITreact role"],
      ["viewer 1.0GPL-3.0viewer role"],
    ]);
    expect(within(entry("glib")).getByTestId("licence-toggle").getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByTestId("licence-text")).toBeNull();
    expect(section.textContent).toContain(
      "Source for any version ZV distributes: https://source.example/app (placeholder until the repository is public).",
    );
    // Texts are fetched only when an entry opens.
    expect(fetches).toEqual(["index.json"]);
  });

  it("describes every area, marking those whose GPL source is published", async () => {
    await show();
    const lines = [...screen.getByTestId("open-source-areas").querySelectorAll("li")];
    expect(lines.length).toBeGreaterThan(1);
    for (const li of lines) {
      expect(li.querySelector("strong")?.textContent).toBeTruthy();
      expect(li.textContent).toMatch(/^[^:]+: .+ \(.+\)$/);
    }
  });

  it("opens an entry to its use, obligations, source and gathered text, and produces the text only once", async () => {
    await show();
    await toggle("glib");
    const body = entry("glib");
    expect(body.textContent).toContain(`${LGPL_OFFER} Source and notices`);
    expect(body.textContent).toContain("Loaded as a shared library. Obligations: A, L.");
    expect(within(body).getByTestId("licence-text").textContent).toBe("GLIB LICENCE");
    await toggle("glib");
    expect(within(entry("glib")).queryByTestId("licence-text")).toBeNull();
    await toggle("glib");
    expect(within(entry("glib")).getByTestId("licence-text").textContent).toBe("GLIB LICENCE");
    expect(fetches.filter((f) => f === "glib.txt")).toHaveLength(1);
  });

  it("says 'Loading…' until the text comes and 'none' for an empty obligation", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const real = globalThis.fetch;
    vi.stubGlobal("fetch", async (url: string) =>
      String(url).endsWith("react.txt") ? (await held, real(url)) : real(url),
    );
    await show();
    await toggle("react");
    expect(within(entry("react")).getByTestId("licence-text").textContent).toBe("Loading…");
    expect(entry("react").textContent).toContain("Obligations: none.");
    release();
    await act(settle);
    await act(settle);
    expect(within(entry("react")).getByTestId("licence-text").textContent).toBe("REACT LICENCE");
  });

  it("shows the GPL offer with the full GPL text, and a failed text in that entry only", async () => {
    delete files["glib.txt"];
    await show();
    await toggle("viewer");
    expect(entry("viewer").textContent).toContain(`${GPL_OFFER} Source and notices`);
    expect(within(entry("viewer")).getByTestId("licence-text").textContent).toBe("GPL TEXT");
    await toggle("glib");
    expect(within(entry("glib")).getByTestId("licence-text").textContent).toBe("The license text could not be loaded.");
    expect(within(entry("viewer")).getByTestId("licence-text").textContent).toBe("GPL TEXT");
    // The failure stays for this page: closing and opening does not produce the text again.
    files["glib.txt"] = "GLIB LICENCE";
    await toggle("glib");
    await toggle("glib");
    expect(within(entry("glib")).getByTestId("licence-text").textContent).toBe("The license text could not be loaded.");
    expect(fetches.filter((f) => f === "glib.txt")).toHaveLength(1);
  });

  it("opens addresses through the shell, and names one the shell refuses", async () => {
    const native = fakeNative((call) => (call.args.url === TABLE.source ? errReply("not allowed") : okReply(null)));
    const open = vi.spyOn(window, "open");
    await show();
    await toggle("glib");
    fireEvent.click(within(entry("glib")).getByTestId("licence-stream-source"));
    fireEvent.click(within(entry("glib")).getByTestId("licence-source"));
    fireEvent.click(screen.getByTestId("open-source-code"));
    await act(settle);
    expect(native.calls.map((c) => [c.cmd, c.args.url])).toEqual([
      ["plugin:opener|open_url", TABLE.streamSource],
      ["plugin:opener|open_url", "https://example.com/glib"],
      ["plugin:opener|open_url", TABLE.source],
    ]);
    // The web view refuses every new window, so none is asked for; the toast names the address.
    expect(open).not.toHaveBeenCalled();
    expect(
      screen.getByText(
        `${TABLE.source} cannot be opened from here. Select the address beside the link and open it in your browser.`,
      ),
    ).toBeTruthy();
    expect(screen.getByText(TABLE.source, { selector: ".selectable" })).toBeTruthy();
  });

  it("says so when the table cannot be loaded, and keeps the source button off", async () => {
    delete files["index.json"];
    await show();
    expect(screen.getByText("The list of open-source components could not be loaded.")).toBeTruthy();
    expect((screen.getByTestId("open-source-code") as HTMLButtonElement).disabled).toBe(true);
  });
});
