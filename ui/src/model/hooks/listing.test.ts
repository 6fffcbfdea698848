import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../errors";
import { daemonFacade, type DaemonFacade, type FileEntry } from "../facade";
import { useListing } from "./listing";
import { resetStore, setActiveFacade } from "../store";

interface Asked {
  path: string;
  answer: (path: string, entries: FileEntry[]) => Promise<void>;
  fail: (error: unknown) => Promise<void>;
}

let asked: Asked[];

beforeEach(() => {
  asked = [];
  setActiveFacade({
    ...daemonFacade,
    listFiles: (_loc: string, path: string) =>
      new Promise((resolve, reject) => {
        asked.push({
          path,
          answer: (answered, entries) => act(async () => resolve({ path: answered, entries })),
          fail: (error) => act(async () => reject(error)),
        });
      }),
  } as DaemonFacade);
});

afterEach(() => {
  cleanup();
  resetStore();
});

const file = (name: string): FileEntry => ({ name, kind: "file", size: 1, modified: null });

function listing(path: string) {
  const setPath = vi.fn();
  const hook = renderHook(
    (props: { path: string; rev: number }) => useListing("local", props.path, props.rev, setPath),
    {
      initialProps: { path, rev: 0 },
    },
  );
  return { ...hook, setPath };
}

describe("a pane's listing", () => {
  it("shows only the newest request's answer, whatever order the answers come in", async () => {
    const { result, rerender, setPath } = listing("/home/me");
    const first = asked[0];
    rerender({ path: "/home", rev: 0 });
    const second = asked[1];

    await second.answer("/home", [file("newer")]);
    // The late answer names another folder, and must not move the pane there either.
    await first.answer("/srv/elsewhere", [file("stale")]);
    await first.fail(new ApiError(0, "unreachable", "late"));
    expect(result.current.listing).toEqual({ path: "/home", entries: [file("newer")] });
    expect(result.current.error).toBeNull();
    expect(setPath).not.toHaveBeenCalled();
  });
});
