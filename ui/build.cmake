# Builds the front end into OUT_DIR: `cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -P build.cmake`.
# The packages come from `npm ci` in scripts/install-deps.sh; the build never installs them itself.
if(NOT IS_DIRECTORY "${UI_DIR}/node_modules")
  message(FATAL_ERROR
    "The front end's npm packages are missing (${UI_DIR}/node_modules). "
    "Run `bash scripts/install-deps.sh` (or `npm ci` in ui/) first.")
endif()
# The notices of the native libraries meet the front end's own in the bundle.
set(ENV{VIDOVO_NATIVE_NOTICES} "${NATIVE_NOTICES}")
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
