#!/usr/bin/env bash
# Builds the library, its runtime component, the tests and the test child as 64-bit Windows
# programs (mingw-w64, posix threads) and runs the tests under wine64 with CTest: each test case
# in a fresh Wine prefix cloned from one template prefix made for this run (scripts/wine-case.sh),
# in parallel. The summary is CTest's.
#   BUILD_DIR   the build folder (build-wine64)
#   JOBS        parallel test cases (6)
#   WINE_ARCH   x86_64 (wine64), or i686 (wine32 on the i386 architecture: see below)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
arch=${WINE_ARCH:-x86_64}
jobs=${JOBS:-6}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
need=()
case $arch in
  x86_64)
    packages=(g++-mingw-w64-x86-64-posix wine64 googletest)
    wine=/usr/lib/wine/wine64
    toolchain=cmake/mingw-x86_64.cmake ;;
  i686)
    # 32-bit Windows programs need wine32, which comes from the i386 architecture.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $sudo dpkg --add-architecture i386
      $sudo apt-get update
    fi
    packages=(g++-mingw-w64-i686-posix wine32:i386 googletest)
    wine=/usr/lib/wine/wine
    export WINEARCH=win32  # the template prefix: 32-bit only
    toolchain=cmake/mingw-i686.cmake ;;
  *) echo "wine-test: WINE_ARCH is x86_64 or i686" >&2; exit 2 ;;
esac
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi

build=${BUILD_DIR:-build-wine-$arch}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
      -DVYR_BUILD_BENCH=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-case.sh"
cmake --build "$build" -j 6

# One template prefix for the run: booted once, cloned for every case.
export VYR_WINE="$wine" VYR_WINESERVER=/usr/lib/wine/wineserver
work=$(mktemp -d "${TMPDIR:-/tmp}/vyrwine-run.XXXXXX")
export VYR_WINE_TEMPLATE="$work/template"
trap 'WINEPREFIX="$VYR_WINE_TEMPLATE" "$VYR_WINESERVER" -k 2>/dev/null || true; rm -rf "$work"' EXIT
echo "== Wine template prefix ($("$wine" --version))"
WINEPREFIX="$VYR_WINE_TEMPLATE" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d" \
  "$wine" wineboot --init
# No automatic debugger for unhandled exceptions (with the winedbg.exe override of wine-case.sh).
WINEPREFIX="$VYR_WINE_TEMPLATE" WINEDEBUG=-all \
  "$wine" reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" \
  /v Auto /t REG_SZ /d 0 /f >/dev/null
WINEPREFIX="$VYR_WINE_TEMPLATE" "$VYR_WINESERVER" -w

echo "== tests under Wine ($arch, $jobs jobs)"
cd "$build"
status=0
ctest -j "$jobs" --output-on-failure --no-tests=error -LE oracle "$@" || status=$?
# The platform's own registry cases against Win32: reported, not counted (platform/README.md).
if ((${VYR_WINE_ORACLE:-1})); then
  echo "== the platform's registry cases under Wine (a report for the platform, not counted)"
  ctest -j "$jobs" -L oracle | sed -n '/tests passed/,$p' || true
fi
exit "$status"
