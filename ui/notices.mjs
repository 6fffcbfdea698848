// The open-source notices of this build, gathered while the bundle is written: every npm package
// that ends up in the bundle (seen in rollup's own module graph, so nothing is listed by hand)
// with the licence file of its own package, joined with the native libraries' list that
// tools/native_notices.py writes. Rows go to notices/index.json, every licence text to a file of
// its own named by its content, so that equal texts are stored once and none sits in the script.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, sep } from "node:path";
import { fileURLToPath } from "node:url";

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
    return repo.replace(/^git\+/, "").replace(/^git:\/\//, "https://").replace(/^ssh:\/\/git@/, "https://").replace(/\.git$/, "");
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
  const files = readdirSync(dir).filter((f) => LICENCE_FILE.test(f)).sort();
  if (files.length === 0) throw new Error(`the npm package ${pkg.name} ${pkg.version} carries no licence file in ${dir}`);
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
    if (typeof app[key] !== "string" || !app[key].startsWith("https://")) throw new Error(`config/app.json lacks ${key}`);
  }
  const index = { source: app.sourceUrl, streamSource: app.streamSourceUrl, gpl: store(gpl), components: rows };
  return { index, files };
}

/** The Vite plugin; builds only. The native list's path comes from the environment (ui/build.cmake). */
export function notices({
  nativeList = process.env.VIDOVO_NATIVE_NOTICES,
  appConfig = fileURLToPath(new URL("../config/app.json", import.meta.url)),
} = {}) {
  return {
    name: "vidovo-notices",
    apply: "build",
    generateBundle(_options, bundle) {
      if (!nativeList) this.error("VIDOVO_NATIVE_NOTICES names no list of the native libraries (the CMake build sets it)");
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
      try {
        const native = JSON.parse(readFileSync(nativeList, "utf8"));
        const app = JSON.parse(readFileSync(appConfig, "utf8"));
        const { index, files } = buildNotices(dirs, native, app, fontDirs);
        this.emitFile({ type: "asset", fileName: "notices/index.json", source: JSON.stringify(index) });
        for (const [name, text] of files) this.emitFile({ type: "asset", fileName: `notices/${name}`, source: text });
      } catch (e) {
        this.error(`open-source notices: ${e instanceof Error ? e.message : String(e)}`);
      }
    },
  };
}
