import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useFocusPlace } from "./focus";

afterEach(cleanup);


// Stands in for a control replaced by another: "first" stands in the place; pressing it swaps it
// for what `next` names ("second" takes the place, "other" stands elsewhere, nothing for none).
function Swap({ next }: { next: "second" | "other" | null }) {
  const [swapped, setSwapped] = useState(false);
  const first = useFocusPlace<HTMLButtonElement>("spot");
  return (
    <main>
      <h1 tabIndex={-1}>Page</h1>
      <button type="button">Elsewhere</button>
      {!swapped ? (
        <button ref={first} type="button" onClick={() => setSwapped(true)}>
          first
        </button>
      ) : next === "second" ? (
        <Taker place="spot" />
      ) : next === "other" ? (
        <Taker place="another spot" />
      ) : null}
    </main>
  );
}

function Taker({ place }: { place: string }) {
  const ref = useFocusPlace<HTMLButtonElement>(place);
  return (
    <button ref={ref} type="button">
      taker
    </button>
  );
}

describe("the keyboard's place", () => {
  it.each([
    ["what takes the place", "second", "taker"],
    ["the page's heading, where nothing takes it", null, "Page"],
    ["the page's heading, where what comes stands elsewhere", "other", "Page"],
  ] as const)("goes from a replaced control to %s", async (_, next, focused) => {
    render(<Swap next={next} />);
    const first = screen.getByRole("button", { name: "first" });
    first.focus();
    await act(async () => fireEvent.click(first));
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it("is left alone when the keyboard was elsewhere as the control went", async () => {
    render(<Swap next="second" />);
    const first = screen.getByRole("button", { name: "first" });
    const elsewhere = screen.getByRole("button", { name: "Elsewhere" });
    elsewhere.focus();
    await act(async () => fireEvent.click(first));
    expect(document.activeElement).toBe(elsewhere);
  });
});
