import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppProvider } from "../kit/toasts-and-dialog";
import { ThemeProvider } from "../kit/theme";
import { deviceRecord, scriptedNative, withFreshModel, type Handler } from "../../test/daemons";
import { deferred, settle } from "../../test/native";
import { daemonFacade } from "../../model/facade";
import type { Device } from "../../model/devices";
import { approverWork } from "../../model/settings";
import { resetStore, setActiveFacade } from "../../model/store";
import { welcomeOpen } from "../../model/welcome";
import { CopyButton, MicrophoneRow, SettingsPage } from "./settings";

const KEY = "K".repeat(43) + "=";
const FP = "0123456789abcdef";
const NEW_KEY = "N".repeat(43) + "=";
const NEW_FP = "fedcba9876543210";

const self = deviceRecord({
  id: "me",
  name: "Desk",
  isThisMachine: true,
  info: { owner: "ann@example.com", caller: "desk-ann" },
});
const studio = deviceRecord({ id: "studio", name: "Studio" });
const box = deviceRecord({ id: "box", name: "Box" });
const old = deviceRecord({ id: "old", name: "Old" });

interface Options {
  devices?: Device[] | (() => Promise<{ devices: Device[] }>);
  approvers?: (id: string, asked: string[]) => Promise<unknown[]>;
  commands?: Record<string, Handler>;
}

function page({ devices = [self, studio, box, old], approvers, commands = {} }: Options = {}) {
  const native = scriptedNative();
  const defaults: Record<string, Handler> = {
    approver_info: () => ({ pubkey: KEY, fingerprint: FP }),
    zv_status: () => ({ found: true, path: "/usr/bin/zv", bundled: false, version: "1.0" }),
    local_hostname: () => "desk.local",
    login_item_status: () => false,
    stream_setup_status: () => ({
      os: "linux",
      state: "unsupported",
      address: null,
      holders: [],
      message: "RI Vidovo on Linux only views streams.",
    }),
    stream_env: () => ({ installed: true, path: "/opt/ri-vidovo/zv-stream/zv-stream-view" }),
    "plugin:app|version": () => "0.1.0",
  };
  for (const [name, handler] of Object.entries({ ...defaults, ...commands })) native.command(name, handler);
  const asked: string[] = [];
  setActiveFacade({
    ...daemonFacade,
    listDevices: typeof devices === "function" ? devices : async () => ({ devices }),
    listApprovers:
      approvers === undefined
        ? async (id: string) => {
            asked.push(id);
            if (id === "old") throw new Error("unreachable");
            return id === "studio" ? [{ fingerprint: FP, label: "x" }] : [{ fingerprint: "1111111111111111" }];
          }
        : (id: string) => approvers(id, asked),
  });
  render(
    <ThemeProvider>
      <AppProvider>
        <SettingsPage />
      </AppProvider>
    </ThemeProvider>,
  );
  return { native, asked };
}

async function openApprover() {
  await act(settle);
  fireEvent.click(screen.getByTestId("settings-approver-toggle"));
  await act(settle);
}

const commandText = () => screen.getByTestId("settings-command").textContent;
const button = (id: string) => screen.getByTestId(id) as HTMLButtonElement;
const registrationLines = () => screen.queryAllByTestId("settings-registration").map((li) => li.textContent);

withFreshModel();
afterEach(() => {
  cleanup();
  resetStore();
  welcomeOpen.reset();
  approverWork.reset();
  vi.unstubAllGlobals();
});

