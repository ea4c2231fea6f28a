#!/usr/bin/env bash
# The demo: installs what the build needs, builds, sets up a fresh machine folder, imports the
# demo configuration (examples/), starts the demo group, shows its status, subsystems,
# record-load files and the event log, stops the group and shuts its subsystems down.
#
# Usage: bash scripts/demo.sh [--no-setup] [--machine DIR]
#   --no-setup     skip installing packages and building; use the tools already built
#   --machine DIR  the demo's machine folder (default: demo-machine at the repository's root,
#                  wherever the demo is started from); made afresh on every run,
#                  so it must be a folder an earlier demo made, or not exist yet
# Settings (environment): BUILD_DIR, the build folder (default: build).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
setup=1
machine=$repo/demo-machine
while (($#)); do
  case $1 in
    --no-setup) setup=0 ;;
    --machine)
      (($# >= 2)) || { echo "demo.sh: --machine needs a folder" >&2; exit 2; }
      machine=$2
      shift
      ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
build=${BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
case $machine in /*) ;; *) machine=$PWD/$machine ;; esac

step() { printf '\n==> %s\n' "$*"; }

if ((setup)); then
  step "Installing the packages the build needs"
  bash "$repo/scripts/deps.sh"
  step "Building"
  gen=()
  [ -f "$build/CMakeCache.txt" ] || gen=(-G Ninja)
  cmake -S "$repo" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build"
fi
vyrreg=$build/tools/vyrreg/vyrreg
vyrctl=$build/tools/vyrctl/vyrctl
for tool in "$vyrreg" "$vyrctl"; do
  [ -x "$tool" ] || { echo "demo.sh: $tool is not built (run without --no-setup)" >&2; exit 1; }
done

# A fresh machine: only a folder that an earlier demo made is removed, after its group is stopped.
marker=.vyrwin32-demo-machine
if [ -e "$machine" ]; then
  if [ ! -e "$machine/$marker" ]; then
    echo "demo.sh: $machine exists and is not a demo machine folder; give another --machine" >&2
    exit 1
  fi
  VYRWIN32_ROOT=$machine/root "$vyrctl" stop DEMO >/dev/null 2>&1 || true
  rm -rf -- "$machine"
fi
mkdir -p -- "$machine/root" "$machine/DEMO"
chmod 700 "$machine"
: >"$machine/$marker"

export VYRWIN32_ROOT=$machine/root
export QUILLMAR40_VERSION=17.0
export HARVEL_GROUP_NAME=DEMO
export HARVEL_GROUP_FOLDER_NAME=$machine/DEMO
export HARVELETC=$repo/examples/etc

step "Machine folder $machine"
cat <<EOF
  VYRWIN32_ROOT=$VYRWIN32_ROOT
  QUILLMAR40_VERSION=$QUILLMAR40_VERSION
  HARVEL_GROUP_NAME=$HARVEL_GROUP_NAME
  HARVEL_GROUP_FOLDER_NAME=$HARVEL_GROUP_FOLDER_NAME
  HARVELETC=$HARVELETC
EOF

step "Importing the demo configuration ($machine/demo.reg)"
# The template's paths become this checkout's, written as .reg strings (\ and " escaped).
python3 - "$repo/examples/demo.reg.in" "$machine/demo.reg" "$repo/examples" \
  "$repo/diagnostics/messages/VyrWin32Util.msg" <<'PY'
import sys
template, out, examples, messages = sys.argv[1:5]
def reg_string(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')
with open(template, encoding="utf-8") as f:
    text = f.read()
text = text.replace("@EXAMPLES@", reg_string(examples)).replace("@MESSAGES@", reg_string(messages))
with open(out, "w", encoding="utf-8") as f:
    f.write(text)
PY
"$vyrreg" import "$machine/demo.reg"
"$vyrctl" task list DEMO

stop_group() { "$vyrctl" stop DEMO >/dev/null 2>&1 || true; }
trap stop_group EXIT

step "vyrctl start DEMO"
"$vyrctl" start DEMO

step "vyrctl status DEMO"
"$vyrctl" status DEMO

step "vyrctl subsystems"
"$vyrctl" subsystems

step "vyrctl rld list; vyrctl rld check demo_main"
"$vyrctl" rld list
"$vyrctl" rld check demo_main

step "vyrctl events"
"$vyrctl" events

step "vyrctl stop DEMO"
"$vyrctl" stop DEMO
trap - EXIT

step "vyrctl shutdown"
"$vyrctl" shutdown

step "The tasks' output in the group folder $HARVEL_GROUP_FOLDER_NAME"
for f in "$HARVEL_GROUP_FOLDER_NAME"/*.OUT "$HARVEL_GROUP_FOLDER_NAME"/shutdown.log; do
  [ -s "$f" ] || continue
  echo "--- ${f##*/}"
  cat -- "$f"
done

step "Done. To look around in this machine:"
cat <<EOF
  export VYRWIN32_ROOT=$VYRWIN32_ROOT HARVEL_GROUP_FOLDER_NAME=$HARVEL_GROUP_FOLDER_NAME HARVELETC=$HARVELETC
  $vyrctl start DEMO
  $vyrctl status DEMO
  $vyrctl stop DEMO
EOF
