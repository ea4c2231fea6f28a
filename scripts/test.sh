#!/usr/bin/env bash
# Builds everything and runs all tests. Settings (environment):
#   BUILD_DIR  build folder (default: build)
#   SANITIZE=1 build with AddressSanitizer and UndefinedBehaviorSanitizer
#   JOBS       parallel build and test jobs (default: the number of processors)
# The output is a summary: each failed or skipped test in full, then CTest's closing lines;
# VERBOSE=1 shows every test's Start/Passed line as well.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
san=OFF
[ "${SANITIZE:-0}" = 1 ] && san=ON
# Ninja for a new build folder; an existing one keeps the generator it was made with.
gen=()
[ -f "$build/CMakeCache.txt" ] || gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=$san
jobs=${JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ "${VERBOSE:-0}" = 1 ]; then
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  exit
fi
# Passed tests are counted, not listed; everything else CTest prints stays.
ctest --test-dir "$build" --output-on-failure -j "$jobs" 2>&1 | awk '
  /^ *Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed / { passed++; next }
  /tests passed, .* tests failed out of/ { print passed + 0 " tests passed (not listed)" }
  { print; fflush() }'

