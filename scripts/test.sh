#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo with its tests (and the automation hook that the
# end-to-end tests drive), and runs every test: GoogleTest, Vitest and the real window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDOVO_AUTOMATION=ON -DVIDOVO_TESTS=ON >/dev/null
cmake --build build-test
cd build-test
ctest --output-on-failure --timeout 300 -j "$(nproc)"
