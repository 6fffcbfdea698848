import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeNative, removeNative } from "../test/native";
import { Root } from "./root";

afterEach(() => {
  cleanup();
  removeNative();
  window.location.hash = "";
});

describe("page root", () => {
  it("in a plain browser shows only the way to the desktop app", () => {
    render(<Root inside={false} />);
    expect(screen.getByRole("heading").textContent).toBe("Open RI Vidovo from the desktop app");
    expect(screen.getByText("This page only works inside RI Vidovo on your computer.")).toBeTruthy();
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("inside the app shows the frame with a draggable brand block and an empty main area", () => {
    fakeNative();
    render(<Root inside />);
    const sidebar = screen.getByRole("complementary", { name: "Primary" });
    expect(sidebar.querySelector("[data-drag-region]")?.textContent).toBe("ZVZaduzu");
    expect(screen.getByRole("img", { name: "ZV" })).toBeTruthy();
    expect(screen.getByRole("link", { name: "Computers" }).className).toContain("active");
    expect(screen.getByRole("main").childElementCount).toBe(0);
  });

  it("replaces an unknown route with the first page without a new history entry", () => {
    fakeNative();
    window.location.hash = "#/nowhere/at/all";
    const entries = window.history.length;
    render(<Root inside />);
    expect(window.location.hash).toBe("#/");
    expect(window.history.length).toBe(entries);
  });

  it("keeps a known route", () => {
    fakeNative();
    window.location.hash = "#/computers/studio/files";
    render(<Root inside />);
    expect(window.location.hash).toBe("#/computers/studio/files");
    expect(screen.getByRole("link", { name: "Computers" }).className).not.toContain("active");
  });
});
