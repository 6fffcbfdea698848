// Paths of both families of computer (slash-separated, and Windows drives and UNC shares) and the
// size text of byte counts. Pure functions: no native side, network or storage.

export type PathKind = "unc" | "drive" | "tilde" | "posix";

export interface PathModel {
  kind: PathKind;
  win: boolean;
  sep: "/" | "\\";
  segs: string[];
  rootSegs: number;
}

export function parsePath(path: string): PathModel {
  let kind: PathKind = "posix";
  if (/^\\\\./.test(path)) kind = "unc";
  else if (/^[A-Za-z]:([/\\]|$)/.test(path)) kind = "drive";
  else if (path.startsWith("~")) kind = "tilde";
  const win = kind === "unc" || kind === "drive";
  const sep = kind === "unc" || (kind === "drive" && path.includes("\\")) ? "\\" : "/";
  return { kind, win, sep, segs: path.split(/[/\\]/).filter((s) => s !== ""), rootSegs: kind === "unc" ? 2 : 1 };
}

export function pathPrefix(path: string, n: number): string {
  const model = parsePath(path);
  const segs = model.segs.slice(0, n);
  switch (model.kind) {
    case "unc":
      return "\\\\" + segs.join("\\");
    case "drive":
      return segs.join(model.sep) + (n === 1 ? model.sep : "");
    case "tilde":
      return segs.join("/");
    default:
      return "/" + segs.join("/");
  }
}

export function joinPath(folder: string, name: string): string {
  if (folder.endsWith("/") || folder.endsWith("\\")) return folder + name;
  return folder + parsePath(folder).sep + name;
}

// A name from the other computer's listing becomes a file name here; one that is no single plain
// name (a separator, "." or "..") would write somewhere else, so it is never downloaded.
export function isPlainName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !/[/\\\0]/.test(name);
}

export function canGoUp(path: string): boolean {
  const model = parsePath(path === "" ? "/" : path);
  return model.segs.length > model.rootSegs;
}

export function parentPath(path: string): string | null {
  if (!canGoUp(path)) return null;
  return pathPrefix(path, parsePath(path).segs.length - 1);
}

export interface Crumb {
  label: string;
  path: string;
}

export function pathCrumbs(path: string): Crumb[] {
  const model = parsePath(path);
  const crumbs: Crumb[] = [];
  let first = 0;
  if (model.kind === "unc") {
    if (model.segs.length === 0) return [];
    crumbs.push({ label: "\\\\" + model.segs.slice(0, 2).join("\\"), path: pathPrefix(path, 2) });
    first = 2;
  }
  for (let i = first; i < model.segs.length; i++) crumbs.push({ label: model.segs[i], path: pathPrefix(path, i + 1) });
  return crumbs;
}

const UNITS = ["KB", "MB", "GB", "TB"];

export function formatBytes(n: number): string {
  if (n < 1024) return `${Math.round(n)} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 100 ? value.toFixed(1) : Math.round(value).toString()} ${UNITS[unit]}`;
}
