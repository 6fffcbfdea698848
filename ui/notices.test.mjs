// @vitest-environment node
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { buildNotices, licenceList, npmComponent, packageDir, writeNotices } from "./notices.mjs";

/** A node_modules folder with the given packages: {name: {pkg: package.json fields, files: {name: text}}}. */
function modules(packages) {
  const root = join(mkdtempSync(join(tmpdir(), "notices-")), "node_modules");
  const dirs = {};
  for (const [name, { pkg, files = {} }] of Object.entries(packages)) {
    const dir = join(root, name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "package.json"), JSON.stringify({ name, version: "1.0.0", ...pkg }));
    for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, file), text);
    dirs[name] = dir;
  }
  return dirs;
}

const NATIVE = {
  components: [
    {
      name: "zlib (zlib1g)",
      version: "1.3",
      license: "Zlib",
      url: "https://zlib.net/",
      integration: "x",
      obligation: "A",
      role: "z",
      section: "3.1",
      files: ["libz.so"],
      texts: ["debian:zlib1g", "common:GPL-3"],
    },
  ],
  texts: { "debian:zlib1g": "zlib terms", "common:GPL-3": "GPL 3" },
};
const APP = { sourceUrl: "https://s.example/app", streamSourceUrl: "https://s.example/stream" };

describe("the notices of the bundle", () => {
  it.each([
    ["/p/node_modules/react-dom/cjs/x.js", "/p/node_modules/react-dom"],
    ["\0/p/node_modules/@fontsource-variable/geist/index.css?used", "/p/node_modules/@fontsource-variable/geist"],
    ["/p/node_modules/a/node_modules/b/i.js", "/p/node_modules/a/node_modules/b"],
    ["/p/src/main.tsx", null],
  ])("module %j belongs to the package in %j", (id, dir) => {
    expect(packageDir(id)).toBe(dir);
  });

  it.each([
    ["MIT", "MIT"],
    ["(MIT OR Apache-2.0)", "MIT, Apache-2.0"],
    [{ type: "ISC" }, "ISC"],
    [undefined, ""],
  ])("licence field %j lists %j", (field, list) => {
    expect(licenceList(field)).toBe(list);
  });

  it("stops on a package without a licence file or without a licence, naming it", () => {
    const dirs = modules({ bare: { pkg: { license: "MIT" } }, vague: { pkg: {}, files: { LICENSE: "t" } } });
    expect(() => npmComponent(dirs.bare)).toThrow(/bare 1\.0\.0 carries no licence file/);
    expect(() => npmComponent(dirs.vague)).toThrow(/vague 1\.0\.0 names no licence/);
  });

  it("puts the native rows first, stores equal texts once and keeps each package's own texts", () => {
    const dirs = modules({
      "@scope/font": {
        pkg: { license: "OFL-1.1", repository: { url: "git+https://github.com/o/font.git" } },
        files: { LICENSE: "OFL" },
      },
      lib: { pkg: { license: "MIT", description: " A lib. " }, files: { "LICENSE.md": "same", COPYING: "more" } },
      twin: { pkg: { license: "MIT" }, files: { LICENCE: "same" } },
    });
    const { index, files } = buildNotices(new Set(Object.values(dirs)), NATIVE, APP, new Set([dirs["@scope/font"]]));
    expect(index.components.map((r) => r.name)).toEqual(["zlib (zlib1g)", "@scope/font", "lib", "twin"]);
    expect(index.components[0]).not.toHaveProperty("files");
    const texts = (name) => index.components.find((r) => r.name === name).texts.map((f) => files.get(f));
    expect(texts("lib")).toEqual(["more", "same"]);
    expect(texts("zlib (zlib1g)")).toEqual(["zlib terms", "GPL 3"]);
    expect(index.components.find((r) => r.name === "twin").texts[0]).toBe(
      index.components.find((r) => r.name === "lib").texts[1],
    );
    expect(files.size).toBe(5);
    expect(files.get(index.gpl)).toBe("GPL 3");
    expect(index.components.find((r) => r.name === "@scope/font")).toMatchObject({
      url: "https://github.com/o/font",
      section: "4",
      integration: "Font files bundled into the front end",
    });
    expect(index.components.find((r) => r.name === "lib").role).toBe("A lib.");
    expect([index.source, index.streamSource]).toEqual([APP.sourceUrl, APP.streamSourceUrl]);
  });

  it("writes the table and its texts into an emptied folder, from the lists the build keeps", () => {
    const dirs = modules({ font: { pkg: { license: "OFL-1.1" }, files: { LICENSE: "OFL" } } });
    const work = mkdtempSync(join(tmpdir(), "notices-out-"));
    const list = (name, value) => {
      writeFileSync(join(work, name), JSON.stringify(value));
      return join(work, name);
    };
    const outDir = join(work, "notices");
    mkdirSync(outDir);
    // The text of a licence the previous table named: served no more.
    writeFileSync(join(outDir, "0123456789abcdef0123.txt"), "old terms");
    writeNotices({
      packagesList: list("bundled.json", { packages: [dirs.font], fonts: [dirs.font] }),
      nativeList: list("native.json", NATIVE),
      appConfig: list("app.json", APP),
      outDir,
    });
    expect(existsSync(join(outDir, "0123456789abcdef0123.txt"))).toBe(false);
    const index = JSON.parse(readFileSync(join(outDir, "index.json"), "utf8"));
    expect(index.components.map((r) => r.name)).toEqual(["zlib (zlib1g)", "font"]);
    expect(index.components[1].integration).toBe("Font files bundled into the front end");
    const text = (name) => readFileSync(join(outDir, name), "utf8");
    expect(index.components.flatMap((r) => r.texts).map(text)).toEqual(["zlib terms", "GPL 3", "OFL"]);
    expect(text(index.gpl)).toBe("GPL 3");
  });

  it("stops when the native list lacks a text it names or the source addresses are missing", () => {
    const broken = { ...NATIVE, texts: { "common:GPL-3": "GPL 3" } };
    expect(() => buildNotices(new Set(), broken, APP)).toThrow(/debian:zlib1g/);
    expect(() => buildNotices(new Set(), NATIVE, { sourceUrl: APP.sourceUrl })).toThrow(/streamSourceUrl/);
  });
});
