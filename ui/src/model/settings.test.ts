import { afterEach, describe, expect, it } from "vitest";
import { deviceRecord, scriptedNative, withFreshModel } from "../test/daemons";
import { daemonFacade } from "./facade";
import { setActiveFacade } from "./store";
import {
  approverIdentity,
  approverWork,
  defaultLabel,
  enableStreaming,
  initialLabel,
  LABEL_MAX,
  registerHere,
  registrationChecker,
  registrationCommand,
  replaceApproverKey,
  setupStatus,
  streamingRow,
  viewerEnv,
  type Registrations,
  type SetupStatus,
} from "./settings";

const KEY = "A".repeat(43) + "=";
const FP = "0123456789abcdef";

withFreshModel();
afterEach(() => approverWork.reset());

describe("the approver label", () => {
  it.each([
    ["a plain host", "desk", "RI Vidovo (desk)"],
    ["a Bonjour name", "desk.local", "RI Vidovo (desk)"],
    ["no host", "", "RI Vidovo (this computer)"],
    ["blank host", "  ", "RI Vidovo (this computer)"],
    ["a missing answer", null, "RI Vidovo (this computer)"],
  ])("defaults for %s", (_, host, label) => {
    expect(defaultLabel(host)).toBe(label);
  });

  it("cuts a long host so the label stays within its limit, never inside a character", () => {
    const long = defaultLabel("h".repeat(200));
    expect(long.length).toBe(LABEL_MAX);
    expect(long.endsWith("h)")).toBe(true);
    // 51 letters then a character of two UTF-16 units that would end at unit 53: it is left out whole.
    const emoji = defaultLabel("h".repeat(51) + "😀tail");
    expect(emoji).toBe(`RI Vidovo (${"h".repeat(51)})`);
  });

  it("starts from the stored label, else from this computer's name, else from its wording", async () => {
    const native = scriptedNative();
    native.command("local_hostname", () => "studio.local");
    expect(await initialLabel()).toBe("RI Vidovo (studio)");
    localStorage.setItem("zvstream.approverLabel", "");
    expect(await initialLabel()).toBe("RI Vidovo (studio)");
    localStorage.setItem("zvstream.approverLabel", "Mine");
    expect(await initialLabel()).toBe("Mine");
    localStorage.setItem("zvstream.approverLabel", "m".repeat(100));
    expect(await initialLabel()).toBe("m".repeat(LABEL_MAX));
    localStorage.clear();
    native.command("local_hostname", () => {
      throw "unavailable: no name";
    });
    expect(await initialLabel()).toBe("RI Vidovo (this computer)");
  });
});

describe("the registration command", () => {
  it.each([
    ["a plain label", "  Desk  ", `zv approver add ${KEY} --label "Desk"`],
    ["an empty label", "   ", `zv approver add ${KEY} --label "ZV app"`],
    ["shell characters", 'a"b$c`d\\e', `zv approver add ${KEY} --label "a\\"b\\$c\\\`d\\\\e"`],
    ["a command substitution", "$(rm -rf ~)", `zv approver add ${KEY} --label "\\$(rm -rf ~)"`],
  ])("for %s", (_, label, line) => {
    expect(registrationCommand(KEY, label)).toBe(line);
  });
});

describe("the approver identity", () => {
  it("is taken only when both halves are whole", () => {
    expect(approverIdentity({ pubkey: KEY, fingerprint: FP })).toEqual({ pubkey: KEY, fingerprint: FP });
    for (const bad of [
      null,
      "x",
      { pubkey: KEY },
      { pubkey: KEY.slice(1), fingerprint: FP },
      { pubkey: KEY, fingerprint: "0123" },
      { pubkey: `${KEY}\n`, fingerprint: FP },
    ])
      expect(() => approverIdentity(bad)).toThrow("approver key it cannot read");
  });
});

