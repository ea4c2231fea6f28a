#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with (needs root or sudo).
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config git liblmdb-dev lmdb-utils nettle-dev zlib1g-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
          g++-mingw-w64-i686 liblnk-utils binutils python3 clang-format)
# Packaging: the Debian packages' tools, lintian, and man to check the man pages.
packages+=(dpkg-dev man-db lintian)
# The supervisor's readiness notification under systemd (sd_notify).
packages+=(libsystemd-dev)
# systemd-analyze verify and security of the unit (tests/install/check_debian.sh).
packages+=(systemd)
# promtool, the test's reader of `vyrctl metrics` (the Prometheus text format).
packages+=(prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
