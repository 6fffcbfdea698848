# shellcheck shell=bash
# Sourced by the scripts in this folder: a line for each step as it starts, so that a first run,
# which installs packages and builds everything for many minutes, never sits silent; and how many
# jobs a build runs.

step() { printf '==> %s\n' "$*"; }

# `cmake --build` reads CMAKE_BUILD_PARALLEL_LEVEL itself; it is set here when the caller did not
# set it, so that the build step can say how many jobs run (Ninja's own default is two more than
# the cores).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Configures (cmake's report left out; its warnings and errors shown) and builds, saying so.
#   configure_and_build SOURCE FOLDER WHAT [CMAKE ARGUMENTS...]
configure_and_build() {
  local source=$1 folder=$2 what=$3
  shift 3
  step "Configuring $what in $folder/"
  cmake -S "$source" -B "$folder" -G Ninja "$@" >/dev/null
  step "Building $what in $folder/ with $CMAKE_BUILD_PARALLEL_LEVEL jobs (set CMAKE_BUILD_PARALLEL_LEVEL for fewer)"
  cmake --build "$folder"
}
