// The shell's own commands: names and argument shapes that the native side must recognise.
import { afterEach, describe, expect, it } from "vitest";
import { fakeNative, okReply, removeNative } from "../test/native";
import { getVersion } from "./version";
import { installDragRegions, startsWindowDrag } from "./drag";
import { isPermissionGranted, requestPermission, sendNotification } from "./notification";
import { openUrl } from "./opener";
import { setTheme, startDragging } from "./window";

afterEach(removeNative);

describe("shell commands", () => {
  it.each([
    ["getVersion", () => getVersion(), "plugin:app|version", {}, "0.1.0", "0.1.0"],
    ["setTheme dark", () => setTheme("dark"), "plugin:window|set_theme", { value: "dark" }, null, undefined],
    ["setTheme system", () => setTheme(null), "plugin:window|set_theme", { value: null }, null, undefined],
    ["startDragging", () => startDragging(), "plugin:window|start_dragging", {}, null, undefined],
    [
      "openUrl",
      () => openUrl(new URL("https://example.org/a b")),
      "plugin:opener|open_url",
      { url: "https://example.org/a%20b" },
      null,
      undefined,
    ],
    ["isPermissionGranted", () => isPermissionGranted(), "plugin:notification|is_permission_granted", {}, true, true],
    ["requestPermission", () => requestPermission(), "plugin:notification|request_permission", {}, "denied", "denied"],
    [
      "sendNotification",
      () => sendNotification({ title: "RI Vidovo", body: "Streaming stopped." }),
      "plugin:notification|notify",
      { options: { title: "RI Vidovo", body: "Streaming stopped." } },
      null,
      undefined,
    ],
    [
      "sendNotification title only",
      () => sendNotification("Hello"),
      "plugin:notification|notify",
      { options: { title: "Hello" } },
      null,
      undefined,
    ],
  ])("%s", async (_, call, cmd, args, answer, result) => {
    const native = fakeNative(() => okReply(answer));
    expect(await call()).toEqual(result);
    expect(native.calls).toEqual([{ cmd, args, top: true }]);
  });
});

describe("drag regions", () => {
  document.body.innerHTML = `
    <header data-drag-region id="header">
      <h1 id="title"><span id="inner">Computers</span></h1>
      <button id="button"><svg id="icon"></svg></button>
      <a href="#/settings" id="link">Settings</a>
      <input id="field" />
      <div role="switch" id="switch"></div>
    </header>
    <main id="outside"><p id="text">Body</p></main>`;
  const el = (id: string) => document.getElementById(id);

  it.each([
    ["the region itself", "header", true],
    ["a nested heading's text", "inner", true],
    ["a button inside the region", "button", false],
    ["an icon inside that button", "icon", false],
    ["a link", "link", false],
    ["a text field", "field", false],
    ["a switch", "switch", false],
    ["content outside any region", "text", false],
  ])("a press on %s moves the window: %s", (_, id, expected) => {
    expect(startsWindowDrag(el(id))).toBe(expected);
  });

  it("start dragging only for the primary button and stop when removed", async () => {
    const native = fakeNative();
    const remove = installDragRegions(document);
    const press = (id: string, button: number) => {
      const event = new MouseEvent("mousedown", { button, bubbles: true, cancelable: true });
      el(id)?.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press("inner", 0)).toBe(true);
    expect(press("inner", 2)).toBe(false);
    expect(press("button", 0)).toBe(false);
    remove();
    press("inner", 0);
    expect(native.calls.map((c) => c.cmd)).toEqual(["plugin:window|start_dragging"]);
  });
});
