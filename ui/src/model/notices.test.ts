import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GROUP_ADAPTED,
  GROUP_FRONTEND,
  GROUP_NATIVE,
  GROUP_OTHER,
  GROUP_STREAMING,
  entryText,
  groupEntries,
  holderOf,
  loadNotices,
  noticeFile,
  resetNotices,
  toEntry,
  type NoticeRow,
} from "./notices";

const TABLE = { gpl: "gpl3.txt", streamSource: "https://stream.example/src" };

function row(over: Partial<NoticeRow> = {}): NoticeRow {
  return {
    name: "Widget",
    version: "1.0",
    license: "MIT",
    url: "https://example.com/widget",
    integration: "Bundled into the front end",
    obligation: "A",
    role: "widgets",
    section: "4",
    ...over,
  };
}

/** Serves /notices/<name> from `files`; anything else is a 404. */
function serve(files: Record<string, string>) {
  const fetch = vi.fn(async (url: string) => {
    const name = decodeURIComponent(String(url).replace(/^\/notices\//, ""));
    return name in files ? new Response(files[name], { status: 200 }) : new Response("", { status: 404 });
  });
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

beforeEach(resetNotices);
afterEach(() => vi.unstubAllGlobals());

describe("entries from rows", () => {
  it.each([
    ["2.7", GROUP_ADAPTED],
    ["2.1", GROUP_STREAMING],
    ["2.6", GROUP_STREAMING],
    ["3.1", GROUP_NATIVE],
    ["3.2", GROUP_NATIVE],
    ["4", GROUP_FRONTEND],
    ["4.1", GROUP_OTHER],
    ["", GROUP_OTHER],
  ])("section %j goes to %s", (section, group) => {
    expect(toEntry(row({ section }), TABLE).group).toBe(group);
  });

  it("derives the holder from the name without its remark, unless the row names one", () => {
    expect(holderOf({ name: "gtk+ (libgtk-3-0)" })).toBe("the gtk+ authors");
    expect(holderOf({ name: "Geist  (the typeface) (v2)" })).toBe("the Geist authors");
    expect(holderOf({ name: "zlib" })).toBe("the zlib authors");
    expect(holderOf({ name: "x (y)", holder: "Jane Roe" })).toBe("Jane Roe");
  });

  it.each([
    ["GPL-3.0", "gpl"],
    ["MIT, GPL-3.0, LGPL-3.0", "gpl"],
    ["LGPL-2.1+", "lgpl"],
    ["MIT, LGPL-2.1-or-later", "lgpl"],
    // Only the GPL itself is a separate program with a source offer; a runtime exception is not.
    ["GPL-3.0-or-later WITH GCC-exception-3.1", null],
    ["MIT, Apache-2.0", null],
    ["", null],
  ])("licence %j makes the offer %j", (license, offer) => {
    expect(toEntry(row({ license }), TABLE).offer).toBe(offer);
  });

  it("joins section, name and version into the id and says 'See source' for a row without a licence", () => {
    const e = toEntry(row({ license: "", section: "3.1", name: "zstd", version: "1.5" }), TABLE);
    expect(e.id).toBe("3.1:zstd:1.5");
    expect(e.license).toBe("See source");
  });

  it("groups in order of first occurrence and keeps the table's order inside a group", () => {
    const rows = [
      row({ name: "a", section: "3.1" }),
      row({ name: "b", section: "4" }),
      row({ name: "c", section: "3.2" }),
      row({ name: "d", section: "2.7" }),
      row({ name: "e", section: "4" }),
    ];
    const groups = groupEntries(rows.map((r) => toEntry(r, TABLE)));
    expect(groups.map((g) => [g.group, g.entries.map((e) => e.name).join("")])).toEqual([
      [GROUP_NATIVE, "ac"],
      [GROUP_FRONTEND, "be"],
      [GROUP_ADAPTED, "d"],
    ]);
  });
});

describe("licence texts", () => {
  it("shows MIT then Apache-2.0 with the separator line, MIT naming the derived holder", async () => {
    const text = await entryText(row({ name: "Thing (fork)", license: "MIT, Apache-2.0" }), TABLE);
    const [mit, apache, ...rest] = text.split("\n----\n\n");
    expect(rest).toEqual([]);
    expect(mit.startsWith("MIT License\n\nCopyright (c) the Thing authors\n")).toBe(true);
    expect(apache).toContain("Apache License, Version 2.0");
    expect(apache).not.toContain("Thing");
  });

  it.each([
    ["LGPL-2.1+", "lgpl-2.1.html"],
    ["LGPL-3.0", "lgpl-3.0.html"],
  ])("%s points to its own version and to the stream host's source", async (license, page) => {
    const text = await entryText(row({ license }), TABLE);
    expect(text.startsWith(`GNU Lesser General Public License (${license})`)).toBe(true);
    expect(text).toContain(page);
    expect(text).toContain(TABLE.streamSource);
  });

  it.each([
    ["BSD-3-Clause", "BSD 3-Clause License\n\nCopyright (c) the Widget authors"],
    ["BSD-2-Clause", "BSD 2-Clause License\n\nCopyright (c) the Widget authors"],
    ["ISC", "ISC License\n\nCopyright (c) the Widget authors"],
    ["Zlib", "zlib License\n\nCopyright (c) the Widget authors"],
    ["BSL-1.0", "BSL-1.0. The license text for the Widget authors is published with its source at the address shown."],
  ])("%s begins with its heading and holder", async (license, start) => {
    expect((await entryText(row({ license }), TABLE)).startsWith(start)).toBe(true);
  });

  it("points to the source when the row has no licence", async () => {
    expect(await entryText(row({ license: " , " }), TABLE)).toBe(
      "The license text is published with the source at https://example.com/widget.",
    );
  });

  it("loads the GPL from its own file, and a component's gathered texts in their order, each file once", async () => {
    const fetch = serve({ "gpl3.txt": "GNU GENERAL PUBLIC LICENSE v3", "a.txt": "own text", "b.txt": "shared text" });
    expect(await entryText(row({ license: "GPL-3.0" }), TABLE)).toBe("GNU GENERAL PUBLIC LICENSE v3");
    const gathered = row({ license: "LGPL-2.1+", texts: ["a.txt", "b.txt"] });
    expect(await entryText(gathered, TABLE)).toBe("own text\n----\n\nshared text");
    await entryText(row({ texts: ["b.txt"] }), TABLE);
    expect(fetch.mock.calls.map((c) => c[0])).toEqual(["/notices/gpl3.txt", "/notices/a.txt", "/notices/b.txt"]);
  });

  it("forgets a text that failed to load, so a later try fetches it again", async () => {
    serve({});
    await expect(noticeFile("gone.txt")).rejects.toThrow();
    const fetch = serve({ "gone.txt": "back" });
    expect(await noticeFile("gone.txt")).toBe("back");
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("refuses a table without components and retries it next time", async () => {
    serve({ "index.json": "{}" });
    await expect(loadNotices()).rejects.toThrow();
    serve({ "index.json": JSON.stringify({ ...TABLE, source: "https://s", components: [] }) });
    expect((await loadNotices()).components).toEqual([]);
  });
});
