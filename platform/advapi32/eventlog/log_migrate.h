// log_migrate.h: turning a format-1 event log (an LMDB environment) into segments.
//
// Format 1 kept each record under its number in the "records" database and the next number
// and the clear generation in "meta". Migration writes the records, oldest first, into
// segments of up to segment_bytes and syncs them; the caller then writes and syncs the new
// state and only after that removes the LMDB files, so a crash at any point either leaves
// format 1 in place (the migration runs again) or the migrated log.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_MIGRATE_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_MIGRATE_H

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "advapi32/eventlog/log_format.h"

namespace vyrwin32::eventlog {

// Format 2 kept one stream for every account in the log folder itself; it becomes the owner's
// stream (copies, so that the owner's stream holds only the owner's files), committed by the
// head the caller writes after the copies, and only then are the old files removed.
//
// Whether the folder holds a format-1 log.
bool MigrationPending(const std::string& dir);

// Replaces the segments in folder `to` (a stream folder) by the records of the format-1 log
// in folder `from`; *state receives the numbering and generation to go on with (its log_id is
// 0: the caller picks one). ERROR_SUCCESS or the error (ERROR_EVENTLOG_FILE_CORRUPT for an
// LMDB environment that cannot be read).
DWORD MigrateFromLmdb(const std::string& from, const std::string& to, uint64_t segment_bytes,
                      std::optional<LogState>* state);

// Copies the segments and the state of a format-2 log (in the log folder `from`) into the
// stream folder `to`, each copy synced, the folder too. ERROR_SUCCESS or the error.
DWORD CopyFormat2(const std::string& from, const std::string& to);

// Removes a format-2 log's segments from the log folder once the new head is on the disk.
void RemoveFormat2Segments(const std::string& dir);

// Removes format 1's files once the migrated state is on the disk.
void RemoveMigratedFiles(const std::string& dir);

}  // namespace vyrwin32::eventlog

#endif
