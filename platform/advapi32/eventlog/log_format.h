// log_format.h: the event log's files, byte for byte.
//
// The log folder (<machine>/eventlog) holds:
//
// - "state": one LogState record (kStateBytes) at offset 0. It is also the file whose
//   open-file-description lock serialises the processes of the machine (writers exclusive,
//   readers shared). It is a summary that every append rewrites in place and nothing syncs on
//   the way; after a system crash it is only a hint, rebuilt from the segments (see
//   log_store.h).
// - segments "seg-XXXXXXXX" (the number of the segment's first record, eight hex digits, so
//   that names sort as numbers do and are never reused, as record numbers are not): an
//   append-only sequence of frames, each a FrameHeader followed by one record in
//   EVENTLOGRECORD layout. Within a segment the record numbers rise by one from the number in
//   its name; between segments there may be a gap (numbers lost in a crash are not given out
//   again).
//
// Format number 2; format 1 was an LMDB environment (data.mdb) in the same folder, migrated
// on first open.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_FORMAT_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_FORMAT_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vyrwin32::eventlog {

constexpr uint32_t kLogFormat = 2;
constexpr char kStateFile[] = "state";
constexpr char kSegmentPrefix[] = "seg-";
// The folder's files as format 1 left them.
constexpr char kLmdbDataFile[] = "data.mdb";
constexpr char kLmdbLockFile[] = "lock.mdb";

// The summary kept in "state". Every field is in the machine's byte order.
struct LogState {
  uint32_t generation = 0;  // increased by every clear
  uint64_t log_id = 0;      // random, fixed when the log is made: tells a process that the
                            // folder it cached descriptors of was replaced
  uint64_t boot_hash = 0;   // hash of the boot identity the log was last recovered in
  uint32_t next = 1;        // the number the next record gets
  uint32_t count = 0;       // records held
  uint32_t oldest = 1;      // number of the oldest record (== next when empty)
  uint32_t newest = 0;      // number of the newest record (0 when empty)
  uint32_t oldest_seg = 1;  // the segment holding the oldest record ...
  uint64_t oldest_off = 0;  // ... and its offset there
  uint32_t newest_seg = 1;  // the segment appends go to ...
  uint64_t end = 0;         // ... and the end of its frames
  uint64_t bytes = 0;       // sum of the held records' lengths
};

constexpr size_t kStateBytes = 128;

// The state's bytes: magic, format, fields, CRC-32 of what precedes it.
void PackState(const LogState& s, unsigned char out[kStateBytes]);
// The state in bytes that PackState wrote; empty for anything else (short, other format, bad
// CRC).
std::optional<LogState> UnpackState(const unsigned char* in, size_t size);

// Ahead of each record: its length (the record's own Length field repeats it) and a CRC-32 of
// the length and the record's bytes.
struct FrameHeader {
  uint32_t length;
  uint32_t crc;
};
constexpr size_t kFrameHeaderBytes = sizeof(FrameHeader);

FrameHeader MakeFrameHeader(const BYTE* record, uint32_t length);
// Whether bytes [0, avail) begin with a whole, undamaged frame whose record carries a number of
// at least min_number; the frame's total size in *frame_bytes, the number in *number. Cheap to
// refuse (the record's own Length and signature are compared before the CRC is computed), so
// that a search for the next frame after damage may try every 4-byte step.
bool CheckFrame(const BYTE* bytes, size_t avail, uint32_t min_number, size_t* frame_bytes,
                uint32_t* number);

// "seg-0000002a" for 42, and back; ParseSegmentName fails for any other name.
std::string SegmentName(uint32_t first);
bool ParseSegmentName(const char* name, uint32_t* first);

}  // namespace vyrwin32::eventlog

#endif
