# Builds the front end into OUT_DIR: `cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -DBUNDLED_PACKAGES=... -P build.cmake`.
# The packages come from `npm ci` in scripts/install-deps.sh; the build never installs them itself.
if(NOT IS_DIRECTORY "${UI_DIR}/node_modules")
  message(FATAL_ERROR
    "The front end's npm packages are missing (${UI_DIR}/node_modules). "
    "Run `bash scripts/install-deps.sh` (or `npm ci` in ui/) first.")
endif()
# Where the notices plugin lists the npm packages in the bundle; the notices are written from it later.
set(ENV{VIDOVO_BUNDLED_PACKAGES} "${BUNDLED_PACKAGES}")
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
