import { describe, expect, it } from "vitest";
import { T0, resp, sampleAccount as account, withFreshModel } from "../test/daemons";
import { daemonFacade as facade, clipboardContent, screenshotPicture } from "./facade";
import { ApiError } from "./errors";

withFreshModel();

describe("captures", () => {
  it("asks for a capture and reads its record", async () => {
    const native = account();
    native.route("POST", "connect:studio", "/v1/captures", () =>
      resp({
        status: 200,
        json: {
          id: 42,
          kind: "recording",
          created_at: 1_740_830_400,
          bytes: "2048",
          width: 1280,
          seconds: 3.5,
          display: 1,
          caller: "Desk",
          note: "demo",
        },
      }),
    );
    expect(await facade.captureCreate("acct.studio", { scale: 0.5, note: "demo" })).toEqual({
      id: "42",
      kind: "recording",
      created_at: "2025-03-01T12:00:00.000Z",
      mime: "image/png",
      bytes: 2048,
      width: 1280,
      display: 1,
      window: null,
      seconds: 3.5,
      caller: "Desk",
      note: "demo",
    });
    expect(native.daemonCalls("/v1/captures")[0]).toMatchObject({
      method: "POST",
      body: { format: "png", scale: 0.5, note: "demo" },
      timeout_s: 150,
    });

    native.route("POST", "connect:studio", "/v1/captures", () =>
      resp({ status: 200, json: { id: "c", kind: "video", mime: "image/jpeg", height: null } }),
    );
    const shot = await facade.captureCreate("acct.studio", { format: "jpeg" });
    expect(shot).toMatchObject({
      kind: "screenshot",
      mime: "image/jpeg",
      created_at: new Date(T0).toISOString(),
      note: null,
      display: null,
    });
    expect(shot).not.toHaveProperty("height");
    expect(shot).not.toHaveProperty("seconds");
  });
});

const PNG_B64 = btoa("\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
const JPEG_B64 = btoa("\xff\xd8\xff\xe0\0\x10JFIF");

describe("screenshot pictures", () => {
  const shot = (mime: string, b64: string) => ({
    deviceId: "acct.studio",
    url: `data:${mime};base64,${b64}`,
    mime,
    bytes: 1,
    width: 1,
    height: 1,
    scale: 1,
    takenAt: "",
  });

  it("types a picture by its bytes, not by the type the computer named", () => {
    expect(screenshotPicture(shot("image/png", JPEG_B64))).toEqual({
      type: "image/jpeg",
      b64: JPEG_B64,
      url: `data:image/jpeg;base64,${JPEG_B64}`,
    });
    expect(screenshotPicture(shot("text/html", PNG_B64)).url).toBe(`data:image/png;base64,${PNG_B64}`);
  });

  it("refuses anything but PNG and JPEG", () => {
    expect(() => screenshotPicture(shot("image/png", btoa("<html><script>x</script>")))).toThrow(
      "is not a PNG or JPEG picture",
    );
    expect(() => screenshotPicture(shot("image/gif", btoa("GIF89a....")))).toThrow(ApiError);
  });
});

describe("clipboard answers", () => {
  it.each([
    ["empty", { kind: "empty" }, { kind: "empty" }],
    ["text", { kind: "text", text: "<b>hi</b>" }, { kind: "text", text: "<b>hi</b>" }],
    ["empty text", { kind: "text", text: "" }, { kind: "text", text: "" }],
    [
      "a PNG image",
      { kind: "image", image_png_b64: PNG_B64 },
      { kind: "image", picture: { type: "image/png", b64: PNG_B64, url: `data:image/png;base64,${PNG_B64}` } },
    ],
  ])("reads %s", (_, answer, content) => {
    expect(clipboardContent(answer, "acct.studio")).toEqual(content);
  });

  it.each([
    ["a JPEG sent as a PNG", { kind: "image", image_png_b64: JPEG_B64 }, "not a PNG picture"],
    ["markup sent as a PNG", { kind: "image", image_png_b64: btoa("<svg onload=alert(1)>") }, "not a PNG picture"],
    ["text without its text", { kind: "text" }, "cannot read"],
    ["an unknown kind", { kind: "files", files: [] }, "cannot read"],
    ["no object", "hello", "cannot read"],
  ])("refuses %s", (_, answer, message) => {
    expect(() => clipboardContent(answer, "acct.studio")).toThrow(message);
  });
});
