#!/usr/bin/env bash
# Builds the runtime component and the library as 32-bit Windows DLLs with mingw-w64, against
# the real Windows headers: proof that the library uses nothing but the Win32 API.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build-mingw}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
      -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