describe("the registration check", () => {
  const self = deviceRecord({ id: "me", name: "Desk", isThisMachine: true });
  const studio = deviceRecord({ id: "studio", name: "Studio" });
  const box = deviceRecord({ id: "box", name: "Box" });
  const off = deviceRecord({ id: "off", online: false });
  const mute = deviceRecord({ id: "mute", daemon: "unreachable" });

  function checker() {
    let states: Registrations = {};
    const seen: Registrations[] = [];
    const check = registrationChecker((change) => {
      states = change(states);
      seen.push(states);
    });
    return { check, states: () => states, seen };
  }

  it("asks every other answering computer and reads the key among its approvers", async () => {
    const asked: string[] = [];
    setActiveFacade({
      ...daemonFacade,
      listApprovers: async (id: string) => {
        asked.push(id);
        if (id === "box") throw new Error("unreachable");
        return id === "studio"
          ? [{ fingerprint: "other" }, { fingerprint: FP }]
          : [{ fingerprint: "other" }, "junk", null];
      },
    });
    const other = deviceRecord({ id: "other", name: "Other" });
    const { check, states, seen } = checker();
    await check.run(FP, [self, studio, box, other, off, mute]);
    expect(asked.sort()).toEqual(["box", "other", "studio"]);
    expect(seen[0]).toEqual({ studio: "checking", box: "checking", other: "checking" });
    expect(states()).toEqual({ studio: "registered", box: "unknown", other: "missing" });
  });

  it("drops the answers of a check that a newer one replaced", async () => {
    const pending: ((list: unknown[]) => void)[] = [];
    setActiveFacade({
      ...daemonFacade,
      listApprovers: () => new Promise<unknown[]>((resolve) => pending.push(resolve)),
    });
    const { check, states } = checker();
    const old = check.run(FP, [studio]);
    const fresh = check.run("fedcba9876543210", [studio, box]);
    pending[0]([{ fingerprint: FP }]);
    await old;
    expect(states()).toEqual({ studio: "checking", box: "checking" });
    pending[1]([{ fingerprint: "fedcba9876543210" }]);
    pending[2]([]);
    await fresh;
    expect(states()).toEqual({ studio: "registered", box: "missing" });
    check.stop();
    const late = check.run(FP, [studio]);
    check.stop();
    pending[3]([{ fingerprint: FP }]);
    await late;
    expect(states()).toEqual({ studio: "checking" });
  });
});

describe("registering on this computer", () => {
  it.each([
    ["the tool's own words", { ok: true, code: 0, output: "added key\n" }, { ok: true, output: "added key" }],
    ["a silent success", { ok: true, code: 0, output: "" }, { ok: true, output: "Registered." }],
    ["a silent failure", { ok: false, code: 2, output: "  " }, { ok: false, output: "zv exited with 2" }],
    ["a failure that says why", { ok: false, code: 1, output: "bad key" }, { ok: false, output: "bad key" }],
    ["an answer of another shape", "odd", { ok: false, output: "zv exited with an unknown status" }],
  ])("reports %s", async (_, answer, outcome) => {
    scriptedNative().command("zv_approver_add", () => answer);
    expect(await registerHere(KEY, "Desk")).toEqual(outcome);
  });

  it("sends the trimmed label and shows a refusal as a failed output", async () => {
    const native = scriptedNative();
    native.command("zv_approver_add", () => {
      throw "cancelled: the key was not registered";
    });
    expect(await registerHere(KEY, "  Desk ")).toEqual({ ok: false, output: "the key was not registered" });
    expect(native.calls.find((c) => c.cmd === "zv_approver_add")?.args).toEqual({ pubkey: KEY, label: "Desk" });
  });
});

