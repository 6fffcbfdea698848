// The Computer page's Terminal tab, which fetches the terminal's view when first shown.
import { render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../screens/kit/theme";
import { ApiError } from "../model/errors";
import { daemonFacade, type DaemonFacade } from "../model/facade";
import { setActiveFacade } from "../model/store";
import { deviceRecord } from "../test/daemons";
import { withTerminalSockets } from "../test/terminal";
import { widget } from "../test/xterm";
import { ComputerPage } from "./computer";

vi.mock("@xterm/xterm", () => import("../test/xterm"));
vi.mock("@xterm/addon-fit", () => import("../test/xterm"));
vi.mock("../platform/os", () => import("../test/xterm"));

withTerminalSockets();

const studio = deviceRecord({ id: "acct.s", name: "Studio" });
const group = () => screen.getByRole("group", { name: "Terminal on Studio" });

/** Studio's terminal tab; the page and provider are passed in, as a test may load them anew. */
function showTab(Page: typeof ComputerPage, Themes: typeof ThemeProvider) {
  render(
    <Themes>
      <MemoryRouter initialEntries={["/computers/acct.s/terminal"]}>
        <Routes>
          <Route path="/computers/:id/:tab?" element={<Page />} />
        </Routes>
      </MemoryRouter>
    </Themes>,
  );
}

describe("terminal tab", () => {
  it("loads the view on demand and its chip follows the session", async () => {
    setActiveFacade({
      ...daemonFacade,
      listDevices: async () => ({ devices: [studio] }),
      openTerminal: () => Promise.reject(new ApiError(0, "approval_denied", "The owner said no")),
    } as DaemonFacade);
    showTab(ComputerPage, ThemeProvider);
    const chip = await screen.findByTestId("terminal-status");
    const hint = screen.getByText(
      "A real shell on Studio. It resizes with the window. Ctrl+Tab and Ctrl+Shift+Tab leave the terminal.",
    );
    // The field that holds the focus in the terminal is described by the way out.
    await waitFor(() => expect(widget().textarea?.getAttribute("aria-describedby")).toBe(hint.id));
    expect(hint.id).not.toBe("");
    await waitFor(() => expect(chip.textContent).toBe("Failed"));
    expect(chip.className).toBe("chip danger");
    expect(within(group()).getByText("Blocked by that computer's policy")).toBeTruthy();
  });
});

describe("terminal tab without its widget", () => {
  it("says the terminal failed to load instead of leaving the page blank", async () => {
    vi.resetModules();
    vi.doMock("../screens/terminal/terminal", () => {
      throw new Error("Importing a module script failed.");
    });
    const { ComputerPage: Page } = await import("./computer");
    const store = await import("../model/store");
    const { ThemeProvider: Themes } = await import("../screens/kit/theme");
    store.setActiveFacade({ ...daemonFacade, listDevices: async () => ({ devices: [studio] }) } as DaemonFacade);
    showTab(Page, Themes);
    await waitFor(() => expect(screen.getByTestId("terminal-status").textContent).toBe("Failed"));
    expect(screen.getByRole("alert").querySelector("b")?.textContent).toBeTruthy();
    store.resetStore();
    vi.doUnmock("../screens/terminal/terminal");
  });
});
