import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router-dom";
import { useFocusPlace, useKeyboardAcrossPages } from "./focus";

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

// Two pages: the first's button opens the second and goes with the first; the sidebar link stays.
function Pages() {
  useKeyboardAcrossPages();
  const navigate = useNavigate();
  return (
    <>
      <nav>
        <button type="button" onClick={() => navigate("/second")}>
          Sidebar
        </button>
      </nav>
      <main>
        <Routes>
          <Route
            path="/"
            element={
              <>
                <h1 tabIndex={-1}>First</h1>
                <button type="button" onClick={() => navigate("/second")}>
                  Open
                </button>
              </>
            }
          />
          <Route path="/second" element={<h1 tabIndex={-1}>Second</h1>} />
        </Routes>
      </main>
    </>
  );
}

describe("the keyboard across pages", () => {
  it.each([
    ["goes to the new page's heading when the pressed control went with the old page", "Open", "Second"],
    ["stays on a control that stays", "Sidebar", "Sidebar"],
  ])("%s", async (_, pressed, focused) => {
    render(
      <MemoryRouter>
        <Pages />
      </MemoryRouter>,
    );
    expect(document.activeElement).toBe(document.body); // nothing taken on the first page
    const button = screen.getByRole("button", { name: pressed });
    button.focus();
    await act(async () => fireEvent.click(button));
    expect(document.activeElement?.textContent).toBe(focused);
  });
});
