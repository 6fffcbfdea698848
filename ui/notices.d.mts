import type { Plugin } from "vite";

/** Gathers the open-source notices of the bundle (see notices.mjs). */
export function notices(options?: { nativeList?: string; appConfig?: string }): Plugin;
