import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppProvider, useApp } from "./toasts-and-dialog";

type AppValue = ReturnType<typeof useApp>;

function mount() {
  const seen: { current?: AppValue } = {};
  function Probe() {
    seen.current = useApp();
    return null;
  }
  render(
    <AppProvider>
      <Probe />
    </AppProvider>,
  );
  return seen;
}

const shownToasts = () => Array.from(document.querySelectorAll(".toast"), (t) => t.textContent);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("toasts", () => {
  it("show at most four, the oldest dropping out first", () => {
    const app = mount();
    act(() => {
      for (const n of [1, 2, 3, 4, 5]) app.current?.toast(`toast ${n}`);
    });
    expect(shownToasts()).toEqual(["toast 2", "toast 3", "toast 4", "toast 5"]);
    expect(screen.getByRole("status").getAttribute("aria-live")).toBe("polite");
  });

  it.each([
    ["ok", 4200],
    ["danger", 6500],
  ] as const)("a %s toast stays %i ms", (tone, ms) => {
    const app = mount();
    act(() => app.current?.toast("Saved", tone));
    act(() => vi.advanceTimersByTime(ms - 1));
    expect(shownToasts()).toEqual(["Saved"]);
    expect(document.querySelector(".toast")?.classList.contains("danger")).toBe(tone === "danger");
    act(() => vi.advanceTimersByTime(1));
    expect(shownToasts()).toEqual([]);
  });

  it("remove only their own toast when it expires", () => {
    const app = mount();
    act(() => app.current?.toast("first", "danger"));
    act(() => vi.advanceTimersByTime(3000));
    act(() => app.current?.toast("second"));
    act(() => vi.advanceTimersByTime(3500));
    expect(shownToasts()).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(700));
    expect(shownToasts()).toEqual([]);
  });
});

describe("dialog slot", () => {
  it("holds one dialog at a time", () => {
    const app = mount();
    act(() => app.current?.openDialog({ kind: "clipboard", device: "studio" }));
    expect(app.current?.dialog).toEqual({ kind: "clipboard", device: "studio" });
    act(() => app.current?.openDialog({ kind: "add" }));
    expect(app.current?.dialog).toEqual({ kind: "add" });
    act(() => app.current?.closeDialog());
    expect(app.current?.dialog).toBeNull();
  });

  it("is not used outside its provider", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    function Probe() {
      useApp();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useApp outside AppProvider");
    errors.mockRestore();
  });
});
