#!/bin/sh
# TSK_HUB: the group's hub. Logs that it is up and keeps running until it is stopped.
now() { date '+%Y-%m-%d %H:%M:%S'; }
echo "$(now) hub: ${HARVEL_PROCESS_NAME:-?} up, pid $$, group ${HARVEL_GROUP_NAME:-?}," \
     "priority ${QM40_PROCESS_PRIORITY_ENV:-?}"
# One process from here on, so that stopping the task ends all of it at once.
exec sleep infinity
