// log_scan.cpp: indexing the log's segments and reading their records in either direction.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "advapi32/eventlog/log_store_impl.h"
#include "advapi32/eventlog/record_layout.h"

namespace vyrwin32::eventlog {

// Finds a log's records by number and hands them to a visitor in rising or falling order, straight
// from mapped segment files. ScanLocked checks the start against the state, picks the first
// segment from the list Segments keeps, and asks IndexOf for each segment's frames; IndexOf maps
// the file through MapSegment and extends the index where it falls short. The segment list,
// indexes and mappings outlive a call and nothing here locks them, so callers must keep these
// methods from running at the same time.
const std::vector<uint32_t>& LogStore::Impl::Segments(const LogState& s) {
  std::vector<uint32_t>& l = segment_list;
  l.erase(l.begin(), std::lower_bound(l.begin(), l.end(), s.oldest_seg));
  indexes.erase(indexes.begin(), indexes.lower_bound(s.oldest_seg));
  std::erase_if(mappings, [&s](const CachedMapping& m) { return m.seg < s.oldest_seg; });
  // Only the two ends are compared, so the folder is read again just when they differ: a cached
  // {1, 40} with a newest segment of 90 is rebuilt.
  if (l.empty() || l.front() != s.oldest_seg || l.back() != s.newest_seg) {
    l.clear();
    for (uint32_t first : ListSegments(dir))
      if (first >= s.oldest_seg && first <= s.newest_seg) l.push_back(first);
  }
  return l;
}

// A mapping is reused only at exactly the same size, so a file that grew or shrank is mapped anew.
// The cache owns the result, which dies when its entry is evicted or replaced; null means the
// mapping failed.
const Mapping* LogStore::Impl::MapSegment(uint32_t seg, int fd, uint64_t size) {
  constexpr size_t kKept = 2;  // the newest segment and the one read before it
  for (size_t i = 0; i < mappings.size(); ++i)
    if (mappings[i].seg == seg) {
      if (mappings[i].map->size() == size) return mappings[i].map.get();
      mappings.erase(mappings.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  auto map = std::make_unique<Mapping>();
  if (!map->Map(fd, size)) return nullptr;
  // The entry added first goes, even if it was the one used last.
  if (mappings.size() >= kKept) mappings.erase(mappings.begin());
  mappings.push_back({seg, std::move(map)});
  return mappings.back().map.get();
}

// Null when the segment cannot be opened, measured or mapped; *mapped is set only on success.
const SegmentIndex* LogStore::Impl::IndexOf(const LogState& s, uint32_t seg,
                                            const Mapping** mapped) {
  UniqueFd other;
  int fd;
  if (seg == s.newest_seg || seg == s.oldest_seg) {
    fd = SegmentFd(seg, seg == s.newest_seg, false);
  } else {
    other = UniqueFd(open(SegmentPath(seg).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    fd = other.get();
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Bytes past s.end in the newest segment may be a half-written frame, so with s.end 500 and a
  // size of 620 only 500 are indexed.
  const uint64_t limit = seg == s.newest_seg ? std::min(s.end, size) : size;
  SegmentIndex& idx = indexes[seg];
  if (idx.end > size) {
    // Cut shorter than it was read: what lay past the new end is gone.
    idx.frames.erase(std::find_if(idx.frames.begin(), idx.frames.end(),
                                  [size](const IndexedFrame& f) {
                                    return f.offset + kFrameHeaderBytes + f.length > size;
                                  }),
                     idx.frames.end());
    // Moving the end back to the last frame kept lets the step below walk whatever was written
    // after the cut.
    idx.end = idx.ValidEnd();
  }
  const Mapping* map = MapSegment(seg, fd, size);
  if (map == nullptr) return nullptr;
  if (idx.end < limit) {
    idx.Extend(map->data(), limit, seg, &damage);
    TellDamage();
  }
  *mapped = map;
  return &idx;
}

void LogStore::Impl::TellDamage() {
  if (damage == told_damage) return;
  fprintf(stderr,
          "vyrwin32: the event log in %s is damaged: %llu damaged place(s) (%llu bytes) and "
          "%llu malformed record(s) are skipped\n",
          dir.c_str(), static_cast<unsigned long long>(damage.places),
          static_cast<unsigned long long>(damage.bytes),
          static_cast<unsigned long long>(damage.malformed));
  told_damage = damage;
}

DWORD LogStore::Impl::ScanLocked(const LogState& s, DWORD from, bool forwards, bool exact,
                                 const LogStore::Visitor& visit) {
  const DWORD not_found = exact ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF;
  if (s.count == 0) return not_found;
  if (exact && (from < s.oldest || from > s.newest)) return ERROR_INVALID_PARAMETER;
  if (!exact && (forwards ? from > s.newest : from < s.oldest)) return ERROR_HANDLE_EOF;
  // With records 10 to 50, a forward scan from 0 starts at 10 and a backward scan from 99 at 50.
  const DWORD start = forwards ? std::max<DWORD>(from, s.oldest) : std::min<DWORD>(from, s.newest);

  const std::vector<uint32_t>& segs = Segments(s);
  // The segment holding `start` (or, in a gap, the one before it).
  const size_t after = static_cast<size_t>(std::upper_bound(segs.begin(), segs.end(), start) -
                                           segs.begin());
  // Every listed segment begins past `start`, so nothing lies before it; a forward scan can still
  // begin at the first segment.
  if (after == 0 && (exact || !forwards)) return not_found;
  // Walked as signed positions so that the backward walk may step off the front.
  const std::ptrdiff_t step = forwards ? 1 : -1;
  bool first_segment = true;
  for (std::ptrdiff_t i = after == 0 ? 0 : static_cast<std::ptrdiff_t>(after) - 1;
       i >= 0 && i < static_cast<std::ptrdiff_t>(segs.size()); i += step) {
    const uint32_t seg = segs[static_cast<size_t>(i)];
    const Mapping* map = nullptr;
    const SegmentIndex* idx = IndexOf(s, seg, &map);
    // Only the first segment is entered at `start`; later ones lie wholly beyond it and are
    // entered at their near end.
    const bool was_first = first_segment;
    first_segment = false;
    if (idx == nullptr) {
      if (exact) return ERROR_INVALID_PARAMETER;
      continue;  // a segment gone (damage): the others still read
    }
    const std::vector<IndexedFrame>& frames = idx->frames;
    // Forwards: from the first record at or past the start; backwards: from the last at or
    // before it.
    const DWORD from_here = was_first ? start : forwards ? s.oldest : s.newest;
    // With frames 5, 7 and 9 and a start of 8, forwards gives 9; backwards finds 9 too, then steps
    // back to 7.
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>(
        forwards ? idx->LowerBound(from_here) : idx->LowerBound(from_here + 1));
    if (!forwards) --k;
    if (exact && (k < 0 || k >= static_cast<std::ptrdiff_t>(frames.size()) ||
                  frames[static_cast<size_t>(k)].number != start))
      return ERROR_INVALID_PARAMETER;
    for (; k >= 0 && k < static_cast<std::ptrdiff_t>(frames.size()); k += step) {
      const IndexedFrame& f = frames[static_cast<size_t>(k)];
      // Dropped records stay in the file until their segment is deleted, so the state's range
      // decides what is still held.
      if (f.number < s.oldest || f.number > s.newest) break;
      const BYTE* rec = map->data() + f.offset + kFrameHeaderBytes;
      if (!RecordWellFormed(rec, f.length)) continue;  // changed since it was walked
      if (!visit(rec, f.length)) return ERROR_SUCCESS;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace vyrwin32::eventlog
