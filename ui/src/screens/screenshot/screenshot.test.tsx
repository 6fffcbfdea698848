import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceRecord, withFacade } from "../../test/daemons";
import { deferred, settle } from "../../test/native";
import { AppProvider } from "../kit/toasts-and-dialog";
import { captureRecord, type Screenshot } from "../../model/facade";
import type { Device } from "../../model/devices";
import { ApiError } from "../../model/errors";
import { resetStore } from "../../model/store";
import { ScreenshotDialog } from "./screenshot";

const studio = deviceRecord({ id: "acct.studio", name: "Studio" });
const attic = deviceRecord({ id: "acct.attic", name: "Attic" });
const PNG_B64 = btoa("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
const JPEG_B64 = btoa("\xff\xd8\xff\xe0\0\x10JFIF\0");

const shot = (over: Partial<Screenshot> & { b64?: string; mime?: string } = {}): Screenshot => {
  const { b64 = PNG_B64, mime = "image/png", ...rest } = over;
  return {
    deviceId: "acct.studio",
    url: `data:${mime};base64,${b64}`,
    mime,
    bytes: 153600,
    width: 1920,
    height: 1080,
    scale: 0.6,
    takenAt: "",
    ...rest,
  };
};

function mount(device: Device = studio, onClose = () => undefined) {
  const tree = (d: Device | undefined) => (
    <AppProvider>
      <ScreenshotDialog device={d} onClose={onClose} />
    </AppProvider>
  );
  const view = render(tree(device));
  return { ...view, show: (next: Device | undefined) => view.rerender(tree(next)) };
}

const button = (testId: string) => screen.getByTestId(testId) as HTMLButtonElement;
const press = (testId: string) => act(async () => fireEvent.click(button(testId)));
const subtitle = () => document.querySelector(".modal-head p")?.textContent;
const picture = () => document.querySelector<HTMLImageElement>(".shot-frame img");
const toasts = () => [...document.querySelectorAll(".toast")].map((t) => [t.className, t.textContent]);

afterEach(() => {
  cleanup();
  resetStore();
  vi.unstubAllGlobals();
});

describe("taking the picture", () => {
  it("takes one as it opens and shows it with its size", async () => {
    const screenshot = vi.fn(async () => shot());
    withFacade({ screenshot });
    mount();
    expect(subtitle()).toBe("One picture of its screen.");
    expect(document.querySelector(".shot-frame.busy")?.textContent).toBe("Taking a screenshot of Studio");
    await act(settle);
    expect(screenshot).toHaveBeenCalledWith("acct.studio", { scale: 0.6, format: "png" });
    expect(document.querySelector("dialog")?.className).toBe("modal wide");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Screenshot · Studio");
    expect(subtitle()).toBe("1920×1080 · 150 KB");
    expect(picture()?.alt).toBe("Screen of Studio");
    expect(picture()?.getAttribute("src")).toBe(`data:image/png;base64,${PNG_B64}`);
    expect([
      button("screenshot-again").disabled,
      button("screenshot-copy").disabled,
      button("screenshot-save").disabled,
    ]).toEqual([false, false, false]);
  });

  it("shows a JPEG as the JPEG it is, whatever type was named", async () => {
    withFacade({ screenshot: async () => shot({ b64: JPEG_B64, mime: "image/png" }) });
    mount();
    await act(settle);
    expect(picture()?.getAttribute("src")).toBe(`data:image/jpeg;base64,${JPEG_B64}`);
  });

  const NOT_A_PICTURE = "Something went wrong. The screenshot that computer sent is not a PNG or JPEG picture.";
  it.each([
    [
      "markup named a PNG",
      shot({ b64: btoa("<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>"), mime: "image/png" }),
      NOT_A_PICTURE,
    ],
    ["a GIF", shot({ b64: btoa("GIF89a\x01\0\x01\0"), mime: "image/gif" }), NOT_A_PICTURE],
    [
      "a refusal",
      new ApiError(0, "permission_required", "Screen Recording is off.", "acct.studio"),
      "That computer needs a permission. Screen Recording is off.",
    ],
  ])("refuses %s and offers nothing to copy or save", async (_, answer, error) => {
    withFacade({ screenshot: async () => (answer instanceof Error ? Promise.reject(answer) : answer) });
    mount();
    await act(settle);
    const alert = screen.getByRole("alert");
    expect([alert.className, alert.textContent]).toEqual(["shot-flash bad", error]);
    expect(picture()).toBeNull();
    expect(subtitle()).toBe("One picture of its screen.");
    expect([button("screenshot-copy").disabled, button("screenshot-save").disabled]).toEqual([true, true]);
  });

  it("takes another on request, and not while one is being taken", async () => {
    let next = deferred<Screenshot>();
    const screenshot = vi.fn(() => next.promise);
    withFacade({ screenshot });
    mount();
    await press("screenshot-again");
    expect(screenshot).toHaveBeenCalledOnce();
    await act(async () => next.resolve(shot()));
    next = deferred<Screenshot>();
    await press("screenshot-again");
    await press("screenshot-again");
    expect(screenshot).toHaveBeenCalledTimes(2);
    expect(picture()).toBeNull();
    await act(async () => next.resolve(shot({ width: 800, height: 600, bytes: 0 })));
    expect(subtitle()).toBe("800×600");
  });

  it("drops a picture that arrives after the computer changed", async () => {
    const answers: Record<string, ReturnType<typeof deferred<Screenshot>>> = {
      "acct.studio": deferred(),
      "acct.attic": deferred(),
    };
    withFacade({ screenshot: (id) => answers[id].promise });
    const { show } = mount();
    show(attic);
    await act(async () =>
      answers["acct.attic"].resolve(shot({ deviceId: "acct.attic", width: 1280, height: 720, bytes: 0 })),
    );
    await act(async () => answers["acct.studio"].resolve(shot()));
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Screenshot · Attic");
    expect(subtitle()).toBe("1280×720");
  });

  it("has a Close button, as every dialog does", async () => {
    withFacade({ screenshot: async () => shot() });
    const onClose = vi.fn();
    mount(studio, onClose);
    await act(settle);
    const close = screen.getByRole("button", { name: "Close" });
    expect(close.closest(".modal-foot")).not.toBeNull();
    fireEvent.click(close);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes and forgets the picture when it loses its computer", async () => {
    withFacade({ screenshot: async () => shot() });
    const { show } = mount();
    await act(settle);
    show(undefined);
    expect(document.querySelector("dialog")?.open).toBe(false);
    expect(picture()).toBeNull();
  });
});

describe("copying the picture", () => {
  beforeEach(() => {
    vi.stubGlobal(
      "ClipboardItem",
      class {
        constructor(readonly items: Record<string, Blob>) {}
      },
    );
  });

  it("writes the decoded bytes as one item of their real type, without fetching a data address", async () => {
    const write = vi.fn(async () => undefined);
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { write } });
    withFacade({ screenshot: async () => shot({ b64: JPEG_B64 }) });
    mount();
    await act(settle);
    await press("screenshot-copy");
    const [[items]] = write.mock.calls as unknown as [[{ items: Record<string, Blob> }[]]];
    expect(Object.keys(items[0].items)).toEqual(["image/jpeg"]);
    expect(new Uint8Array(await items[0].items["image/jpeg"].arrayBuffer())).toEqual(
      Uint8Array.from(atob(JPEG_B64), (c) => c.charCodeAt(0)),
    );
    expect(fetch).not.toHaveBeenCalled();
    expect(button("screenshot-copy").textContent?.trim()).toBe("Copied");
  });

  it.each([
    ["refuses", { write: () => Promise.reject(new DOMException("no", "NotAllowedError")) }, PNG_B64],
    ["is missing", {}, PNG_B64],
    ["does not take the picture's type", { write: async () => undefined }, JPEG_B64],
  ])("shows a danger toast when the clipboard %s", async (_, clipboard, b64) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard });
    // As this web view answers: PNG only.
    vi.stubGlobal(
      "ClipboardItem",
      class {
        static supports = (type: string) => type === "image/png";
        constructor(readonly items: Record<string, Blob>) {}
      },
    );
    withFacade({ screenshot: async () => shot({ b64 }) });
    mount();
    await act(settle);
    await press("screenshot-copy");
    expect(toasts()).toEqual([["toast danger", "Could not copy the picture. Use Save instead."]]);
    expect(button("screenshot-copy").textContent?.trim()).toBe("Copy");
  });
});

