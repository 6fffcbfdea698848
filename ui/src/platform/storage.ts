// Stored preferences: local-storage keys under "zvstream.". Storage may be missing or refuse
// (private mode, quota); a read then gives nothing and a write is dropped.

const PREFIX = "zvstream.";

export function loadPref(name: string): string | null {
  try {
    return window.localStorage.getItem(PREFIX + name);
  } catch {
    return null;
  }
}

export function savePref(name: string, value: string): void {
  try {
    window.localStorage.setItem(PREFIX + name, value);
  } catch {
    // The preference lasts for this page only.
  }
}

export function removePref(name: string): void {
  try {
    window.localStorage.removeItem(PREFIX + name);
  } catch {
    // Nothing stored can be removed.
  }
}
