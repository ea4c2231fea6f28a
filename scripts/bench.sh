#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark in bench/ (each bench_* program the
# build makes). Settings (environment):
#   BUILD_DIR  build folder (default: build-bench)
#   BENCH      run only the benchmarks whose names contain this text
# bench_group compares with supervisord when it is installed (it installs nothing itself).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-bench}
gen=()
[ -f "$build/CMakeCache.txt" ] || gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF \
  -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${JOBS:-6}"
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"${BENCH:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
