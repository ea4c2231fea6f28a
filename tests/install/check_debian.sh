#!/usr/bin/env bash
# Checks the Debian packages as Debian would and the systemd unit as systemd would:
#   check_debian.sh OUT ROOT WORK
# OUT holds the .deb and .ddeb files, ROOT the packages unpacked (dpkg -x), WORK a scratch
# folder. Fails on any lintian error or warning that the packages do not override with a
# reason, on a tools package that does not depend on libsystemd0, on a `systemd-analyze
# verify` complaint about the unit (as shipped and with the keep-tasks drop-in), on an exposure
# of 5 or more in `systemd-analyze security`, and when the unit's ExecStop does not stop a real
# machine folder's groups in reverse startup order.
set -euo pipefail
out=$1 root=$2 work=$3
rm -rf "$work" && mkdir -p "$work"

echo "== lintian"
# Its status says whether anything is left that is not overridden; the second run lists the
# overrides too, for the counts.
status=0
lintian --fail-on error,warning "$out"/*.deb "$out"/*.ddeb >"$work/lintian-status.txt" 2>&1 ||
  status=$?
lintian --show-overrides "$out"/*.deb "$out"/*.ddeb 2>&1 |
  grep -v 'running with root privileges' >"$work/lintian.txt" || true
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors," \
  "$(grep -c '^W:' "$work/lintian.txt" || true) warnings," \
  "$(grep -c '^O:' "$work/lintian.txt" || true) overridden"
if [ "$status" != 0 ]; then
  echo "lintian failed ($status):"
  cat "$work/lintian-status.txt"
  exit 1
fi

echo "== Depends"
# libsystemd is loaded with dlopen by `vyrctl supervise`, where dpkg-shlibdeps cannot see it.
depends=$(dpkg-deb -f "$out"/vyrwin32util-tools_*.deb Depends)
echo "vyrwin32util-tools: $depends"
case ", $depends," in *", libsystemd0,"* | *", libsystemd0 ("*) ;; *)
  echo "vyrwin32util-tools does not depend on libsystemd0"
  exit 1
  ;;
esac

echo "== systemd-analyze verify"
system=$root/usr/lib/systemd/system
grep -q '^ExecStart=/usr/bin/vyrctl supervise' "$system/vyrctl-supervise.service"
# The units as installed, their programs taken from the scratch root (not installed here).
units=$work/units
mkdir -p "$units/vyrctl-supervise.service.d"
for unit in vyrctl-supervise.service vyrctl-rotate-logs.service vyrctl-rotate-logs.timer; do
  sed "s|=/usr/bin/|=$root/usr/bin/|" "$system/$unit" >"$units/$unit"
done
export MANPATH=$root/usr/share/man
(cd "$units" && systemd-analyze verify vyrctl-supervise.service vyrctl-rotate-logs.service \
  vyrctl-rotate-logs.timer)
cp "$root/usr/share/vyrwin32util/systemd/keep-tasks.conf" "$units/vyrctl-supervise.service.d/"
SYSTEMD_UNIT_PATH=$units: systemd-analyze verify vyrctl-supervise.service

echo "== systemd-analyze security"
rm -r "$units/vyrctl-supervise.service.d"
for unit in vyrctl-supervise.service vyrctl-rotate-logs.service; do
  SYSTEMD_UNIT_PATH=$units: systemd-analyze security --offline=yes --threshold=49 "$unit" | tail -1
done

echo "== ExecStop against a machine folder"
stop=$(sed -n "s|^ExecStop=/usr/bin/|$root/usr/bin/|p" "$system/vyrctl-supervise.service")
[ -n "$stop" ]
export LD_LIBRARY_PATH=
export VYRWIN32_ROOT=$work/nothing
$stop >"$work/stop-empty.txt"
[ ! -e "$work/nothing" ] || { echo "ExecStop made a machine folder"; exit 1; }
export VYRWIN32_ROOT=$work/machine HARVEL_GROUP_FOLDER_NAME=$work
vyrctl=$root/usr/bin/vyrctl
for g in FIRST SECOND; do
  "$vyrctl" group add $g >/dev/null
  "$vyrctl" task add $g T --exe /bin/sleep --params 600 --external --auto-restart >/dev/null
  "$vyrctl" start $g >/dev/null
done
# As under the unit: the supervisor runs while ExecStop stops the groups, and restarts nothing.
"$vyrctl" supervise --autostart >"$work/supervise.txt" 2>&1 &
supervisor=$!
marker='HKLM\Software\OrvekSoft\Quillmar.40\17.0\SupervisorBoot'
for _ in $(seq 100); do
  "$root/usr/bin/vyrreg" query "$marker" >/dev/null 2>&1 && break
  sleep 0.1
done
"$root/usr/bin/vyrreg" query "$marker" >/dev/null
$stop | tee "$work/stop.txt"
sleep 0.5
kill $supervisor
wait $supervisor || true
# The next start of the service starts the AUTO_START groups again.
if "$root/usr/bin/vyrreg" query "$marker" >/dev/null 2>&1; then
  echo "ExecStop left the mark of this boot's AUTO_START"
  exit 1
fi
if grep -q restart "$work/supervise.txt"; then
  echo "the supervisor restarted a task that ExecStop stopped:"
  cat "$work/supervise.txt"
  exit 1
fi
grep -o 'group [A-Z]*: 1 stopped' "$work/stop.txt" | tr '\n' ' ' | grep -q 'SECOND.*FIRST' || { echo "not in reverse startup order"; exit 1; }
for g in FIRST SECOND; do
  if "$vyrctl" status $g >/dev/null; then
    echo "group $g still runs after ExecStop"
    exit 1
  fi
done
echo "ExecStop stopped SECOND, then FIRST"
