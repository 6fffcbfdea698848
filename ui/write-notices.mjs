// Writes the open-source notices into the built front end, once both halves are known: the npm
// packages the bundle took (listed by the notices plugin) and the native libraries.
//   node write-notices.mjs PACKAGES_LIST NATIVE_LIST APP_CONFIG OUT_DIR
import { writeNotices } from "./notices.mjs";

const [packagesList, nativeList, appConfig, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node write-notices.mjs PACKAGES_LIST NATIVE_LIST APP_CONFIG OUT_DIR");
  process.exit(64);
}
try {
  writeNotices({ packagesList, nativeList, appConfig, outDir });
} catch (e) {
  console.error(`open-source notices: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
}
