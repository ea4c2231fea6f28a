#!/bin/sh
# TSK_REPORT: a report run on demand (`vyrctl start DEMO TSK_REPORT`); disabled for the group's
# start.
now() { date '+%Y-%m-%d %H:%M:%S'; }
echo "$(now) report: $(ls spool 2>/dev/null | wc -l) file(s) in the spool folder"
