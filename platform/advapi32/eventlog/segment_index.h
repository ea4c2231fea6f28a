// segment_index.h: the records of one segment file, found by walking its frames.
//
// A walk takes every whole, undamaged frame whose record is well formed and whose number rises
// past the one before it. Damage (a flipped byte, a torn or truncated frame, a forged or
// malformed record) costs the damaged records only: the walk looks for the next valid frame at
// every 4-byte step after it (frames start DWORD aligned) and goes on from there, so what was
// written after the damage, and what is appended later, stays readable.
#ifndef VYRWIN32_ADVAPI32_EVENTLOG_SEGMENT_INDEX_H
#define VYRWIN32_ADVAPI32_EVENTLOG_SEGMENT_INDEX_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyrwin32::eventlog {

// One valid frame: where it lies, its record's number and length.
struct IndexedFrame {
  uint64_t offset;
  uint32_t number;
  uint32_t length;
};

// What walks skipped: stretches of damaged bytes between valid frames, their bytes, and frames
// whose CRC holds but whose record is not well formed.
struct LogDamage {
  uint64_t places = 0;
  uint64_t bytes = 0;
  uint64_t malformed = 0;
  bool operator==(const LogDamage&) const = default;
};

struct SegmentIndex {
  std::vector<IndexedFrame> frames;
  uint64_t end = 0;  // walked up to here

  // Walks data[end, limit) of a segment named `first`, adding what it skips to *damage; `end`
  // reaches limit (bytes past the last valid frame count as damage).
  void Extend(const BYTE* data, uint64_t limit, uint32_t first, LogDamage* damage);
  // The first frame whose number is at least n; frames.size() when there is none.
  size_t LowerBound(uint32_t n) const;
  // The end of the last valid frame (0 without one): where a torn tail begins.
  uint64_t ValidEnd() const;
};

}  // namespace vyrwin32::eventlog

#endif
