// The front end's lint: JavaScript's and TypeScript's recommended rules, React's rules of hooks,
// and the one-way order of the folders under src/.
import path from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import importPlugin from "eslint-plugin-import";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import { defineConfig } from "eslint/config";

// The folders of src/ from the top down. A module imports only from its own folder and the folders
// after its own; main.tsx, which starts the page, stands above them all.
//   app       the root that puts the page together: providers, frame and routes, and what joins the
//             screens: the Computer page and its tabs, the dialog host, the desktop's bridge
//   screens   what the window shows: a folder per screen with its view, its hooks and their tests,
//             and kit/, what screens share (toasts and dialog slot, controls, modal, page, focus,
//             theme, routes). A screen imports no other screen; what two need goes to kit/ or below.
//   stream    streams to other computers, their launch, controls and pairing, on the model's facade
//   model     the computers, their daemons and this computer's settings, behind one facade; its
//             hooks, which run them for the screens, in model/hooks/
//   copy      what the window says: per error kind, per operating system, per stream outcome
//   platform  the native window's services and the browser's: events, clipboard, storage, os key
//   ipc       the native commands and the bridge they travel over
//   base      plain helpers on values and bytes
// src/test/ holds the tests' fakes: tests may use them from any folder, the page never does.
//
// Where a hook goes. A hook that holds a domain state machine (a request and its answer, a flow
// with another computer, a setting read and written) lives beside its model, in model/hooks/
// or stream/, and takes the page's effects (the toast, the copied mark, where the keyboard goes) as
// arguments. A hook of view behaviour (menus, focus, drag, a dialog's open state, a list's paging)
// lives with its screen, or in screens/kit/ when screens share it. So a hook's folder says what it
// holds, not how it reaches the toast. Its module's name says it too: `-state.ts` holds the hooks
// of a domain state machine (model/, stream/), `-hooks.ts` a screen's hooks of view behaviour.
const LAYERS = ["app", "screens", "stream", "model", "copy", "platform", "ipc", "base"];

const layerZones = LAYERS.slice(1).map((layer, i) => ({
  target: `./src/${layer}`,
  from: LAYERS.slice(0, i + 1).map((above) => `./src/${above}`),
  message: `${layer}/ imports nothing from the folders above it (${LAYERS.slice(0, i + 1).join(", ")}).`,
}));

// A folder of src/ that is none of the layers (nor test/) would be in no zone: free to import from
// any layer, and a way round the order for every layer that imports from it. So every module sits
// in a layer's folder or in test/ (styles/ holds only style sheets), as tests/layout/
// check_layers.py holds the native folders; main.tsx is the one module beside them.
const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), "src");
const layerFolders = {
  rules: {
    "known-folder": {
      meta: { type: "problem", schema: [] },
      create(context) {
        const [folder, ...rest] = path.relative(SRC, context.filename).split(path.sep);
        const loose = folder === "screens" && rest.length === 1;
        const known =
          rest.length === 0 ? folder === "main.tsx" : !loose && (folder === "test" || LAYERS.includes(folder));
        if (known) return {};
        const layers = LAYERS.join(", ");
        const message = loose
          ? `src/screens/${rest[0]}: a module of screens/ sits in its screen's folder or in kit/.`
          : rest.length === 0
            ? `src/${folder}: only main.tsx stands outside the layers (${layers}) and test/.`
            : `src/${folder}/ is not one of the layers (${layers}) nor test/.`;
        return {
          Program(node) {
            context.report({ node, message });
          },
        };
      },
    },
    // A screen imports no other screen, and the kit no screen: what two screens share goes to kit/
    // (or to the model), so that a screen can change, move or go without touching another.
    "screen-apart": {
      meta: { type: "problem", schema: [] },
      create(context) {
        const screenOf = (file) => {
          const [folder, screen, ...rest] = path.relative(SRC, file).split(path.sep);
          return folder === "screens" && rest.length > 0 ? screen : null;
        };
        const own = screenOf(context.filename);
        if (own === null) return {};
        const check = (node) => {
          const source = node.source;
          if (source?.type !== "Literal" || typeof source.value !== "string" || !source.value.startsWith(".")) return;
          const other = screenOf(path.resolve(path.dirname(context.filename), source.value));
          if (other === null || other === own || other === "kit") return;
          const message =
            own === "kit"
              ? `screens/kit/ imports no screen (here screens/${other}/): what the kit holds serves them all.`
              : `screens/${own}/ imports no other screen (here screens/${other}/): move what both need to screens/kit/ or the model.`;
          context.report({ node: source, message });
        };
        return {
          ImportDeclaration: check,
          ExportNamedDeclaration: check,
          ExportAllDeclaration: check,
          ImportExpression: check,
        };
      },
    },
    // The page is TypeScript: a JavaScript module under src/ would pass the type check unseen and
    // none of the rules below would read it, so none may be there.
    "typescript-only": {
      meta: { type: "problem", schema: [] },
      create(context) {
        return {
          Program(node) {
            context.report({ node, message: "src/ holds TypeScript only: write this module as .ts or .tsx." });
          },
        };
      },
    },
  },
};

const testZone = {
  target: LAYERS.map((layer) => `./src/${layer}`),
  from: "./src/test",
  message: "The tests' fakes never reach the page.",
};

export default defineConfig(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    plugins: { import: importPlugin, "react-hooks": reactHooks, layers: layerFolders },
    // A disable comment that no longer silences anything is itself an error.
    linterOptions: { reportUnusedDisableDirectives: "error" },
    // The import rules follow the page's own modules; the packages' code is not theirs to read.
    settings: {
      "import/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import/ignore": ["node_modules"],
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js", ".mjs"] } },
    },
    rules: {
      // Leaving one field out of a copy is how a record drops it.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
      // The rules of hooks. The plugin's preset also carries the React Compiler's rules, which
      // judge code written for that compiler; the page is not compiled by it.
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "import/no-restricted-paths": ["error", { zones: layerZones }],
      "layers/known-folder": "error",
      "layers/screen-apart": "error",
      "import/no-cycle": ["error", { ignoreExternal: true }],
      // The web view shows a title as a desktop tooltip that stays after a click and takes the next
      // one; a control's hint is the page's own Tip (screens/kit/controls.tsx).
      "no-restricted-syntax": [
        "error",
        {
          selector: "JSXOpeningElement[name.name=/^([a-z]|Link$|NavLink$)/] > JSXAttribute[name.name='title']",
          message: "Give the control a hint with <Tip text=…> instead of a title attribute.",
        },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: { "import/no-restricted-paths": ["error", { zones: [...layerZones, testZone] }] },
  },
  {
    files: ["src/**/*.{js,jsx,mjs,cjs}"],
    languageOptions: { parserOptions: { ecmaFeatures: { jsx: true } } },
    plugins: { layers: layerFolders },
    rules: { "layers/typescript-only": "error" },
  },
);
