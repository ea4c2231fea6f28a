// log_format.h: the event log's files, byte for byte.
//
// The log folder (<machine>/eventlog, sticky: nobody removes or renames another's files)
// holds:
//
// - "state": the log's head (LogHead, kStateBytes), written by the machine's owner alone
//   (0640; replaced whole, through a rename): the log's id, the clear generation and the clear
//   floor (records numbered below it are cleared).
// - one stream folder per writing account, "u<uid>" (or "u<uid>-<n>" when another account
//   made that name first), owned by the account, 02750, holding that account's records: its
//   "state" (a LogState, kStateBytes, 0640) and its segments (0640), written by it alone.
// - segments "seg-XXXXXXXX" (the number of the segment's first record, eight hex digits, so
//   that names sort as numbers do and are never reused, as record numbers are not): an
//   append-only sequence of frames, each a FrameHeader followed by one record in
//   EVENTLOGRECORD layout. Numbers rise within a stream; other accounts' records take the
//   numbers in between.
//
// Format number 3. Format 2 was one stream for every account, its state and segments directly
// in the log folder (0660): its state has a stream state's layout with the format number 2,
// and the owner's first open copies it into the owner's stream. Format 1 was an LMDB
// environment (data.mdb) in the log folder, migrated into the owner's stream on first open.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_LOG_FORMAT_H
#define VYRWIN32_ADVAPI32_EVENTLOG_LOG_FORMAT_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vyrwin32::eventlog {

constexpr uint32_t kLogFormat = 3;  // the head's format: the folder's layout
// A stream's state; also the whole log's state in format 2, which had the same layout.
constexpr uint32_t kStreamFormat = 2;
constexpr char kStateFile[] = "state";
constexpr char kSegmentPrefix[] = "seg-";
constexpr char kStreamPrefix[] = "u";
// The folder's files as format 1 left them.
constexpr char kLmdbDataFile[] = "data.mdb";
constexpr char kLmdbLockFile[] = "lock.mdb";

// The log's head, in the log folder's "state". Every field is in the machine's byte order.
struct LogHead {
  uint32_t generation = 0;  // increased by every clear
  uint64_t log_id = 0;      // random, fixed when the log is made
  uint32_t floor = 0;       // records numbered below it are cleared
};

// A stream's summary, in its "state". Every field is in the machine's byte order.
struct LogState {
  uint32_t generation = 0;  // the head's generation this stream was last cleared for
  uint64_t log_id = 0;      // random, fixed when the stream is made: tells a process that the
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

// The state's bytes: magic, format (kStreamFormat), fields, CRC-32 of what precedes it.
void PackState(const LogState& s, unsigned char out[kStateBytes]);
// The state in bytes that PackState wrote; empty for anything else (short, other format, bad
// CRC).
std::optional<LogState> UnpackState(const unsigned char* in, size_t size);
// The head's bytes: magic, format (kLogFormat), fields, CRC-32; and back (empty for anything
// else).
void PackHead(const LogHead& h, unsigned char out[kStateBytes]);
std::optional<LogHead> UnpackHead(const unsigned char* in, size_t size);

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
// "u1001" for the first stream folder of uid 1001, "u1001-2" for its third; and back (the uid
// the name claims; ParseStreamName fails for any other name).
std::string StreamName(uint32_t uid, unsigned n);
bool ParseStreamName(const char* name, uint32_t* uid);

}  // namespace vyrwin32::eventlog

#endif
