#!/usr/bin/env bash
# Installs the dependencies, builds RI Vidovo with its tests (and the automation hook that the
# end-to-end tests drive), and runs every test: GoogleTest, Vitest, ESLint and the real window under
# Xvfb. The native tests are built once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (beside that first run) and run again (the real window and the front end's tests and lint are left
# out there); any report fails.
# Beside that run, the fuzz targets are built with clang and each runs for 20 seconds over its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh
# As many tests at once as cores, unless CTEST_PARALLEL_LEVEL says otherwise.
tests_at_once=${CTEST_PARALLEL_LEVEL:-$(nproc)}
bash scripts/install-deps.sh
# Line tables are all a failure's stack needs; full debug information only makes the many test
# programs slow to link. The sanitizer build is not optimised (its test programs neither): its
# instrumented coroutines compile in about three fifths of the time, with the same checks.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
asan_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG")
configure_and_build . build-test "RI Vidovo and its tests" "${flags[@]}" -DVIDOVO_AUTOMATION=ON -DVIDOVO_TESTS=ON \
  -DVIDOVO_SHARED_CORE=ON

# The sanitizer build runs beside the tests, which spend much of their time waiting on timers and
# other programs. It runs at the normal priority: beside other work (another build, a busy loop) a
# lowered one gets next to nothing, and the command would wait as long as that work runs. The
# tests' limits catch hangs, not a busy machine. Its output is shown when it fails.
step "Configuring the sanitizer build in build-asan/"
cmake -S . -B build-asan -G Ninja "${asan_flags[@]}" -DVIDOVO_SANITIZE=ON -DVIDOVO_AUTOMATION=OFF \
  -DVIDOVO_TESTS=ON -DVIDOVO_SHARED_CORE=ON >/dev/null
step "Building the sanitizer build in build-asan/ beside the tests, with $CMAKE_BUILD_PARALLEL_LEVEL jobs (its output: build-asan/build.log)"
cmake --build build-asan >build-asan/build.log 2>&1 &
asan_build_pid=$!
trap 'kill "$asan_build_pid" 2>/dev/null || true' EXIT
step "Running the tests of build-test/, $tests_at_once at once (set CTEST_PARALLEL_LEVEL for fewer)"
(cd build-test && ctest --output-on-failure --timeout 300 -j "$tests_at_once")
# The fuzz build is small; it shares the machine with the sanitizer build and its run.
mkdir -p build-fuzz
step "Building the fuzz targets in build-fuzz/ and running each for 20 s (output: build-fuzz/run.log)"
bash tools/fuzz 20 >build-fuzz/run.log 2>&1 &
fuzz_pid=$!

step "Waiting for the sanitizer build to finish"
if ! wait "$asan_build_pid"; then
  cat build-asan/build.log
  exit 1
fi
trap - EXIT
cd build-asan
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=${VIDOVO_DETECT_LEAKS:-1}:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# What a change of the installed packages rebuilds is a matter of the build's rules, checked in a
# plain build of its own by the first run, and that each source compiles alone, checked there too:
# not again here.
step "Running the native tests again in build-asan/, $tests_at_once at once"
ctest --output-on-failure --timeout 300 -j "$tests_at_once" -E '^(ui_vitest|ui_lint|layout_layers|layout_alone|notices_rebuild)$'
cd ..
fuzz_status=0
step "Waiting for the fuzz runs to finish"
wait "$fuzz_pid" || fuzz_status=$?
cat build-fuzz/run.log
exit "$fuzz_status"
