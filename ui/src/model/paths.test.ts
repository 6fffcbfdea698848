import { describe, expect, it } from "vitest";
import { canGoUp, formatBytes, joinPath, parentPath, parsePath, pathCrumbs } from "./paths";

const crumbs = (path: string) => pathCrumbs(path).map((c) => [c.label, c.path]);

describe("path rules", () => {
  it("tells the kinds apart", () => {
    expect(
      ["\\\\srv\\share", "C:\\x", "c:", "D:/data", "~/a", "/usr", "rel/x", "C:x"].map((p) => parsePath(p).kind),
    ).toEqual(["unc", "drive", "drive", "drive", "tilde", "posix", "posix", "posix"]);
    expect(parsePath("C:/x").sep).toBe("/");
    expect(parsePath("C:\\x").sep).toBe("\\");
  });

  it.each([
    // path, crumbs, parent, joined with "a.txt"
    [
      "/home/ann",
      [
        ["home", "/home"],
        ["ann", "/home/ann"],
      ],
      "/home",
      "/home/ann/a.txt",
    ],
    ["/home", [["home", "/home"]], null, "/home/a.txt"],
    ["/", [], null, "/a.txt"],
    ["", [], null, "/a.txt"],
    [
      "C:\\Users\\ann",
      [
        ["C:", "C:\\"],
        ["Users", "C:\\Users"],
        ["ann", "C:\\Users\\ann"],
      ],
      "C:\\Users",
      "C:\\Users\\ann\\a.txt",
    ],
    [
      "C:\\Users",
      [
        ["C:", "C:\\"],
        ["Users", "C:\\Users"],
      ],
      "C:\\",
      "C:\\Users\\a.txt",
    ],
    ["C:\\", [["C:", "C:\\"]], null, "C:\\a.txt"],
    [
      "\\\\srv\\share\\docs",
      [
        ["\\\\srv\\share", "\\\\srv\\share"],
        ["docs", "\\\\srv\\share\\docs"],
      ],
      "\\\\srv\\share",
      "\\\\srv\\share\\docs\\a.txt",
    ],
    ["\\\\srv\\share", [["\\\\srv\\share", "\\\\srv\\share"]], null, "\\\\srv\\share\\a.txt"],
    [
      "~/Documents",
      [
        ["~", "~"],
        ["Documents", "~/Documents"],
      ],
      "~",
      "~/Documents/a.txt",
    ],
    ["~", [["~", "~"]], null, "~/a.txt"],
  ])("%j", (path, expected, parent, joined) => {
    expect(crumbs(path)).toEqual(expected);
    expect(parentPath(path)).toBe(parent);
    expect(canGoUp(path)).toBe(parent !== null);
    expect(joinPath(path, "a.txt")).toBe(joined);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [102400, "100 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5368709120, "5.0 GB"],
    [1024 ** 5, "1024 TB"],
    [1024 ** 6, "1048576 TB"],
  ])("%d bytes is %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
