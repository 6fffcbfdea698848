import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceRecord, withFacade } from "../../test/daemons";
import { deferred, settle } from "../../test/native";
import { AppProvider } from "../kit/toasts-and-dialog";
import type { Device } from "../../model/devices";
import { ApiError } from "../../model/errors";
import { resetStore } from "../../model/store";
import { ClipboardDialog } from "./clipboard";
import { COPIED_MS } from "../kit/dialog-hooks";

const studio = deviceRecord({ id: "acct.studio", name: "Studio" });
const attic = deviceRecord({ id: "acct.attic", name: "Attic" });
const PNG_B64 = btoa("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");

/** This computer's clipboard as the web view offers it. */
function localClipboard(over: Partial<Clipboard>) {
  vi.stubGlobal("navigator", { ...navigator, clipboard: over });
}

function mount(device: Device | null = studio) {
  const onClose = vi.fn();
  const view = render(
    <AppProvider>
      <ClipboardDialog device={device ?? undefined} onClose={onClose} />
    </AppProvider>,
  );
  const show = (next: Device | undefined) =>
    view.rerender(
      <AppProvider>
        <ClipboardDialog device={next} onClose={onClose} />
      </AppProvider>,
    );
  return { ...view, onClose, show };
}

const press = (testId: string) => act(async () => fireEvent.click(screen.getByTestId(testId)));
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const toasts = () => [...document.querySelectorAll(".toast")].map((t) => [t.className, t.textContent]);

beforeEach(() => withFacade({}));

