import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errReply, fakeNative, okReply, removeNative, settle, type Call } from "../../test/native";
import { deviceRecord } from "../../test/daemons";
import { AppProvider } from "../kit/toasts-and-dialog";
import { daemonFacade } from "../../model/facade";
import { resetStore, setActiveFacade } from "../../model/store";
import { HOME_REFRESH_MS, HomeDialog } from "./home";

const CODE = "zvj3.ABCDEFGHIJKLMNOPQRST";

type Answer = { status: number; json: unknown } | Error | Promise<{ status: number; json: unknown }>;

/**
 * A daemon for the dialog: `routes` answers account_call by "METHOD path" (an Error rejects the
 * call with its message), `join` answers account_join. Unknown routes are refused.
 */
function daemon(
  routes: Record<string, (body: unknown) => Answer>,
  join: (args: Record<string, unknown>) => unknown = () => errReply("unsupported: no"),
) {
  const native = fakeNative(async (call: Call) => {
    if (call.cmd === "account_join") return join(call.args);
    if (call.cmd !== "account_call") return errReply("unsupported: no");
    const route = routes[`${call.args.method} ${call.args.path}`];
    if (!route) return errReply(`forbidden: no route ${call.args.path}`);
    const answer = await route(call.args.body);
    return answer instanceof Error ? errReply(answer.message) : okReply(answer);
  });
  const sent = (method: string, path: string) =>
    native.calls.filter((c) => c.cmd === "account_call" && c.args.method === method && c.args.path === path);
  return { ...native, sent };
}

const status = (json: object) => () => ({ status: 200, json });
const HOME = status({ device_status: "approved", role: "home", device_name: "Desk" });

let devicesLoaded = 0;
beforeEach(() => {
  devicesLoaded = 0;
  setActiveFacade({
    ...daemonFacade,
    listDevices: async () => {
      devicesLoaded += 1;
      return { devices: [deviceRecord({ id: "a" }), deviceRecord({ id: "b" })] };
    },
  });
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});