describe("the account section", () => {
  it("names the owner and the name other computers see", async () => {
    page();
    await act(settle);
    expect(
      screen.getByText(
        "This computer is Desk. Your other computers must be signed in as the same account to talk to it.",
      ),
    ).toBeTruthy();
    expect(screen.getByText("ann@example.com")).toBeTruthy();
    expect(screen.getByText("desk-ann")).toBeTruthy();
  });

  it("looks while the list loads and says why it cannot tell when the daemon gives no owner", async () => {
    const list = deferred<{ devices: Device[] }>();
    page({ devices: () => list.promise });
    await act(settle);
    expect(screen.getByText("Looking…")).toBeTruthy();
    await act(async () => list.resolve({ devices: [{ ...self, info: { caller: "Desk" } }] }));
    await act(settle);
    expect(
      screen.getByText("ZV is not answering on this computer, so it cannot tell who you are signed in as yet."),
    ).toBeTruthy();
    expect(screen.getByText("Unknown")).toBeTruthy();
    expect(screen.queryByText("Name your other computers see")).toBeNull();
  });
});

describe("the approver panels", () => {
  it("make the key, then show it with the command built from the label", async () => {
    const info = deferred();
    page({ commands: { approver_info: () => info.promise } });
    expect(screen.queryByTestId("settings-command")).toBeNull();
    await openApprover();
    expect(screen.getByText(/Making your key/)).toBeTruthy();
    expect(screen.queryByText("Key ready")).toBeNull();
    await act(async () => info.resolve({ pubkey: KEY, fingerprint: FP }));
    await act(settle);

    expect(screen.getByText("Key ready")).toBeTruthy();
    expect(screen.getByLabelText("Public key", { selector: "pre" }).textContent).toBe(KEY);
    expect(
      screen.getByText(
        `Fingerprint ${FP}. The private half never leaves the keyring and is never shown, not even to this window.`,
      ),
    ).toBeTruthy();
    expect(screen.getByText("ask").tagName).toBe("B");
    expect(commandText()).toBe(`zv approver add ${KEY} --label "RI Vidovo (desk)"`);

    const field = screen.getByLabelText("Key label") as HTMLInputElement;
    expect(field.maxLength).toBe(64);
    fireEvent.change(field, { target: { value: 'Ann\'s "$HOME" `id`' } });
    expect(commandText()).toBe(`zv approver add ${KEY} --label "Ann's \\"\\$HOME\\" \\\`id\\\`"`);
    expect(localStorage.getItem("zvstream.approverLabel")).toBe('Ann\'s "$HOME" `id`');

    fireEvent.change(field, { target: { value: "   " } });
    expect(commandText()).toBe(`zv approver add ${KEY} --label "ZV app"`);
    expect(button("settings-register-here").disabled).toBe(true);
  });

  it("keep a stored label and disable registering without the zv tool", async () => {
    localStorage.setItem("zvstream.approverLabel", "Kitchen");
    page({ commands: { zv_status: () => ({ found: false }) } });
    await openApprover();
    expect(commandText()).toBe(`zv approver add ${KEY} --label "Kitchen"`);
    expect(screen.getByText("The zv command line tool was not found on this computer.")).toBeTruthy();
    expect(screen.getByText("Register on Desk")).toBeTruthy();
    expect(button("settings-register-here").disabled).toBe(true);
  });

  it("show only the reason when the key cannot be opened", async () => {
    const failure =
      "Platform secure storage failure: Cannot create an item in a locked collection. The desktop keyring did not answer (is it locked?).";
    page({
      commands: {
        approver_info: () => {
          throw `keychain: ${failure}`;
        },
      },
    });
    await openApprover();
    expect(screen.getByRole("alert").textContent).toBe(`Could not open the key: ${failure}`);
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.queryByText(/Making your key/)).toBeNull();
    for (const id of ["settings-command", "settings-register-here", "settings-replace-key", "settings-recheck"])
      expect(screen.queryByTestId(id)).toBeNull();
  });

  it("register here and show the tool's answer, marking a failure", async () => {
    let answer: Handler = () => ({ ok: true, code: 0, output: "" });
    const { native } = page({ commands: { zv_approver_add: (args) => answer(args) } });
    await openApprover();
    fireEvent.click(button("settings-register-here"));
    await act(settle);
    expect(native.calls.find((c) => c.cmd === "zv_approver_add")?.args).toEqual({
      pubkey: KEY,
      label: "RI Vidovo (desk)",
    });
    expect(screen.getByTestId("settings-register-output").textContent).toBe("Registered.");
    expect(screen.getByTestId("settings-register-output").className).not.toContain("bad");
    expect(screen.getByText("Registered this key on this computer.")).toBeTruthy();

    answer = () => {
      throw "cancelled: the key was not registered";
    };
    fireEvent.click(button("settings-register-here"));
    await act(settle);
    expect(screen.getByTestId("settings-register-output").textContent).toBe("the key was not registered");
    expect(screen.getByTestId("settings-register-output").className).toContain("bad");
  });

  it("replace the key only after a second press, and keep it when the owner refuses", async () => {
    let reset: Handler = () => {
      throw "cancelled: the key was kept";
    };
    const { native, asked } = page({ commands: { approver_reset: (args) => reset(args) } });
    await openApprover();

    fireEvent.click(button("settings-replace-key"));
    expect(screen.queryByTestId("settings-replace-key")).toBeNull();
    fireEvent.click(button("settings-replace-cancel"));
    expect(native.count("approver_reset")).toBe(0);
    expect(button("settings-replace-key")).toBeTruthy();

    fireEvent.click(button("settings-replace-key"));
    fireEvent.click(button("settings-replace-confirm"));
    expect(screen.queryByTestId("settings-replace-confirm")).toBeNull();
    await act(settle);
    expect(native.count("approver_reset")).toBe(1);
    const refusal = screen.getByText("the key was kept");
    expect(refusal.closest(".toast")?.className).toContain("danger");
    expect(commandText()).toContain(KEY);

    reset = () => ({ pubkey: NEW_KEY, fingerprint: NEW_FP });
    asked.length = 0;
    fireEvent.click(button("settings-replace-key"));
    fireEvent.click(button("settings-replace-confirm"));
    await act(settle);
    expect(commandText()).toContain(NEW_KEY);
    expect(screen.getByText("Made a new approver key. Register it on each computer again.")).toBeTruthy();
    expect(asked.sort()).toEqual(["box", "old", "studio"]);
    // The new key is on none of them.
    expect(registrationLines().filter((t) => t?.endsWith("Registered"))).toEqual([]);
  });

  it("let registering and replacing run only one at a time", async () => {
    const adding = deferred();
    const replacing = deferred();
    let added = 0;
    page({ commands: { zv_approver_add: () => (added++, adding.promise), approver_reset: () => replacing.promise } });
    await openApprover();

    // The pressed one stays focusable, held by aria-disabled, so the keyboard that pressed it stays
    // on it through the native question; the other is disabled.
    const state = (id: string) =>
      button(id).disabled ? "disabled" : button(id).getAttribute("aria-disabled") === "true" ? "held" : "free";
    fireEvent.click(button("settings-register-here"));
    await act(settle);
    expect([state("settings-register-here"), state("settings-replace-key")]).toEqual(["held", "disabled"]);
    fireEvent.click(button("settings-register-here"));
    await act(async () => adding.resolve({ ok: true, code: 0, output: "ok" }));
    await act(settle);
    expect(added).toBe(1);
    expect(state("settings-replace-key")).toBe("free");

    fireEvent.click(button("settings-replace-key"));
    fireEvent.click(button("settings-replace-confirm"));
    await act(settle);
    expect([state("settings-register-here"), state("settings-replace-key")]).toEqual(["disabled", "held"]);
    fireEvent.click(button("settings-replace-key"));
    expect(screen.queryByTestId("settings-replace-confirm")).toBeNull();
    await act(async () => replacing.resolve({ pubkey: NEW_KEY, fingerprint: NEW_FP }));
    await act(settle);
    expect([state("settings-register-here"), state("settings-replace-key")]).toEqual(["free", "free"]);
  });

  it.each([
    ["Cancel on the page", "settings-replace-cancel", false],
    ["the question answered", "settings-replace-confirm", true],
  ])("keep the keyboard on Replace key after %s", async (_, pressed, asks) => {
    const replacing = deferred();
    page({ commands: { approver_reset: () => replacing.promise } });
    await openApprover();
    button("settings-replace-key").focus();
    fireEvent.click(button("settings-replace-key"));
    await act(settle);
    expect(document.activeElement).toBe(button("settings-replace-confirm"));
    button(pressed).focus();
    fireEvent.click(button(pressed));
    await act(settle);
    // Through the question too, while Replace key is held.
    expect(document.activeElement).toBe(button("settings-replace-key"));
    if (asks) await act(async () => replacing.resolve({ pubkey: NEW_KEY, fingerprint: NEW_FP }));
    await act(settle);
    expect(document.activeElement).toBe(button("settings-replace-key"));
  });

  it("keep the mark and take the new key over when the panels are shown again meanwhile", async () => {
    const replacing = deferred();
    page({ commands: { approver_reset: () => replacing.promise } });
    await openApprover();
    fireEvent.click(button("settings-replace-key"));
    fireEvent.click(button("settings-replace-confirm"));
    await act(settle);
    fireEvent.click(screen.getByTestId("settings-approver-toggle"));
    await openApprover();
    expect(button("settings-register-here").disabled).toBe(true);
    expect(commandText()).toContain(KEY);
    await act(async () => replacing.resolve({ pubkey: NEW_KEY, fingerprint: NEW_FP }));
    await act(settle);
    expect(commandText()).toContain(NEW_KEY);
    expect(button("settings-register-here").disabled).toBe(false);
  });
});

