// The open-source notices of this build: every npm package that ends up in the bundle (seen in
// rollup's own module graph while the bundle is written, so nothing is listed by hand) with the
// licence file of its own package, joined with the native libraries' list that
// tools/native_notices.py writes. Rows go to notices/index.json, every licence text to a file of
// its own named by its content, so that equal texts are stored once and none sits in the script.
// The two halves meet after the bundle is built (write-notices.mjs), so that a change of the
// native libraries remakes the notices without building the front end again.
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, sep } from "node:path";

const LICENCE_FILE = /^(licen[cs]e|copying)(\.(md|txt|markdown))?$/i;
const NODE_MODULES = `${sep}node_modules${sep}`;

/** The folder of the npm package a module comes from, or null for the product's own code. */
export function packageDir(id) {
  const path = id.replace(/^\0/, "").split("?")[0];
  const at = path.lastIndexOf(NODE_MODULES);
  if (at < 0) return null;
  const rest = path.slice(at + NODE_MODULES.length).split(sep);
  const depth = rest[0].startsWith("@") ? 2 : 1;
  if (rest.length <= depth) return null;
  return path.slice(0, at + NODE_MODULES.length) + rest.slice(0, depth).join(sep);
}

/** "(MIT OR Apache-2.0)" → "MIT, Apache-2.0"; the row's form lists identifiers. */
export function licenceList(value) {
  const text = typeof value === "string" ? value : value && typeof value.type === "string" ? value.type : "";
  return text
    .replace(/[()]/g, " ")
    .split(/\s+(?:OR|AND)\s+|,/i)
    .map((part) => part.trim())
    .filter(Boolean)
    .join(", ");
}

function sourceUrl(pkg) {
  const repo = typeof pkg.repository === "string" ? pkg.repository : pkg.repository?.url;
  if (repo) {
    const github = /^github:(.+)$/.exec(repo) ?? /^([\w.-]+\/[\w.-]+)$/.exec(repo);
    if (github) return `https://github.com/${github[1]}`;
    return repo
      .replace(/^git\+/, "")
      .replace(/^git:\/\//, "https://")
      .replace(/^ssh:\/\/git@/, "https://")
      .replace(/\.git$/, "");
  }
  if (typeof pkg.homepage === "string") return pkg.homepage;
  return `https://www.npmjs.com/package/${pkg.name}`;
}

/** A: keep the notice; N: carry the NOTICE file; L: let the user replace the library; G: offer the source. */
export function obligationsOf(ids) {
  const letters = ["A"];
  if (ids.some((i) => i.startsWith("Apache-"))) letters.push("N");
  if (ids.some((i) => i.startsWith("LGPL"))) letters.push("L");
  if (ids.some((i) => i.startsWith("GPL"))) letters.push("G");
  return letters.join(", ");
}

/** One row for the npm package in `dir`, with its licence files' texts; throws when it has none. */
export function npmComponent(dir, font = false) {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const files = readdirSync(dir)
    .filter((f) => LICENCE_FILE.test(f))
    .sort();
  if (files.length === 0)
    throw new Error(`the npm package ${pkg.name} ${pkg.version} carries no licence file in ${dir}`);
  const license = licenceList(pkg.license ?? pkg.licenses?.[0]);
  if (!license) throw new Error(`the npm package ${pkg.name} ${pkg.version} names no licence in its package.json`);
  const ids = license.split(", ");
  return {
    row: {
      name: pkg.name,
      version: pkg.version,
      license,
      url: sourceUrl(pkg),
      integration: font ? "Font files bundled into the front end" : "Bundled into the front end",
      obligation: obligationsOf(ids),
      role: typeof pkg.description === "string" ? pkg.description.trim() : "",
      section: "4",
    },
    texts: files.map((f) => readFileSync(join(dir, f), "utf8")),
  };
}

/** The table and its text files from the npm packages' folders (those in `fontDirs` gave fonts) and
 *  the native list. */
export function buildNotices(dirs, native, app, fontDirs = new Set()) {
  const files = new Map(); // content hash → text
  const store = (text) => {
    const name = `${createHash("sha256").update(text).digest("hex").slice(0, 20)}.txt`;
    files.set(name, text);
    return name;
  };
  const rows = [];
  for (const c of native.components) {
    const { texts, files: _libs, ...row } = c;
    rows.push({
      ...row,
      texts: texts.map((key) => {
        if (typeof native.texts[key] !== "string") throw new Error(`the native list has no text ${key}`);
        return store(native.texts[key]);
      }),
    });
  }
  const seen = new Set();
  for (const dir of [...dirs].sort()) {
    const { row, texts } = npmComponent(dir, fontDirs.has(dir));
    const key = `${row.name}@${row.version}`;
    if (seen.has(key)) continue;
    seen.add(key);
    rows.push({ ...row, texts: texts.map(store) });
  }
  const gpl = native.texts["common:GPL-3"];
  if (typeof gpl !== "string") throw new Error("the native list lacks the GNU GPL version 3 text");
  for (const key of ["sourceUrl", "streamSourceUrl"]) {
    if (typeof app[key] !== "string" || !app[key].startsWith("https://"))
      throw new Error(`config/app.json lacks ${key}`);
  }
  const index = { source: app.sourceUrl, streamSource: app.streamSourceUrl, gpl: store(gpl), components: rows };
  return { index, files };
}

/** Writes the notices into `outDir`, emptied first (a text the new table no longer names must not be
 *  served): the bundle's npm packages from the list the plugin wrote, the native libraries from
 *  tools/native_notices.py's list, the source addresses from config/app.json. */
export function writeNotices({ packagesList, nativeList, appConfig, outDir }) {
  const bundled = JSON.parse(readFileSync(packagesList, "utf8"));
  const native = JSON.parse(readFileSync(nativeList, "utf8"));
  const app = JSON.parse(readFileSync(appConfig, "utf8"));
  const { index, files } = buildNotices(new Set(bundled.packages), native, app, new Set(bundled.fonts));
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, "index.json"), JSON.stringify(index));
  for (const [name, text] of files) writeFileSync(join(outDir, name), text);
}

/** The Vite plugin; builds only. Lists the folders of the npm packages the bundle takes code, styles
 *  or fonts from in the file `packagesList` (from the environment: ui/build.cmake sets it). */
export function notices({ packagesList = process.env.VIDOVO_BUNDLED_PACKAGES } = {}) {
  return {
    name: "vidovo-notices",
    apply: "build",
    generateBundle(_options, bundle) {
      if (!packagesList)
        this.error("VIDOVO_BUNDLED_PACKAGES names no file for the bundle's npm packages (the CMake build sets it)");
      const dirs = new Set();
      const fontDirs = new Set();
      const add = (id, set = dirs) => {
        const dir = packageDir(id);
        if (dir) set.add(dir);
      };
      for (const item of Object.values(bundle)) {
        if (item.type === "chunk") {
          for (const [id, info] of Object.entries(item.modules)) {
            // A module rollup shook out entirely is not in the product; style sheets render as nothing
            // in the script but are extracted whole.
            if (info.renderedLength > 0 || /\.css$/.test(id)) add(id);
          }
        } else {
          for (const name of item.originalFileNames ?? []) {
            add(join(process.cwd(), name));
            if (/\.(woff2?|ttf|otf)$/i.test(name)) add(join(process.cwd(), name), fontDirs);
          }
        }
      }
      writeFileSync(packagesList, JSON.stringify({ packages: [...dirs].sort(), fonts: [...fontDirs].sort() }));
    },
  };
}