afterEach(() => {
  cleanup();
  removeNative();
  resetStore();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function mount(onClose = () => undefined) {
  const view = render(
    <AppProvider>
      <HomeDialog open onClose={onClose} />
    </AppProvider>,
  );
  const close = () =>
    view.rerender(
      <AppProvider>
        <HomeDialog open={false} onClose={onClose} />
      </AppProvider>,
    );
  return { ...view, close };
}

const tick = async () => {
  await act(async () => {
    vi.advanceTimersByTime(HOME_REFRESH_MS);
    await settle();
  });
  await act(settle);
};
const ready = async () => {
  await act(settle);
  await act(settle);
};
const panel = (name: string) => screen.getByRole("tabpanel", { name });
const button = (root: HTMLElement, name: RegExp | string) =>
  within(root).getByRole("button", { name }) as HTMLButtonElement;

describe("home dialog frame", () => {
  it("asks first, shows the two steps while ZV is down, and the panels once it answers", async () => {
    let up = false;
    daemon({
      "GET /v1/account/status": () =>
        up ? { status: 200, json: { device_status: "signed_out" } } : new Error("unreachable: connection refused"),
    });
    mount();
    expect(screen.getByText("Asking ZV on this computer…")).toBeTruthy();
    await ready();
    expect(screen.getByTestId("home-unreachable").textContent).toBe(
      "Open ZV on this computer. It is not running right now.Come back here to add computers to your home or join one.",
    );
    expect(screen.queryByRole("tablist")).toBeNull();
    up = true;
    await tick();
    expect(screen.getByRole("tablist", { name: "Add or join" })).toBeTruthy();
    // A computer outside any home starts on joining.
    expect(screen.getByRole("tab", { name: "Join your home" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: "Add a computer" }).getAttribute("aria-selected")).toBe("false");
    expect(screen.getAllByRole("tabpanel").map((p) => p.getAttribute("aria-label"))).toEqual(["Join your home"]);
  });

  it("names a failure of this computer's own instead of asking to open ZV, and shows the panels once it passes", async () => {
    let short = true;
    daemon({
      "GET /v1/account/status": () =>
        short
          ? new Error("io: this computer has too many open files to connect to zvd (Too many open files)")
          : { status: 200, json: { device_status: "signed_out" } },
    });
    mount();
    await ready();
    expect(screen.queryByTestId("home-unreachable")).toBeNull();
    expect(screen.getByTestId("home-failed-here").textContent).toBe(
      "Too many files are open on this computer Your home shows here by itself once this computer can ask ZV again.",
    );
    short = false;
    await tick();
    expect(screen.queryByTestId("home-failed-here")).toBeNull();
    expect(screen.getByRole("tablist", { name: "Add or join" })).toBeTruthy();
  });

  it("counts the account's computers and looks again on request", async () => {
    daemon({ "GET /v1/account/status": HOME, "GET /v1/account/pending": status({ pending: [] }) });
    mount();
    await ready();
    expect(screen.getByText(/^ZV sees 2 computers on your account right now\. Streaming and files/)).toBeTruthy();
    const before = devicesLoaded;
    fireEvent.click(screen.getByTestId("home-look-again"));
    await ready();
    expect(devicesLoaded).toBe(before + 1);
    expect(screen.getByTestId("home-look-again").hasAttribute("disabled")).toBe(false);
  });

  it("keeps the user's tab when later statuses arrive", async () => {
    daemon({ "GET /v1/account/status": HOME, "GET /v1/account/pending": status({ pending: [] }) });
    mount();
    await ready();
    expect(screen.getByRole("tab", { name: "Add a computer" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("tab", { name: "Join your home" }));
    await tick();
    expect(screen.getByRole("tab", { name: "Join your home" }).getAttribute("aria-selected")).toBe("true");
    expect(panel("Join your home").textContent).toBe(
      "This computer owns your home. To add another computer, use Add a computer.",
    );
  });

  it("never lets an older status that answers late replace a newer one", async () => {
    const held: ((value: { status: number; json: unknown }) => void)[] = [];
    let reads = 0;
    daemon({
      "GET /v1/account/status": () =>
        ++reads === 1
          ? new Promise((resolve) => held.push(resolve))
          : { status: 200, json: { device_status: "approved", role: "home" } },
      "GET /v1/account/pending": status({ pending: [] }),
    });
    mount();
    await act(settle);
    await tick();
    expect(screen.getByRole("tab", { name: "Add a computer" }).getAttribute("aria-selected")).toBe("true");
    await act(async () => held[0]({ status: 200, json: { device_status: "signed_out" } }));
    await act(settle);
    expect(button(panel("Add a computer"), "Make a join code")).toBeTruthy();
  });

  it("drops answers that arrive after the dialog closed, and stops reading", async () => {
    let answerStatus: (value: { status: number; json: unknown }) => void = () => undefined;
    const { sent } = daemon({ "GET /v1/account/status": () => new Promise((resolve) => (answerStatus = resolve)) });
    const { close } = mount();
    await act(settle);
    close();
    await act(async () => answerStatus({ status: 200, json: { device_status: "approved", role: "home" } }));
    await tick();
    expect(sent("GET", "/v1/account/status")).toHaveLength(1);
    expect(sent("GET", "/v1/account/pending")).toHaveLength(0);
  });
});

describe("add panel", () => {
  it.each([
    ["none", { device_status: "signed_out" }, /^This computer is not in a home yet\. .*run vu ziriru init once\.$/],
    [
      "member",
      { device_status: "approved", role: "member" },
      /^Only the computer that owns your home makes join codes\./,
    ],
  ])("for role %s shows only the note", async (_, json, text) => {
    const { sent } = daemon({ "GET /v1/account/status": status(json) });
    mount();
    await ready();
    fireEvent.click(screen.getByRole("tab", { name: "Add a computer" }));
    expect(panel("Add a computer").textContent).toMatch(text);
    expect(within(panel("Add a computer")).queryByRole("button")).toBeNull();
    expect(sent("GET", "/v1/account/pending")).toHaveLength(0);
  });

  it("shows a failed invite, then the code made on a second try, and what copying really did", async () => {
    let invites = 0;
    daemon({
      "GET /v1/account/status": HOME,
      "GET /v1/account/pending": status({ pending: [{ id: "old", name: "Stale", matches_invite: false }] }),
      "POST /v1/account/invite": () =>
        ++invites === 1
          ? { status: 403, json: { error: "forbidden", message: "" } }
          : { status: 200, json: { join_code: CODE } },
    });
    mount();
    await ready();
    const add = panel("Add a computer");
    fireEvent.click(button(add, "Make a join code"));
    await ready();
    expect(within(add).getByRole("alert").textContent).toBe(
      "Not allowed. If you typed the 4-character check wrong several times, make a new code.",
    );
    fireEvent.click(button(add, "Make a join code"));
    await ready();
    expect(within(add).queryByRole("alert")).toBeNull();
    expect(screen.getByTestId("join-code").textContent).toBe(CODE);
    expect(within(add).getByLabelText("Join code")).toBe(screen.getByTestId("join-code"));
    // The stale request was made for another code: it is not shown.
    expect(within(add).queryByRole("group")).toBeNull();
    expect(within(add).getByText("Waiting for the other computer to ask to join…")).toBeTruthy();

    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    fireEvent.click(button(add, /Copy/));
    await ready();
    expect(writeText).toHaveBeenCalledWith(CODE);
    expect(screen.getByText("Join code copied.")).toBeTruthy();

    vi.stubGlobal("navigator", {
      ...navigator,
      clipboard: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    fireEvent.click(button(add, /Copy/));
    await ready();
    expect(
      screen.getByText("The join code could not be copied. Select it and copy it by hand.").closest(".toast")
        ?.className,
    ).toContain("danger");
  });

  it("refuses an invite answer without a join code", async () => {
    daemon({
      "GET /v1/account/status": HOME,
      "GET /v1/account/pending": status({}),
      "POST /v1/account/invite": status({ code: CODE }),
    });
    mount();
    await ready();
    fireEvent.click(button(panel("Add a computer"), "Make a join code"));
    await ready();
    expect(screen.getByRole("alert").textContent).toBe("ZV did not return a home-network join code.");
    expect(screen.queryByTestId("join-code")).toBeNull();
  });
});

describe("the keyboard in the home dialog", () => {
  it("stays on Look again while it looks", async () => {
    daemon({ "GET /v1/account/status": HOME, "GET /v1/account/pending": status({ pending: [] }) });
    mount();
    await ready();
    const look = screen.getByTestId("home-look-again") as HTMLButtonElement;
    look.focus();
    fireEvent.click(look);
    // Held by aria-disabled, not disabled: the web view moves the keyboard of a disabled button to nothing.
    expect([look.disabled, look.getAttribute("aria-disabled"), document.activeElement]).toEqual([false, "true", look]);
    const before = devicesLoaded;
    fireEvent.click(look);
    await ready();
    expect(devicesLoaded).toBe(before);
    expect([look.getAttribute("aria-disabled"), document.activeElement]).toEqual([null, look]);
  });

  it("goes from Make a join code to the code's Copy", async () => {
    let answer: (a: { status: number; json: unknown }) => void = () => undefined;
    const { sent } = daemon({
      "GET /v1/account/status": HOME,
      "GET /v1/account/pending": status({ pending: [] }),
      "POST /v1/account/invite": () => new Promise((resolve) => (answer = resolve)),
    });
    mount();
    await ready();
    const make = button(panel("Add a computer"), "Make a join code");
    make.focus();
    fireEvent.click(make);
    await ready();
    expect([make.disabled, make.getAttribute("aria-disabled"), document.activeElement]).toEqual([false, "true", make]);
    fireEvent.click(make);
    await ready();
    expect(sent("POST", "/v1/account/invite")).toHaveLength(1);
    await act(async () => answer({ status: 200, json: { join_code: CODE } }));
    await ready();
    expect(document.activeElement).toBe(screen.getByTestId("join-code-copy"));
  });
});

describe("request cards", () => {
  const request = (id: string, name: string) => ({
    id,
    name,
    os: "linux",
    fingerprint: "ab12",
    lan_ip: "192.168.1.9",
    matches_invite: true,
  });

  async function owner(extra: Record<string, (body: unknown) => Answer> = {}) {
    let pending = [request("r1", "Tower"), request("r2", "Laptop")];
    const native = daemon({
      "GET /v1/account/status": HOME,
      "GET /v1/account/pending": () => ({ status: 200, json: { pending } }),
      "POST /v1/account/invite": status({ join_code: CODE }),
      ...extra,
    });
    mount();
    await ready();
    fireEvent.click(button(panel("Add a computer"), "Make a join code"));
    await ready();
    return { ...native, drop: (id: string) => (pending = pending.filter((r) => r.id !== id)) };
  }
  const card = (name: string) => screen.getByRole("group", { name: `${name} asked to join` });

  it("describes each request and approves with the typed check, case kept", async () => {
    const { sent, drop } = await owner({ "POST /v1/account/pending/r1/approve": () => ({ status: 200, json: {} }) });
    const tower = card("Tower");
    expect(tower.textContent).toContain("Tower (linux) asked to join from 192.168.1.9 on your home network · ab12");
    expect(screen.queryByText("Waiting for the other computer to ask to join…")).toBeNull();
    const approve = button(tower, /Approve/);
    expect(approve.disabled).toBe(true);
    const field = within(tower).getByLabelText("Type the 4 characters it shows") as HTMLInputElement;
    expect(field.maxLength).toBe(9);
    expect(field.getAttribute("autocomplete")).toBe("off");
    fireEvent.change(field, { target: { value: "  " } });
    expect(approve.disabled).toBe(true);

    fireEvent.change(field, { target: { value: "aB-3d" } });
    const loadsBefore = devicesLoaded;
    drop("r1");
    fireEvent.click(approve);
    expect(within(tower).getByText("Confirm on this computer when it asks.")).toBeTruthy();
    expect(button(tower, /Not this one/).disabled).toBe(true);
    // The other card is not held up by this decision.
    expect(button(card("Laptop"), /Not this one/).disabled).toBe(false);
    await ready();
    expect(sent("POST", "/v1/account/pending/r1/approve").map((c) => c.args.body)).toEqual([{ confirm: "aB3d" }]);
    expect(screen.getByText("Tower joined your home.")).toBeTruthy();
    expect(devicesLoaded).toBe(loadsBefore + 1);
    expect(screen.queryByRole("group", { name: "Tower asked to join" })).toBeNull();
  });

  it("shows a short check's sentence without asking, and a failure under its own card", async () => {
    const { sent } = await owner({ "POST /v1/account/pending/r2/deny": () => new Error("unreachable: ") });
    const tower = card("Tower");
    fireEvent.change(within(tower).getByLabelText("Type the 4 characters it shows"), { target: { value: "K7Q" } });
    fireEvent.click(button(tower, /Approve/));
    await ready();
    expect(within(tower).getByRole("alert").textContent).toBe("Type the 4 characters shown on the other computer.");
    expect(sent("POST", "/v1/account/pending/r1/approve")).toHaveLength(0);

    const laptop = card("Laptop");
    fireEvent.click(button(laptop, /Not this one/));
    await ready();
    // An unreachable daemon without a message leaves the callout out, and the card usable.
    expect(within(laptop).queryByRole("alert")).toBeNull();
    expect(button(laptop, /Not this one/).disabled).toBe(false);
    expect(sent("POST", "/v1/account/pending/r2/deny").map((c) => c.args.body)).toEqual([null]);
  });

  it("turns a request away and says so", async () => {
    const { drop } = await owner({ "POST /v1/account/pending/r2/deny": () => ({ status: 200, json: {} }) });
    drop("r2");
    fireEvent.click(button(card("Laptop"), /Not this one/));
    await ready();
    expect(screen.getByText("Laptop was turned away.")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Laptop asked to join" })).toBeNull();
  });

  it("keeps the last list when reading it fails", async () => {
    let broken = false;
    const routes = {
      "GET /v1/account/status": HOME,
      "GET /v1/account/pending": () =>
        broken ? new Error("timeout: slow") : { status: 200, json: { pending: [request("r1", "Tower")] } },
      "POST /v1/account/invite": status({ join_code: CODE }),
    };
    daemon(routes);
    mount();
    await ready();
    fireEvent.click(button(panel("Add a computer"), "Make a join code"));
    await ready();
    broken = true;
    await tick();
    expect(card("Tower")).toBeTruthy();
  });
});

describe("join panel", () => {
  it("joins with a pasted code, shows the check to type, then says when the owner approved", async () => {
    let json: object = { device_status: "signed_out" };
    const { calls } = daemon({ "GET /v1/account/status": () => ({ status: 200, json }) }, () =>
      okReply({ ok: true, check: "Q7x2", fingerprint: "f", name: "Desk", error: null, message: null }),
    );
    mount();
    await ready();
    const join = panel("Join your home");
    const field = within(join).getByLabelText("Join code") as HTMLInputElement;
    expect(field.placeholder).toBe("zvj3.…");
    expect(button(join, /Join your home/).disabled).toBe(true);
    fireEvent.change(field, { target: { value: `  ${CODE} ` } });
    fireEvent.submit(field.form!);
    fireEvent.submit(field.form!);
    await ready();
    expect(calls.filter((c) => c.cmd === "account_join").map((c) => c.args)).toEqual([{ code: CODE, name: null }]);
    // The check the tool reported shows until the daemon reports one of its own.
    expect(screen.getByTestId("join-check").textContent).toBe("Q7x2");
    expect(within(join).getByText("Waiting for approval on your owner computer…")).toBeTruthy();

    json = { device_status: "pending", role: "member", join_check: "ZZ99" };
    await tick();
    expect(screen.getByTestId("join-check").textContent).toBe("ZZ99");
    const loadsBefore = devicesLoaded;
    json = { device_status: "approved", role: "member", device_name: "Desk" };
    await tick();
    expect(screen.getByText("This computer joined your home.")).toBeTruthy();
    expect(devicesLoaded).toBe(loadsBefore + 1);
    expect(join.textContent).toBe("Desk is in your home. Its computers appear on the Computers page.");
  });

  it.each([
    [
      "a code that is not one",
      "zvj3.ABCDEFGHIJKLMNO",
      () => okReply({ ok: true }),
      "That is not a home-network join code. It starts with zvj3. and comes from Add computer on your owner computer.",
      0,
    ],
    [
      "a refusal of the tool",
      CODE,
      () => okReply({ ok: false, error: "failed", message: "The code\nwas used." }),
      "The code was used.",
      1,
    ],
    ["a rejected call", CODE, () => errReply("cancelled: stopped"), "Cancelled.", 1],
  ])("shows %s in the panel and keeps the field", async (_, typed, answer, text, asked) => {
    const { calls } = daemon({ "GET /v1/account/status": status({ device_status: "signed_out" }) }, answer);
    mount();
    await ready();
    const join = panel("Join your home");
    const field = within(join).getByLabelText("Join code") as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.click(button(join, /Join your home/));
    await ready();
    expect(within(join).getByRole("alert").textContent).toBe(text);
    expect(field.value).toBe(typed);
    expect(calls.filter((c) => c.cmd === "account_join")).toHaveLength(asked);
  });

  it("shows four dots while pending without any check, and a member's note without a name", async () => {
    let json: object = { device_status: "pending", role: "member" };
    daemon({ "GET /v1/account/status": () => ({ status: 200, json }) });
    mount();
    await ready();
    expect(screen.getByTestId("join-check").textContent).toBe("····");
    json = { device_status: "approved", role: "member" };
    await tick();
    expect(panel("Join your home").textContent).toBe(
      "This computer is in your home. Its computers appear on the Computers page.",
    );
  });
});