describe("registering and replacing", () => {
  it("never run at once: the second asks nothing and answers undefined", async () => {
    const native = scriptedNative();
    let finish!: (value: unknown) => void;
    native.command("approver_reset", () => new Promise((resolve) => (finish = resolve)));
    native.command("zv_approver_add", () => ({ ok: true, code: 0, output: "" }));
    const replacing = replaceApproverKey();
    expect(approverWork.get().task).toBe("replace");
    expect(await registerHere(KEY, "Desk")).toBeUndefined();
    expect(await replaceApproverKey()).toBeUndefined();
    expect([native.count("zv_approver_add"), native.count("approver_reset")]).toEqual([0, 1]);
    finish({ pubkey: KEY, fingerprint: FP });
    expect(await replacing).toEqual({ pubkey: KEY, fingerprint: FP });
    expect(approverWork.get()).toEqual({ task: null, replaced: { pubkey: KEY, fingerprint: FP } });
    expect(await registerHere(KEY, "Desk")).toEqual({ ok: true, output: "Registered." });
  });

  it("clear the mark when the owner refuses, keeping the last key", async () => {
    scriptedNative().command("approver_reset", () => {
      throw "cancelled: the key was kept";
    });
    await expect(replaceApproverKey()).rejects.toMatchObject({ code: "cancelled", message: "the key was kept" });
    expect(approverWork.get()).toEqual({ task: null, replaced: null });
  });
});

