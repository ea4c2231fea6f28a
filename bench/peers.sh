#!/usr/bin/env bash
# Installs the peers bench_peers measures vyrctl against (Debian packages: runit, s6,
# supervisor) when missing, then builds the release configuration (scripts/bench.sh) and runs
# bench_peers with the default rounds; for others run build-bench/bench/bench_peers yourself
# (--runs R, --sizes 10,100,1000, --deaths D). The installation needs root (sudo otherwise).
# No peer's own service is enabled: bench_peers starts and ends every supervision tree itself,
# in a temporary folder. Not part of CI: it is a benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
missing=()
for p in runit s6 supervisor; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi
BENCH=bench_peers exec bash scripts/bench.sh