describe("where the key is registered", () => {
  it("checks every other reachable computer and again on Re-check", async () => {
    const held = deferred<unknown[]>();
    let holdStudio = true;
    const { asked } = page({
      devices: [self, studio, box, old, deviceRecord({ id: "gone", name: "Gone", online: false })],
      approvers: async (id, seen) => {
        seen.push(id);
        if (id === "old") throw new Error("unreachable");
        if (id === "studio") return holdStudio ? held.promise : [{ fingerprint: FP }];
        return [];
      },
    });
    await openApprover();
    expect(registrationLines()).toEqual([
      "StudioChecking…Checking",
      "BoxNot registered. Run the command above on that computer.Not registered",
      "OldCould not read that computer's approver list.Unknown",
    ]);
    await act(async () => held.resolve([{ fingerprint: FP }]));
    await act(settle);
    expect(registrationLines()[0]).toBe("StudioThis computer can approve ask-mode requests there.Registered");

    holdStudio = false;
    asked.length = 0;
    fireEvent.click(button("settings-recheck"));
    await act(settle);
    expect(asked.sort()).toEqual(["box", "old", "studio"]);
  });

  it("says when no other computer is reachable", async () => {
    page({ devices: [self, deviceRecord({ id: "mute", daemon: "unreachable" })] });
    await openApprover();
    expect(screen.getByText("No other computer is reachable right now.")).toBeTruthy();
  });
});

