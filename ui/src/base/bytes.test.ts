import { describe, expect, it } from "vitest";
import { pictureType } from "./bytes";

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13];

describe("pictureType", () => {
  it.each([
    ["a PNG", b64(PNG), "image/png"],
    ["a JPEG", b64([0xff, 0xd8, 0xff, 0xe0, 0, 16]), "image/jpeg"],
    ["a GIF", btoa("GIF89a\x01\x00"), null],
    ["a WebP", btoa("RIFF\x00\x00\x00\x00WEBPVP8 "), null],
    ["HTML", btoa("<svg onload=alert(1)>"), null],
    ["a PNG cut inside its signature", b64(PNG.slice(0, 6)), null],
    ["a PNG signature with one byte changed", b64([...PNG.slice(0, 7), 0x0b]), null],
    ["no bytes", "", null],
    ["text that is not Base64", "iVBORw0KGgo%%%%", null],
    ["Base64 whose end is broken", b64(PNG) + "A", null],
  ])("%s", (_, text, type) => {
    expect(pictureType(text)).toBe(type);
  });
});
