#!/bin/sh
# TSK_POLL: the poller. Logs its parameters and keeps running until it is stopped.
now() { date '+%Y-%m-%d %H:%M:%S'; }
echo "$(now) poller: ${HARVEL_PROCESS_NAME:-?} up, pid $$, parameters: $*"
exec sleep infinity
