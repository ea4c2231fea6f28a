/*
 * crash_log.h: the record format of the crash harness's log, written by recorder.c and read by
 * crash_states.cpp. A record is this header, then name_len bytes of name (the file's path below
 * the recorded folder; for a rename "from\0to"), then data_len bytes of data.
 */
#ifndef VYR_TESTS_CRASH_CRASH_LOG_H
#define VYR_TESTS_CRASH_CRASH_LOG_H

#include <stdint.h>

enum {
  CRASH_WRITE = 1,    /* data written at offset */
  CRASH_SYNC = 2,     /* the file's earlier writes are durable (empty name: every file's) */
  CRASH_TRUNCATE = 3, /* the file's size set to offset */
  CRASH_CREATE = 4,   /* the file exists (created if it did not) */
  CRASH_RENAME = 5,   /* name "from\0to" */
  CRASH_UNLINK = 6,
  CRASH_MARK = 7, /* data: a text of the program's own */
  CRASH_LINK = 8, /* name "from\0to": a second name for the file */
  CRASH_MKDIR = 9 /* the folder exists (made if it did not) */
};

struct crash_record {
  uint32_t type;
  uint32_t pid;
  uint64_t offset;
  uint64_t data_len;
  uint32_t name_len;
  uint32_t reserved;
};

#endif
