/*
 * win32_eventlog.h: the event log: event sources, reporting and reading.
 */
#ifndef VYRWIN32_WIN32_EVENTLOG_H
#define VYRWIN32_WIN32_EVENTLOG_H

#include "win32_types.h"

#endif