describe("the streaming row", () => {
  const status = (over: Partial<SetupStatus>): SetupStatus => ({
    state: "not_enabled",
    address: null,
    holders: [],
    message: null,
    ...over,
  });
  const two = [
    { process: "sunshine", port: 47989 },
    { process: "obs", port: 48010 },
  ];

  it.each([
    ["macOS", status({ state: "enabled" }), "macos", false, null, null, null],
    ["working", null, "linux", true, null, null, ["Setting up streaming. This can take a minute.", "Working", null]],
    ["no status yet", null, "linux", false, null, null, ["Checking this computer.", "Checking", null]],
    [
      "unsupported with a message",
      status({ state: "unsupported", message: "Viewer only." }),
      "linux",
      false,
      null,
      null,
      ["Viewer only.", "Not available", null],
    ],
    [
      "unsupported without one",
      status({ state: "unsupported" }),
      "linux",
      false,
      null,
      null,
      ["Streaming cannot be turned on from this copy of RI Vidovo.", "Not available", null],
    ],
    [
      "ZV not running",
      status({ state: "needs_zv" }),
      "linux",
      false,
      "x",
      null,
      ["ZV is not running on this computer. Open ZV, then check again.", "Not enabled", "Check again"],
    ],
    [
      "enabled with an address",
      status({ state: "enabled", address: "192.168.1.4" }),
      "linux",
      false,
      null,
      null,
      ["Your other computers can stream this one over your home network (192.168.1.4).", "Enabled", null],
    ],
    [
      "enabled without one",
      status({ state: "enabled" }),
      "linux",
      false,
      null,
      null,
      ["Your other computers can stream this one over your home network.", "Enabled", null],
    ],
    [
      "set up another way",
      status({ state: "other" }),
      "linux",
      false,
      null,
      null,
      ["Streaming is already set up another way on this computer. RI Vidovo leaves it as it is.", "Set up", null],
    ],
    [
      "a failure",
      status({ state: "stopped" }),
      "linux",
      false,
      "It broke.",
      null,
      ["It broke.", "Failed", "Try again"],
    ],
    [
      "a failure with holders",
      status({ state: "not_opted_in", holders: two }),
      "linux",
      false,
      "It broke.",
      null,
      ["It broke.", "Failed", "Check again"],
    ],
    [
      "two holders",
      status({ holders: two }),
      "linux",
      false,
      null,
      null,
      [
        "Another program is using a port streaming needs: sunshine (port 47989), obs (port 48010). Close it, then check again. ZV does not close other programs.",
        "Not enabled",
        "Check again",
      ],
    ],
    [
      "stopped",
      status({ state: "stopped" }),
      "linux",
      false,
      null,
      null,
      [
        "Streaming is set up but not running on this computer. Enabling it again starts it.",
        "Not running",
        "Enable streaming",
      ],
    ],
    [
      "not enabled on Linux",
      status({}),
      "linux",
      false,
      null,
      null,
      [
        "Lets your other computers stream this one over your home network. ZV installs DU Zozidi Host for your account. If this computer has a firewall, you may be asked for your password once.",
        "Not enabled",
        "Enable streaming",
      ],
    ],
    [
      "not opted in on Windows",
      status({ state: "not_opted_in" }),
      "windows",
      false,
      null,
      null,
      [expect.stringContaining("Windows will ask you to allow this once."), "Not enabled", "Enable streaming"],
    ],
  ] as const)("for %s", (_, s, os, working, failure, note, want) => {
    const row = streamingRow(s, os, working, failure, note);
    if (want === null) return expect(row).toBeNull();
    expect([row?.description, row?.chip.text, row?.action?.label ?? null]).toEqual(want);
  });

  it("keeps the note only with streaming on, and marks the tones", () => {
    expect(streamingRow(status({ state: "enabled" }), "linux", false, null, "Port 47989 open")?.note).toBe(
      "Port 47989 open",
    );
    expect(streamingRow(status({ state: "stopped" }), "linux", false, null, "Port 47989 open")?.note).toBeNull();
    expect(streamingRow(status({ state: "enabled" }), "linux", false, null, null)?.chip.tone).toBe("ok");
    expect(streamingRow(status({}), "linux", false, "x", null)?.chip.tone).toBe("danger");
    expect(streamingRow(null, "linux", true, null, null)?.chip.spinner).toBe(true);
  });

  it("reads odd answers as something it can show", () => {
    expect(setupStatus(null)).toEqual({ state: "unsupported", address: null, holders: [], message: null });
    expect(
      setupStatus({ state: "exploded", address: 3, holders: [{ process: "x", port: "5" }, "junk", { port: 7 }] }),
    ).toEqual({
      state: "unsupported",
      address: null,
      holders: [
        { process: "x", port: 5 },
        { process: "a program", port: 7 },
      ],
      message: null,
    });
  });

  it.each([
    [
      "success",
      () => ({ ok: true, status: { state: "enabled" }, note: "Opened the firewall." }),
      { ok: true, note: "Opened the firewall.", failure: null, state: "enabled" },
    ],
    [
      "a failure with a message",
      () => ({ ok: false, status: { state: "not_enabled" }, message: "Port busy." }),
      { ok: false, note: null, failure: "Port busy.", state: "not_enabled" },
    ],
    [
      "a failure without one",
      () => ({ ok: false }),
      { ok: false, note: null, failure: "Streaming could not be turned on.", state: null },
    ],
    [
      "a declined confirmation",
      () => {
        throw "cancelled: nothing was changed";
      },
      { ok: false, note: null, failure: null, state: null },
    ],
    [
      "a busy setup",
      () => {
        throw "busy: streaming setup is already running";
      },
      { ok: false, note: null, failure: "streaming setup is already running", state: null },
    ],
  ])("enabling reports %s", async (_, handler, want) => {
    scriptedNative().command("stream_setup_enable", handler);
    const outcome = await enableStreaming();
    expect({
      ok: outcome.ok,
      note: outcome.note,
      failure: outcome.failure,
      state: outcome.status?.state ?? null,
    }).toEqual(want);
  });
});

describe("the viewer", () => {
  it.each([
    ["installed", { installed: true, path: "/opt/zv-stream-view" }, { installed: true, path: "/opt/zv-stream-view" }],
    ["installed without a path", { installed: true, path: null }, { installed: false, path: null }],
    ["missing", { installed: false, path: null }, { installed: false, path: null }],
  ])("reads %s", async (_, answer, want) => {
    scriptedNative().command("stream_env", () => answer);
    expect(await viewerEnv()).toEqual(want);
  });

  it("reads a failure as missing", async () => {
    scriptedNative();
    expect(await viewerEnv()).toEqual({ installed: false, path: null });
  });
});