describe("saving", () => {
  it("saves a new capture, not the preview, and says how big it was", async () => {
    const screenshot = vi.fn(async () => shot());
    const captureCreate = vi.fn(async () => captureRecord({ id: "cap-7" }));
    const captureSave = vi.fn(async () => ({ path: "/home/me/Downloads/x.png", bytes: 2_202_009 }));
    withFacade({ screenshot, captureCreate, captureSave });
    mount();
    await act(settle);
    await press("screenshot-save");
    await act(settle);
    expect(captureCreate).toHaveBeenCalledWith("acct.studio", { format: "png", note: "RI Vidovo" });
    expect(captureSave).toHaveBeenCalledWith("acct.studio", "cap-7", "reveal");
    expect(screenshot).toHaveBeenCalledOnce();
    expect(toasts()).toEqual([["toast", "Saved to your Downloads folder (2.1 MB)."]]);
    expect(button("screenshot-save").disabled).toBe(false);
  });

  it("leaves out the size the answer does not give", async () => {
    withFacade({
      screenshot: async () => shot(),
      captureCreate: async () => captureRecord({ id: "c" }),
      captureSave: async () => null,
    });
    mount();
    await act(settle);
    await press("screenshot-save");
    await act(settle);
    expect(toasts()).toEqual([["toast", "Saved to your Downloads folder."]]);
  });

  it("says the picture was saved when only showing it failed", async () => {
    withFacade({
      screenshot: async () => shot(),
      captureCreate: async () => captureRecord({ id: "c" }),
      captureSave: async () => {
        throw "open: no application on this computer is set to open it";
      },
    });
    mount();
    await act(settle);
    await press("screenshot-save");
    await act(settle);
    expect(toasts()).toEqual([
      [
        "toast",
        "Saved to your Downloads folder. It could not be shown: no application on this computer is set to open it.",
      ],
    ]);
  });

  it("is held while it saves, and a failure is a danger toast", async () => {
    const saved = deferred<unknown>();
    const captureSave = vi.fn(() => saved.promise);
    withFacade({ screenshot: async () => shot(), captureCreate: async () => captureRecord({ id: "c" }), captureSave });
    mount();
    await act(settle);
    await press("screenshot-save");
    await press("screenshot-save");
    expect(captureSave).toHaveBeenCalledOnce();
    await act(async () => saved.reject(new ApiError(507, "no_space", "The disk of that computer is full.")));
    expect(toasts()).toEqual([["toast danger", "Something went wrong. The disk of that computer is full."]]);
    expect(button("screenshot-save").getAttribute("aria-disabled")).toBeNull();
  });
});

describe("a pressed button of the screenshot dialog", () => {
  it.each([
    ["Take another", "screenshot-again"],
    ["Save", "screenshot-save"],
  ] as const)("%s keeps the keyboard while its work runs", async (_, testId) => {
    const taken = deferred<Screenshot>();
    const saved = deferred<unknown>();
    const screenshot = vi.fn(() => taken.promise).mockResolvedValueOnce(shot());
    withFacade({ screenshot, captureCreate: async () => captureRecord({ id: "c" }), captureSave: () => saved.promise });
    mount();
    await act(settle);
    const pressed = button(testId);
    pressed.focus();
    await press(testId);
    // Held by aria-disabled, not disabled: the web view moves the keyboard of a disabled button to nothing.
    expect([pressed.disabled, pressed.getAttribute("aria-disabled"), document.activeElement]).toEqual([
      false,
      "true",
      pressed,
    ]);
  });
});
