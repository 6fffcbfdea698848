// Which operating system's conventions the page follows, read once from the browser's platform texts.

export type OsKey = "macos" | "windows" | "linux";

interface PlatformTexts {
  userAgentData?: { platform?: string };
  platform?: string;
  userAgent?: string;
}

export function osFromPlatform(nav: PlatformTexts): OsKey {
  const text = [nav.userAgentData?.platform, nav.platform, nav.userAgent].filter(Boolean).join(" ");
  if (/win/i.test(text)) return "windows";
  if (/Mac|iPhone|iPad/.test(text)) return "macos";
  return "linux";
}

const os: OsKey = osFromPlatform(typeof navigator === "undefined" ? {} : (navigator as PlatformTexts));

export function currentOs(): OsKey {
  return os;
}
