import type { Plugin } from "vite";

/** Lists the npm packages the bundle takes code, styles or fonts from (see notices.mjs). */
export function notices(options?: { packagesList?: string }): Plugin;
