#!/bin/sh
# Shutdown command of the Poll40 subsystem: notes the shutdown in the group folder's shutdown.log.
[ -n "${HARVEL_GROUP_FOLDER_NAME:-}" ] || exit 0
echo "$(date '+%Y-%m-%d %H:%M:%S') Poll40: shut down" >> "$HARVEL_GROUP_FOLDER_NAME/shutdown.log"
