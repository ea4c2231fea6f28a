// segment_index.cpp: walking a segment's frames past damage.
#include "advapi32/eventlog/segment_index.h"

#include <algorithm>

#include "advapi32/eventlog/log_format.h"
#include "advapi32/eventlog/record_layout.h"

namespace vyrwin32::eventlog {

// Resumes at the member `end`, so a later call with a larger limit walks only the new bytes.
void SegmentIndex::Extend(const BYTE* data, uint64_t limit, uint32_t first, LogDamage* damage) {
  uint64_t damaged_from = UINT64_MAX;  // where the current stretch of damage began
  auto end_damage = [&](uint64_t at) {
    if (damaged_from == UINT64_MAX) return;
    ++damage->places;
    damage->bytes += at - damaged_from;
    damaged_from = UINT64_MAX;
  };
  while (end < limit) {
    // Numbers must rise strictly: after record 7 the next frame needs at least 8. A malformed
    // frame is not indexed and so does not raise this minimum.
    const uint32_t min_number = frames.empty() ? first : frames.back().number + 1;
    size_t frame = 0;
    uint32_t number = 0;
    if (CheckFrame(data + end, limit - end, min_number, &frame, &number)) {
      const BYTE* rec = data + end + kFrameHeaderBytes;
      const uint32_t length = static_cast<uint32_t>(frame - kFrameHeaderBytes);
      if (RecordWellFormed(rec, length)) {
        end_damage(end);
        frames.push_back({end, number, length});
      } else {
        ++damage->malformed;  // framed as written, but a reader would be led past its end
      }
      end += frame;
      continue;
    }
    if (damaged_from == UINT64_MAX) damaged_from = end;
    // Moves to the next 4-byte boundary, always forward: 8 and 10 both go to 12. The cap keeps
    // `end` from passing limit.
    end = std::min<uint64_t>(limit, (end + 4) & ~uint64_t{3});
  }
  end_damage(end);
}

// Binary search relies on the rising numbers Extend keeps. For records 3, 5 and 9, n = 6 gives
// index 2 and n = 10 gives 3.
size_t SegmentIndex::LowerBound(uint32_t n) const {
  auto it = std::lower_bound(frames.begin(), frames.end(), n,
                             [](const IndexedFrame& f, uint32_t v) { return f.number < v; });
  return static_cast<size_t>(it - frames.begin());
}

// Unlike `end`, this leaves out damaged or malformed bytes after the last indexed frame.
uint64_t SegmentIndex::ValidEnd() const {
  if (frames.empty()) return 0;
  return frames.back().offset + kFrameHeaderBytes + frames.back().length;
}

}  // namespace vyrwin32::eventlog
