import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChoiceGroup, TIP_DELAY_MS, Tip } from "./controls";

afterEach(cleanup);

const SIZES = ["small", "medium", "large", "huge"] as const;
type Size = (typeof SIZES)[number];

function Sizes({
  initial,
  disabled = false,
  chose,
}: {
  initial: Size | "none";
  disabled?: boolean;
  chose?: (s: Size) => void;
}) {
  const [value, setValue] = useState<string>(initial);
  return (
    <ChoiceGroup
      label="Size"
      value={value}
      disabled={disabled}
      onChoose={(s) => {
        chose?.(s as Size);
        setValue(s);
      }}
      choices={SIZES.map((s) => ({ value: s, label: s }))}
    />
  );
}

const radios = () =>
  within(screen.getByRole("radiogroup", { name: "Size" })).getAllByRole("radio") as HTMLButtonElement[];
const tabStops = () =>
  radios()
    .filter((r) => r.tabIndex === 0)
    .map((r) => r.textContent);
const checked = () =>
  radios()
    .filter((r) => r.getAttribute("aria-checked") === "true")
    .map((r) => r.textContent);

describe("a group of choices", () => {
  it("is one Tab stop, on the chosen option or else the first", () => {
    render(<Sizes initial="large" />);
    expect(tabStops()).toEqual(["large"]);
    cleanup();
    render(<Sizes initial="none" />);
    expect(tabStops()).toEqual(["small"]);
    expect(checked()).toEqual([]);
  });

  it.each([
    ["ArrowRight", "small", "medium"],
    ["ArrowDown", "small", "medium"],
    ["ArrowLeft", "medium", "small"],
    ["ArrowUp", "medium", "small"],
    ["ArrowRight", "huge", "small"],
    ["ArrowLeft", "small", "huge"],
    ["Home", "large", "small"],
    ["End", "medium", "huge"],
  ] as const)("%s from %s chooses %s, which takes the keyboard and the Tab stop", (key, from, to) => {
    const chose = vi.fn();
    render(<Sizes initial={from} chose={chose} />);
    const start = radios().find((r) => r.textContent === from)!;
    start.focus();
    fireEvent.keyDown(start, { key });
    expect(chose.mock.calls).toEqual([[to]]);
    expect(checked()).toEqual([to]);
    expect(tabStops()).toEqual([to]);
    expect(document.activeElement?.textContent).toBe(to);
  });

  it("leaves other keys alone", () => {
    const chose = vi.fn();
    render(<Sizes initial="small" chose={chose} />);
    const start = radios()[0];
    start.focus();
    for (const key of ["Tab", "a", "Enter"]) expect(fireEvent.keyDown(start, { key })).toBe(true);
    expect(chose).not.toHaveBeenCalled();
  });

  it("while disabled keeps its options focusable and changes nothing", () => {
    const chose = vi.fn();
    render(<Sizes initial="medium" disabled chose={chose} />);
    const start = radios()[1];
    start.focus();
    fireEvent.keyDown(start, { key: "ArrowRight" });
    fireEvent.click(radios()[3]);
    expect(chose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(start);
    expect(radios().map((r) => [r.disabled, r.getAttribute("aria-disabled")])).toEqual(
      SIZES.map(() => [false, "true"]),
    );
    expect(tabStops()).toEqual(["medium"]);
  });
});

describe("tips", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** The tip on screen, if any. */
  const shown = () => screen.queryByRole("tooltip");
  const rest = () => act(() => void vi.advanceTimersByTime(TIP_DELAY_MS));

  /** A button with a tip, as the pages give one; answers the button. */
  function tipped(text: string, label: string) {
    render(
      <Tip text={text}>
        <button type="button">{label}</button>
      </Tip>,
    );
    return screen.getByRole("button", { name: label });
  }

  function Replaced() {
    // A control that gives way to something else once pressed, as Stream gives way to its progress.
    const [pressed, setPressed] = useState(false);
    return pressed ? (
      <p>Opening stream</p>
    ) : (
      <Tip text="Stream Studio">
        <button type="button" onClick={() => setPressed(true)}>
          Stream
        </button>
      </Tip>
    );
  }

  describe("tips", () => {
    it("shows once the pointer rests on its control, and goes when the pointer leaves", () => {
      const button = tipped("Files on Studio", "Files");
      fireEvent.pointerEnter(button, { pointerType: "mouse" });
      expect(shown()).toBeNull();
      rest();
      expect(shown()?.textContent).toBe("Files on Studio");
      fireEvent.pointerLeave(button, { pointerType: "mouse" });
      expect(shown()).toBeNull();
    });

    it("goes the moment its control is pressed, and stays away while the pointer stays", () => {
      const button = tipped("Wake Studio", "Wake");
      fireEvent.pointerEnter(button, { pointerType: "mouse" });
      rest();
      fireEvent.pointerDown(button, { pointerType: "mouse" });
      expect(shown()).toBeNull();
      rest();
      expect(shown()).toBeNull();
      // A press before the pointer has rested long enough keeps it from showing at all.
      fireEvent.pointerLeave(button, { pointerType: "mouse" });
      fireEvent.pointerEnter(button, { pointerType: "mouse" });
      fireEvent.pointerDown(button, { pointerType: "mouse" });
      rest();
      expect(shown()).toBeNull();
    });

    it("goes with its control when a click replaces it", () => {
      render(<Replaced />);
      const button = screen.getByRole("button", { name: "Stream" });
      fireEvent.pointerEnter(button, { pointerType: "mouse" });
      rest();
      expect(shown()).not.toBeNull();
      fireEvent.click(button);
      expect(screen.getByText("Opening stream")).toBeTruthy();
      expect(document.querySelector(".tip")).toBeNull();
    });

    it("shows for the keyboard at once and goes on Escape or when focus moves on", () => {
      render(
        <>
          <Tip text="Up one folder">
            <button type="button" aria-label="Up one folder" />
          </Tip>
          <button type="button">Next</button>
        </>,
      );
      const button = screen.getByRole("button", { name: "Up one folder" });
      const focusVisible = vi.spyOn(button, "matches").mockImplementation((selector) => selector === ":focus-visible");
      fireEvent.focus(button);
      expect(shown()?.textContent).toBe("Up one folder");
      fireEvent.keyDown(document.body, { key: "Escape" });
      expect(shown()).toBeNull();
      fireEvent.focus(button);
      fireEvent.blur(button);
      expect(shown()).toBeNull();
      // Focus that a pointer gave shows nothing: the pointer's own rest decides.
      focusVisible.mockReturnValue(false);
      fireEvent.focus(button);
      expect(shown()).toBeNull();
    });

    it("keeps its text as the control's description beside the control's own, and shows nothing without a text", () => {
      render(
        <>
          <span id="own">Unavailable for now.</span>
          <Tip text="Round trip to Studio">
            <span aria-describedby="own">12 ms</span>
          </Tip>
          <Tip text={null}>
            <button type="button">Plain</button>
          </Tip>
        </>,
      );
      const ids = (screen.getByText("12 ms").getAttribute("aria-describedby") ?? "").split(" ");
      expect(ids.map((id) => document.getElementById(id)?.textContent)).toEqual([
        "Unavailable for now.",
        "Round trip to Studio",
      ]);
      const plain = screen.getByRole("button", { name: "Plain" });
      expect(plain.hasAttribute("aria-describedby")).toBe(false);
      fireEvent.pointerEnter(plain, { pointerType: "mouse" });
      rest();
      expect(document.querySelectorAll(".tip")).toHaveLength(1);
    });

    it("keeps inside the window, above its control where there is no room below", () => {
      const button = tipped("Stop", "Stop");
      vi.spyOn(button, "getBoundingClientRect").mockReturnValue(new DOMRect(innerWidth - 20, innerHeight - 30, 16, 24));
      fireEvent.pointerEnter(button, { pointerType: "mouse" });
      rest();
      const tip = shown() as HTMLElement;
      expect(parseFloat(tip.style.top)).toBeLessThan(innerHeight - 30);
      expect(parseFloat(tip.style.left) + tip.offsetWidth).toBeLessThanOrEqual(innerWidth);
    });
  });
});
