// @vitest-environment node
// The lint's own rules, run as `npm run lint` runs them, on modules that need not exist: a rule that
// stopped reporting would otherwise pass unseen, since the page holds nothing it should report.
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const eslint = new ESLint({ cwd: dirname(fileURLToPath(import.meta.url)) });

async function reports(filePath, text = "export const one = 1;\n") {
  const [result] = await eslint.lintText(text, { filePath });
  return result.messages.map((m) => m.ruleId ?? m.message);
}

describe("the lint of src/", () => {
  it.each([
    ["src/base/plain.js"],
    ["src/model/old.mjs"],
    ["src/app/old.cjs", "module.exports = 1;\n"],
    ["src/screens/view.jsx", "export const View = () => <div />;\n"],
  ])("refuses a JavaScript module: %s", async (file, text) => {
    expect(await reports(file, text)).toEqual(["layers/typescript-only"]);
  });

  it("takes a TypeScript module", async () => {
    expect(await reports("src/base/plain.ts")).toEqual([]);
  });
});
