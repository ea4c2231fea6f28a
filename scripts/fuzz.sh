#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each for a bounded time. FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYR_FUZZ=ON -DVYR_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1
found=0
for f in "$build"/tests/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  corpus="$build/corpus/$(basename "$f")"
  mkdir -p "$corpus"
  log="$build/$(basename "$f").log"
  # The fuzzer's progress goes to a log; on a finding it is printed whole.
  if "$f" -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 "$corpus" >"$log" 2>&1; then
    echo "$(basename "$f"): $(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)"
  else
    cat "$log"
    echo "$(basename "$f"): FAILED" >&2
    exit 1
  fi
done
[ "$found" = 1 ] || echo "no fuzz targets built"
