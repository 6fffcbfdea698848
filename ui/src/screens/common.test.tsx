import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChoiceGroup } from "./common";

afterEach(cleanup);

const SIZES = ["small", "medium", "large", "huge"] as const;
type Size = (typeof SIZES)[number];

function Sizes({ initial, disabled = false, chose }: { initial: Size | "none"; disabled?: boolean; chose?: (s: Size) => void }) {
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

const radios = () => within(screen.getByRole("radiogroup", { name: "Size" })).getAllByRole("radio") as HTMLButtonElement[];
const tabStops = () => radios().filter((r) => r.tabIndex === 0).map((r) => r.textContent);
const checked = () => radios().filter((r) => r.getAttribute("aria-checked") === "true").map((r) => r.textContent);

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
    expect(radios().map((r) => [r.disabled, r.getAttribute("aria-disabled")])).toEqual(SIZES.map(() => [false, "true"]));
    expect(tabStops()).toEqual(["medium"]);
  });
});
