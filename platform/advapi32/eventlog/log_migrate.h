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

// Whether the folder holds a format-1 log.
bool MigrationPending(const std::string& dir);

// Replaces the folder's segments by format 1's records; *state receives the numbering and
// generation to go on with (its log_id is 0: the caller picks one). ERROR_SUCCESS or the
// error (ERROR_EVENTLOG_FILE_CORRUPT for an LMDB environment that cannot be read).
DWORD MigrateFromLmdb(const std::string& dir, uint64_t segment_bytes,
                      std::optional<LogState>* state);

// Removes format 1's files once the migrated state is on the disk.
void RemoveMigratedFiles(const std::string& dir);

}  // namespace vyrwin32::eventlog

#endif