afterEach(() => {
  cleanup();
  resetStore();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the clipboard dialog", () => {
  it("is open only with a device, and its Close empties the slot", async () => {
    const { container, show, onClose } = mount(null);
    expect(container.ownerDocument.querySelector("dialog")?.open).toBe(false);
    expect(screen.queryByRole("heading")).toBeNull();
    show(studio);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Clipboard · Studio");
    expect(screen.getByText("Move what you copied between the two computers, one time.")).toBeTruthy();
    await press("clipboard-close");
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("sending this computer's clipboard", () => {
  it.each([
    ["x", "Sent 1 character to Studio."],
    ["hé 👋", "Sent 5 characters to Studio."],
  ])("sends %j and counts it", async (text, note) => {
    localClipboard({ readText: async () => text });
    const clipboardPut = vi.fn(async () => undefined);
    withFacade({ clipboardPut });
    mount();
    await press("clipboard-send");
    expect(clipboardPut).toHaveBeenCalledWith("acct.studio", { text });
    const ok = document.querySelector(".clip-ok")!;
    expect([ok.getAttribute("role"), ok.textContent?.trim()]).toEqual(["status", note]);
    expect(alertText()).toBeNull();
  });

  it.each([
    ["an empty clipboard", { readText: async () => "" }, "Your clipboard has no text in it."],
    [
      "a read the web view refuses",
      { readText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
      "RI Vidovo was not allowed to read your clipboard. Copy something and try again.",
    ],
    ["a web view without a clipboard", {}, "Your clipboard cannot be read here. Clipboard is not available."],
  ])("sends nothing from %s", async (_, clipboard, error) => {
    localClipboard(clipboard);
    const clipboardPut = vi.fn(async () => undefined);
    withFacade({ clipboardPut });
    mount();
    await press("clipboard-send");
    expect(alertText()).toBe(error);
    expect(clipboardPut).not.toHaveBeenCalled();
  });

  it("says why the other computer refused, and is ready to send again", async () => {
    localClipboard({ readText: async () => "secret" });
    withFacade({ clipboardPut: () => Promise.reject(new ApiError(403, "forbidden", "Clipboard access is off here.")) });
    mount();
    await press("clipboard-send");
    expect(alertText()).toBe("Blocked by that computer's policy. Clipboard access is off here.");
    expect((screen.getByTestId("clipboard-send") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("a pressed button of the clipboard dialog", () => {
  it.each([
    ["Send", "clipboard-send", "clipboardPut"],
    ["Get", "clipboard-get", "clipboardGet"],
  ] as const)("%s is held while its work runs and keeps the keyboard", async (_, testId, call) => {
    localClipboard({ readText: async () => "a" });
    const answer = deferred<unknown>();
    const work = vi.fn(() => answer.promise);
    withFacade({ [call]: work });
    mount();
    const button = screen.getByTestId(testId) as HTMLButtonElement;
    button.focus();
    await press(testId);
    // Held by aria-disabled, not disabled: a disabled button loses the keyboard to nothing.
    expect([button.disabled, button.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    await press(testId);
    expect(work).toHaveBeenCalledOnce();
    await act(async () => answer.resolve({ kind: "empty" }));
    await act(settle);
    expect([button.getAttribute("aria-disabled"), document.activeElement]).toEqual([null, button]);
  });
});

describe("getting the other computer's clipboard", () => {
  const fetched = (answer: unknown) => withFacade({ clipboardGet: async () => answer });
  const shown = () => screen.getByTestId("clipboard-content");

  it("shows a long text cut after 1600 characters, with the whole count", async () => {
    const text = "a".repeat(1599) + "bc";
    fetched({ kind: "text", text });
    mount();
    await press("clipboard-get");
    const block = shown().querySelector("pre.clip-text.mono.selectable")!;
    expect(block.textContent).toBe("a".repeat(1599) + "b…");
    expect(block.querySelector("br")).not.toBeNull();
    expect(shown().textContent).toContain("1601 characters");
  });

  it("shows markup as the text it is", async () => {
    fetched({ kind: "text", text: "<img src=x onerror=alert(1)><b>bold</b>" });
    mount();
    await press("clipboard-get");
    expect(shown().querySelector("pre")!.textContent).toBe("<img src=x onerror=alert(1)><b>bold</b>");
    expect(shown().querySelector("img, b")).toBeNull();
  });

  it.each([
    ["an empty clipboard", { kind: "empty" }, "Its clipboard is empty.", false],
    ["a PNG image", { kind: "image", image_png_b64: PNG_B64 }, "", true],
  ])("shows %s", async (_, answer, text, copyable) => {
    fetched(answer);
    mount();
    await press("clipboard-get");
    expect(shown().textContent).toBe(text);
    expect(screen.queryByTestId("clipboard-copy") !== null).toBe(copyable);
  });

  it("shows the image under its own name", async () => {
    fetched({ kind: "image", image_png_b64: PNG_B64 });
    mount();
    await press("clipboard-get");
    const img = screen.getByAltText("Image on Studio's clipboard") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(`data:image/png;base64,${PNG_B64}`);
  });

  it.each([
    [
      "an image that is not a PNG",
      { kind: "image", image_png_b64: btoa("\xff\xd8\xff\xe0JFIF") },
      "Something went wrong. The image on that computer's clipboard is not a PNG picture.",
    ],
    [
      "an answer of no known kind",
      { kind: "rtf", rtf: "{\\rtf1}" },
      "Something went wrong. That computer answered with a clipboard this version cannot read.",
    ],
  ])("refuses %s and shows nothing", async (_, answer, error) => {
    fetched(answer);
    mount();
    await press("clipboard-get");
    expect(alertText()).toBe(error);
    expect(screen.queryByTestId("clipboard-content")).toBeNull();
    expect(screen.queryByTestId("clipboard-copy")).toBeNull();
  });

  it("says why fetching failed", async () => {
    withFacade({ clipboardGet: () => Promise.reject(new ApiError(0, "unreachable", "connection refused")) });
    mount();
    await press("clipboard-get");
    expect(alertText()).toBe("Cannot reach ZV on that computer. connection refused");
  });

  it("drops an answer that arrives after the computer changed, and starts the new one blank", async () => {
    const late = deferred<unknown>();
    withFacade({ clipboardGet: () => late.promise });
    localClipboard({ readText: async () => "hello" });
    const { show } = mount();
    await press("clipboard-get");
    show(attic);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Clipboard · Attic");
    expect((screen.getByTestId("clipboard-get") as HTMLButtonElement).disabled).toBe(false);
    await act(async () => late.resolve({ kind: "text", text: "meant for Studio" }));
    expect(screen.queryByTestId("clipboard-content")).toBeNull();
  });

  it("drops an answer that arrives after the dialog closed", async () => {
    const late = deferred<unknown>();
    withFacade({ clipboardGet: () => late.promise });
    const { show } = mount();
    await press("clipboard-get");
    show(undefined);
    show(studio);
    await act(async () => late.resolve({ kind: "text", text: "old" }));
    expect(screen.queryByTestId("clipboard-content")).toBeNull();
  });
});

describe("copying what was fetched", () => {
  it("says Copied only after the clipboard took the text, for a moment", async () => {
    const writeText = vi.fn(async () => undefined);
    localClipboard({ writeText });
    withFacade({ clipboardGet: async () => ({ kind: "text", text: "from studio" }) });
    mount();
    await press("clipboard-get");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await press("clipboard-copy");
    expect(writeText).toHaveBeenCalledWith("from studio");
    expect(screen.getByTestId("clipboard-copy").textContent?.trim()).toBe("Copied");
    act(() => vi.advanceTimersByTime(COPIED_MS));
    expect(screen.getByTestId("clipboard-copy").textContent?.trim()).toBe("Copy");
  });

  it("writes an image as one PNG item", async () => {
    const write = vi.fn(async () => undefined);
    localClipboard({ write });
    vi.stubGlobal(
      "ClipboardItem",
      class {
        constructor(readonly items: Record<string, Blob>) {}
      },
    );
    withFacade({ clipboardGet: async () => ({ kind: "image", image_png_b64: PNG_B64 }) });
    mount();
    await press("clipboard-get");
    await press("clipboard-copy");
    const [[items]] = write.mock.calls as unknown as [[{ items: Record<string, Blob> }[]]];
    expect(items).toHaveLength(1);
    const blob = items[0].items["image/png"];
    expect(blob.type).toBe("image/png");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(Uint8Array.from(atob(PNG_B64), (c) => c.charCodeAt(0)));
    expect(screen.getByTestId("clipboard-copy").textContent?.trim()).toBe("Copied");
  });

  it("shows a danger toast when the clipboard refuses, and no Copied mark", async () => {
    localClipboard({ writeText: () => Promise.reject(new DOMException("no", "NotAllowedError")) });
    withFacade({ clipboardGet: async () => ({ kind: "text", text: "t" }) });
    mount();
    await press("clipboard-get");
    await press("clipboard-copy");
    await act(settle);
    expect(toasts()).toEqual([["toast danger", "Could not copy. Select the text and copy it by hand."]]);
    expect(screen.getByTestId("clipboard-copy").textContent?.trim()).toBe("Copy");
  });
});
