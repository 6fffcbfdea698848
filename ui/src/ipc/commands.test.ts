// Who reaches the native side: every command goes through the table, and screens reach it only
// through the model, so a command's name and arguments never drift apart between callers.
import { describe, expect, it } from "vitest";
import capabilities from "../../../config/capabilities.json";

const sources = import.meta.glob<string>(
  ["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../test/**"],
  {
    query: "?raw",
    import: "default",
    eager: true,
  },
);

const files = (matches: (text: string) => boolean) =>
  Object.entries(sources)
    .filter(([, text]) => matches(text))
    .map(([file]) => file)
    .sort();

describe("command table", () => {
  it("reads the page's sources", () => {
    expect(Object.keys(sources)).toContain("./commands.ts");
    expect(Object.keys(sources)).toContain("../screens/signin/signin.tsx");
  });

  it("is the only module that calls invoke", () => {
    // core.ts defines invoke and hands it to the native side; nothing else may import or call it.
    expect(files((text) => /\binvoke\s*[<(]|import \{[^}]*\binvoke\b/.test(text))).toEqual([
      "./commands.ts",
      "./core.ts",
    ]);
  });

  it("is imported by the model, streaming and the platform pieces, never by screens or the app frame", () => {
    const importers = files((text) => /from "[./]*\/?ipc\/commands"|from "\.\/commands"/.test(text));
    expect(importers.filter((file) => !/^\.\.\/(model|stream|platform)\//.test(file))).toEqual([]);
    expect(importers.length).toBeGreaterThan(0);
  });
});

// The native side registers exactly the names of the capability file's "app" list (its own tests
// hold it to that); the shell's "plugin:" commands are granted apart from it.
const nativeNames: readonly string[] = capabilities.app;

// What the page never calls, and why.
const NOT_CALLED: Record<string, string> = {
  keychain_status: "a probe of the keychain; the window has no keychain check of its own",
  login_items_open: "opens the macOS Login Items page; the window switches the login item itself",
  setup_add_computer_line: "the add-computer dialog hands out a join code, not an install line",
  setup_install: "the window does not set ZV up on this computer",
  setup_status: "the window does not set ZV up on this computer",
  stream_is_paired: "stream_pair_status answers it, with the viewer's identity beside",
  stream_set_client: "always refused: this build uses only the viewer that comes with it",
};

/** Every name the page passes to command(), which takes only a literal one. */
const calledNames = () =>
  new Set(Object.values(sources).flatMap((text) => [...text.matchAll(/\bcommand\(\s*"([^"]+)"/g)].map((m) => m[1])));

/** The names of the table in commands.ts. */
const tableNames = () => {
  const table = /export interface NativeCommands \{([\s\S]*?)\n\}/.exec(sources["./commands.ts"])?.[1] ?? "";
  return [...table.matchAll(/^\s+"?([^":\s]+(?::[^"\s]+)?)"?: Command</gm)].map((m) => m[1]);
};

describe("native command names", () => {
  it("names each command by a literal, so every call can be checked", () => {
    const calls = Object.values(sources).flatMap((text) => [...text.matchAll(/\bcommand\(\s*(\S)/g)].map((m) => m[1]));
    expect(calls.length).toBeGreaterThan(0);
    expect(calls.filter((first) => first !== '"')).toEqual([]);
  });

  it("calls only commands the native side has", () => {
    const called = [...calledNames()].filter((name) => !name.startsWith("plugin:"));
    expect(called.length).toBeGreaterThan(0);
    expect(called.filter((name) => !nativeNames.includes(name))).toEqual([]);
  });

  it("calls every other native command, or says why not", () => {
    const called = calledNames();
    const missed = nativeNames.filter((name) => !called.has(name));
    expect(missed.sort()).toEqual(Object.keys(NOT_CALLED).sort());
  });

  it("types exactly the commands the page calls", () => {
    expect(tableNames().sort()).toEqual([...calledNames()].sort());
  });
});
