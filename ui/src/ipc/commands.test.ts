// Who reaches the native side: every command goes through the table, and screens reach it only
// through the model, so a command's name and arguments never drift apart between callers.
import { describe, expect, it } from "vitest";

const sources = import.meta.glob<string>(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts", "!../**/*.test.tsx", "!../test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const files = (matches: (text: string) => boolean) =>
  Object.entries(sources)
    .filter(([, text]) => matches(text))
    .map(([file]) => file)
    .sort();

describe("command table", () => {
  it("reads the page's sources", () => {
    expect(Object.keys(sources)).toContain("./commands.ts");
    expect(Object.keys(sources)).toContain("../screens/signin.tsx");
  });

  it("is the only module that calls invoke", () => {
    // core.ts defines invoke and hands it to the native side; nothing else may import or call it.
    expect(files((text) => /\binvoke\s*[<(]|import \{[^}]*\binvoke\b/.test(text))).toEqual(["./commands.ts", "./core.ts"]);
  });

  it("is imported by the model, streaming and the platform pieces, never by screens or the app frame", () => {
    const importers = files((text) => /from "[./]*\/?ipc\/commands"|from "\.\/commands"/.test(text));
    expect(importers.filter((file) => !/^\.\.\/(model|stream|platform)\//.test(file))).toEqual([]);
    expect(importers.length).toBeGreaterThan(0);
  });
});
