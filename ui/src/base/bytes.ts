// Bytes that arrive as Base64 text (terminal output, pictures, clipboards of other computers), and
// what kind of picture a run of bytes really is: the type another computer names is only a claim.

export function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export type PictureType = "image/png" | "image/jpeg";

const SIGNATURES: [PictureType, number[]][] = [
  ["image/png", [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
  ["image/jpeg", [0xff, 0xd8, 0xff]],
];

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/**
 * The picture type that Base64 text holds, told by its first bytes; null for anything else,
 * including text that is not padded Base64 throughout.
 */
export function pictureType(b64: string): PictureType | null {
  if (!BASE64.test(b64)) return null;
  // Twelve characters are nine bytes, more than the longest signature: only the start is decoded.
  const head = base64ToBytes(b64.slice(0, 12));
  for (const [type, signature] of SIGNATURES) {
    if (head.length >= signature.length && signature.every((byte, i) => head[i] === byte)) return type;
  }
  return null;
}