describe("open at login", () => {
  it("switches at once, and switches back with the reason when the change fails", async () => {
    let set: Handler = () => null;
    const { native } = page({
      commands: { login_item_status: () => true, login_item_set_enabled: (args) => set(args) },
    });
    const toggle = screen.getByRole("switch", { name: "Open RI Vidovo at login" });
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    await act(settle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");

    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    await act(settle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");

    set = () => {
      throw "unavailable: RI Vidovo can only open at login when it runs from an installed location";
    };
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    await act(settle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(
      screen.getByText(
        "Could not change open at login: RI Vidovo can only open at login when it runs from an installed location",
      ),
    ).toBeTruthy();
    expect(native.calls.filter((c) => c.cmd === "login_item_set_enabled").map((c) => c.args)).toEqual([
      { on: false },
      { on: true },
    ]);
  });

  it("reads a failed status as off and lets it be switched", async () => {
    page({
      commands: {
        login_item_status: () => {
          throw "io: no";
        },
      },
    });
    await act(settle);
    const toggle = screen.getByRole("switch", { name: "Open RI Vidovo at login" }) as HTMLButtonElement;
    expect([toggle.disabled, toggle.getAttribute("aria-checked")]).toEqual([false, "false"]);
  });
});

describe("the theme", () => {
  it("sets and stores the chosen preference", async () => {
    page();
    const group = screen.getByRole("radiogroup", { name: "Theme" });
    expect(within(group).getByRole("radio", { name: "System" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(group).getByRole("radio", { name: "Dark" }));
    expect(within(group).getByRole("radio", { name: "Dark" }).getAttribute("aria-checked")).toBe("true");
    expect(localStorage.getItem("zvstream.theme")).toBe("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("is one Tab stop whose arrow keys move the choice", () => {
    page();
    const group = screen.getByRole("radiogroup", { name: "Theme" });
    const system = within(group).getByRole("radio", { name: "System" });
    expect(
      within(group)
        .getAllByRole("radio")
        .map((r) => r.tabIndex),
    ).toEqual([-1, -1, 0]);
    system.focus();
    fireEvent.keyDown(system, { key: "ArrowRight" });
    expect(document.activeElement?.textContent?.trim()).toBe("Light");
    expect(localStorage.getItem("zvstream.theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });
});

describe("the streaming row", () => {
  const row = () => screen.getByTestId("settings-streaming");

  it("shows an unsupported answer, and a failed read as unsupported with its reason", async () => {
    page();
    await act(settle);
    expect(row().textContent).toContain("RI Vidovo on Linux only views streams.Not available");
    cleanup();
    page({
      commands: {
        stream_setup_status: () => {
          throw "timeout: no answer";
        },
      },
    });
    await act(settle);
    expect(row().textContent).toContain("no answerNot available");
  });

  it("enables streaming, keeps the note and reads the status again", async () => {
    let state = "not_enabled";
    const enabling = deferred();
    const { native } = page({
      commands: {
        stream_setup_status: () => ({ state, address: "192.168.1.4", holders: [], message: null }),
        stream_setup_enable: () => enabling.promise,
      },
    });
    await act(settle);
    expect(row().textContent).toContain("Not enabled");
    fireEvent.click(screen.getByRole("button", { name: "Enable streaming" }));
    await act(settle);
    expect(row().textContent).toContain("Setting up streaming. This can take a minute.Working");
    // The window getting the focus does not read while enabling runs.
    const before = native.count("stream_setup_status");
    fireEvent.focus(window);
    await act(settle);
    expect(native.count("stream_setup_status")).toBe(before);

    state = "enabled";
    await act(async () =>
      enabling.resolve({
        ok: true,
        status: { state: "enabled", address: "192.168.1.4", holders: [] },
        note: "Opened port 47989.",
      }),
    );
    await act(settle);
    expect(row().textContent).toContain(
      "Your other computers can stream this one over your home network (192.168.1.4).Opened port 47989.Enabled",
    );
    expect(screen.getByText("Streaming is on")).toBeTruthy();
    expect(native.count("stream_setup_status")).toBe(before + 1);
  });

  it("drops a read that was under way when enabling began", async () => {
    const reads: ReturnType<typeof deferred>[] = [];
    page({
      commands: {
        stream_setup_status: () => {
          const read = deferred();
          reads.push(read);
          return read.promise;
        },
        stream_setup_enable: () => ({ ok: true, status: { state: "enabled" }, note: null }),
      },
    });
    await act(settle);
    await act(async () => reads[0].resolve({ state: "not_enabled" }));
    await act(settle);
    fireEvent.focus(window);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Enable streaming" }));
    await act(settle);
    await act(async () => reads[1].resolve({ state: "not_enabled" }));
    await act(settle);
    expect(row().textContent).toContain("Enabled");
    await act(async () => reads[2].resolve({ state: "enabled" }));
    await act(settle);
    expect(row().textContent).toContain("Enabled");
  });

  it("keeps a failure in the row, and nothing when the owner declined", async () => {
    let enable: Handler = () => ({
      ok: false,
      status: { state: "not_enabled", holders: [] },
      message: "The firewall refused.",
    });
    page({
      commands: {
        stream_setup_status: () => ({
          state: "not_enabled",
          holders: [
            { process: "obs", port: 48010 },
            { process: "vlc", port: 47998 },
          ],
        }),
        stream_setup_enable: (args) => enable(args),
      },
    });
    await act(settle);
    expect(row().textContent).toContain(
      "Another program is using a port streaming needs: obs (port 48010), vlc (port 47998).",
    );
    expect(screen.getByRole("button", { name: "Check again" })).toBeTruthy();

    cleanup();
    page({
      commands: { stream_setup_status: () => ({ state: "stopped" }), stream_setup_enable: (args) => enable(args) },
    });
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Enable streaming" }));
    await act(settle);
    expect(row().textContent).toContain("The firewall refused.Failed");
    enable = () => {
      throw "cancelled: nothing was changed";
    };
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await act(settle);
    expect(row().textContent).toContain("Not running");
  });
});

describe("the about section", () => {
  it("names the version and the viewer, reopens the welcome, and ends with the open-source notices", async () => {
    page();
    await act(settle);
    expect(screen.getByRole("heading", { name: "RI Vidovo 0.1.0" })).toBeTruthy();
    expect(screen.getByTestId("settings-viewer").textContent).toBe(
      "The stream viewer is installedUsing /opt/ri-vidovo/zv-stream/zv-stream-view.Ready",
    );
    expect(screen.getByRole("heading", { name: "Open-source licenses" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show the welcome again" }));
    expect(welcomeOpen.get()).toBe(true);
  });

  it("falls back when the shell cannot tell", async () => {
    page({
      commands: {
        stream_env: () => {
          throw "io: no";
        },
        "plugin:app|version": () => {
          throw "nope";
        },
      },
    });
    await act(settle);
    expect(screen.getByRole("heading", { name: "RI Vidovo 0.1.0" })).toBeTruthy();
    expect(screen.getByTestId("settings-viewer").textContent).toContain(
      "The stream viewer is not part of this build yet",
    );
  });
});

describe("pieces", () => {
  it("the copy button says Copied only when the clipboard took the text", async () => {
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    render(<CopyButton text="abc" label="Copy key" />);
    fireEvent.click(screen.getByRole("button", { name: "Copy key" }));
    await act(settle);
    expect(writeText).toHaveBeenCalledWith("abc");
    expect(screen.getByRole("button").textContent).toBe("Copied");
    cleanup();

    vi.stubGlobal("navigator", { clipboard: { writeText: async () => Promise.reject(new Error("denied")) } });
    render(<CopyButton text="abc" label="Copy key" />);
    fireEvent.click(screen.getByRole("button", { name: "Copy key" }));
    await act(settle);
    expect(screen.getByRole("button").textContent).toBe("Copy key");
    cleanup();

    vi.stubGlobal("navigator", {});
    render(<CopyButton text="abc" label="Copy key" />);
    fireEvent.click(screen.getByRole("button", { name: "Copy key" }));
    await act(settle);
    expect(screen.getByRole("button").textContent).toBe("Copy key");
  });

  it("a denied microphone points to the settings and offers no Allow", async () => {
    scriptedNative().command("microphone_status", () => "denied");
    render(
      <AppProvider>
        <MicrophoneRow />
      </AppProvider>,
    );
    await act(settle);
    expect(screen.getByText("Not allowed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open System Settings" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Allow" })).toBeNull();
  });
});
