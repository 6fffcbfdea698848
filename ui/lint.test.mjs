// @vitest-environment node
// The lint's own rules, run as `npm run lint` runs them, on modules that need not exist: a rule that
// stopped reporting would otherwise pass unseen, since the page holds nothing it should report.
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const cwd = dirname(fileURLToPath(import.meta.url));
const eslint = new ESLint({ cwd });
// The cycle rule reads each importer from disk, and these modules exist only as text.
const unwritten = new ESLint({ cwd, overrideConfig: { rules: { "import/no-cycle": "off" } } });

async function reports(filePath, text = "export const one = 1;\n") {
  const [result] = await (/"\.\.?\//.test(text) ? unwritten : eslint).lintText(text, { filePath });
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

  it.each([
    ["src/screens/files/planted.ts", 'import { SettingsPage } from "../settings/settings";\n'],
    ["src/screens/welcome/planted.tsx", 'export { ComputersPage } from "../computers/computers";\n'],
    ["src/screens/terminal/planted.ts", 'export const later = () => import("../files/files");\n'],
    ["src/screens/kit/planted.ts", 'import { ApprovalsPage } from "../approvals/approvals";\n'],
  ])("refuses a screen's import of another screen: %s", async (file, text) => {
    expect(await reports(file, text)).toContain("layers/screen-apart");
  });

  it.each([
    [
      "src/screens/files/planted.ts",
      'import { Spinner } from "../kit/controls";\nimport { FilesView } from "./files";\n',
    ],
    ["src/app/planted.ts", 'import { FilesView } from "../screens/files/files";\n'],
  ])("takes a screen's imports of its own folder and the kit, and the app's of any screen: %s", async (file, text) => {
    expect(await reports(file, text)).not.toContain("layers/screen-apart");
  });

  it("refuses a module loose in screens/", async () => {
    expect(await reports("src/screens/loose.ts")).toEqual(["layers/known-folder"]);
  });
});
