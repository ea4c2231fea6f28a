#!/bin/sh
# TSK_PREP: runs once when the group starts and ends; the start waits for it. It runs in the
# group folder (its working directory) and writes to TSK_PREP.OUT there.
set -eu
now() { date '+%Y-%m-%d %H:%M:%S'; }
echo "$(now) prepare: group ${HARVEL_GROUP_NAME:-?} in $(pwd)"
mkdir -p spool
echo "$(now) prepare: spool folder ready"
