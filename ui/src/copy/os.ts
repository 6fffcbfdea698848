// Texts that differ per operating system. Every OS's wording is kept so the table stays whole;
// the page shows the one of currentOs().
import { currentOs, type OsKey } from "../platform/os";

export interface OsCopy {
  thisMachine: string;
  thisMachineCap: string;
  startAtLoginDesc: string;
  approverTitle: string;
  approverLead: string;
  approverPrivate: string;
  approverRegistered: string;
  approverNewKey: string;
  presenceTitle: (name: string) => string;
  presenceBody: (name: string) => string;
  allowDenied: (thing: string) => string;
  netMissing: string;
  notPaired: string;
}

const lead = (store: string) =>
  `When another computer's policy says **ask**, you can approve it from this app. The decision is signed with a key that stays ${store}. A computer accepts it only after someone at that computer adds the public key once.`;
const tray = (where: string) =>
  `Keeps RI Vidovo in the system tray, so approval notifications arrive and your computers are one click away. You can find it ${where}.`;

const other = (os: "windows" | "linux"): OsCopy => {
  const win = os === "windows";
  return {
    thisMachine: "this computer",
    thisMachineCap: "This computer",
    startAtLoginDesc: tray(
      win
        ? "in Settings > Apps > Startup, where it shows as RI Vidovo"
        : "in Startup Applications, where it shows as RI Vidovo",
    ),
    approverTitle: "This computer can approve requests",
    approverLead: lead(
      win ? "in Windows Credential Manager on this computer" : "in your desktop keyring on this computer",
    ),
    approverPrivate: `The private half never leaves ${win ? "Credential Manager" : "the keyring"} and is never shown, not even to this window.`,
    approverRegistered: "This computer can approve ask-mode requests there.",
    approverNewKey:
      "If you think the key has leaked, or you are retiring this computer. Every computer that had the old key stops accepting approvals from here until you register the new one.",
    presenceTitle: (name) => `Confirm with ${win ? "Windows Hello" : "your password"} on ${name}`,
    presenceBody: (name) =>
      `After you press Approve, ${name} ${win ? "asks for Windows Hello or your PIN" : "asks for your password"}. Nothing runs until you confirm.`,
    allowDenied: (thing) =>
      win
        ? `Windows will not ask again. Switch ${thing} on in Windows Settings.`
        : `Linux will not ask again. Switch ${thing} on in your desktop settings.`,
    netMissing: "RO vidovods your computers over a private network, and that part is not installed on this computer.",
    notPaired: "That computer no longer knows this computer. Pair again to stream.",
  };
};

export const osCopy: Record<OsKey, OsCopy> = {
  macos: {
    thisMachine: "this Mac",
    thisMachineCap: "This Mac",
    startAtLoginDesc:
      "Keeps RI Vidovo in the menu bar, so approval notifications arrive and your computers are one click away.",
    approverTitle: "This Mac can approve requests",
    approverLead: lead("in this Mac's keychain"),
    approverPrivate: "The private half never leaves the keychain and is never shown, not even to this window.",
    approverRegistered: "This Mac can approve ask-mode requests there.",
    approverNewKey:
      "If you think the key has leaked, or you are retiring this Mac. Every computer that had the old key stops accepting approvals from here until you register the new one.",
    presenceTitle: (name) => `Confirm with Touch ID on ${name}`,
    presenceBody: (name) =>
      `After you press Approve, ${name} asks for Touch ID or your password. Nothing runs until you confirm.`,
    allowDenied: (thing) => `macOS will not ask again. Switch ${thing} on in System Settings.`,
    netMissing: "RO vidovods your computers over a private network, and that part is not installed on this Mac.",
    notPaired: "That computer no longer knows this Mac. Pair again to stream.",
  },
  windows: other("windows"),
  linux: other("linux"),
};

export function copy(): OsCopy {
  return osCopy[currentOs()];
}

export const thisMachineLabel = () => copy().thisMachine;
export const thisMachineLabelCap = () => copy().thisMachineCap;
