#!/usr/bin/env bash
# Runs one Windows test program under wine64 in a fresh Wine prefix: the counterpart of the
# fresh VYRWIN32_ROOT each test case gets on Linux. CTest calls it as the tests' emulator:
#   wine-case.sh PROGRAM.exe ARGS...
# VYR_WINE_TEMPLATE names the template prefix (made once per run by scripts/wine-test.sh); the
# case's prefix (and a listing's) is a clone of it, removed afterwards together with its
# wineserver. The exit status is the program's; Wine's CRLF line ends on standard output become
# LF.
set -uo pipefail
template=${VYR_WINE_TEMPLATE:?VYR_WINE_TEMPLATE names the template prefix}
wine=${VYR_WINE:-/usr/lib/wine/wine64}
wineserver=${VYR_WINESERVER:-/usr/lib/wine/wineserver}
export WINEDEBUG=${WINEDEBUG:--all}
# No automatic debugger: a crash ends the program with its exception code, never with 0.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

# Listing the tests gets a clone too: programs listed at once in one shared prefix race for its
# wineserver, and a listing that loses comes back empty with status 1.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vyrwine.XXXXXX") || exit 125
trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null; WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null; rm -rf "$prefix"' EXIT
# Hard links to the template's files (Wine only reads them), and real copies of the files it
# changes in place: the registry and the update stamp.
cp -al "$template/." "$prefix/" || exit 125
for f in system.reg user.reg userdef.reg .update-timestamp; do
  [[ -e $template/$f ]] && { cp --remove-destination -p "$template/$f" "$prefix/$f" || exit 125; }
done
export WINEPREFIX=$prefix
"$wine" "$@" | sed -u 's/\r$//'
exit "${PIPESTATUS[0]}"
