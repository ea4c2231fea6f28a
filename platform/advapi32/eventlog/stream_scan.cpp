// stream_scan.cpp: reading a stream's segments (with pread, as far as the view lets) and
// walking its records in either direction.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "advapi32/eventlog/stream.h"

namespace vyrwin32::eventlog {

// Drops the cached numbers below the view's oldest segment and lists the folder again only when
// the ends still differ from the view's. With 10, 50, 90 cached and a view from 50 to 90, only 10
// is erased and the folder is not read.
const std::vector<uint32_t>& Stream::Segments(const LogState& s) {
  std::vector<uint32_t>& l = segment_list_;
  l.erase(l.begin(), std::lower_bound(l.begin(), l.end(), s.oldest_seg));
  if (l.empty() || l.front() != s.oldest_seg || l.back() != s.newest_seg) {
    l.clear();
    for (uint32_t first : ListSegments(dir_))
      if (first >= s.oldest_seg && first <= s.newest_seg) l.push_back(first);
  }
  return l;
}

// Bytes and index are kept between calls, so a later view of a growing segment costs only a read
// of what was added since.
const SegmentData* Stream::Segment(const LogState& s, uint32_t seg) {
  UniqueFd own;
  int fd = -1;
  if (writable_ && newest_fd_.valid() && newest_seg_ == seg) {
    fd = newest_fd_.get();
  } else {
    own = UniqueFd(open(SegmentPath(seg).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    fd = own.get();
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // In the newest segment, bytes past the view's end may belong to a frame still being written;
  // the minimum covers a file shorter than the state says.
  const uint64_t limit = seg == s.newest_seg ? std::min(s.end, size) : size;
  std::unique_ptr<SegmentData>& d = segments_[seg];
  if (d == nullptr || d->bytes.size() > size) d = std::make_unique<SegmentData>();  // cut short
  while (d->bytes.size() < limit) {
    const size_t have = d->bytes.size();
    d->bytes.resize(limit);
    ssize_t n = pread(fd, d->bytes.data() + have, limit - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) n = 0;
    if (n <= 0) {
      d->bytes.resize(have);
      break;
    }
    d->bytes.resize(have + static_cast<size_t>(n));
  }
  if (d->index.end < d->bytes.size())
    d->index.Extend(d->bytes.data(), d->bytes.size(), seg, &damage_);
  // Kept: this one and the one read before it.
  std::erase(recent_, seg);
  recent_.push_back(seg);
  // `seg` was just put last, so its entry is never the one evicted, and erasing others from a
  // std::map leaves `d` valid.
  while (recent_.size() > 2) {
    segments_.erase(recent_.front());
    recent_.erase(recent_.begin());
  }
  return d.get();
}

StreamCursor::StreamCursor(Stream& stream, const LogState& view, uint32_t lo, uint32_t hi,
                           uint32_t start, bool forwards)
    : stream_(stream), view_(view), lo_(lo), hi_(hi), forwards_(forwards) {
  if (view.count == 0 || lo > hi) return;
  segs_ = stream.Segments(view);
  // The segment holding `start` (or, in a gap, the one before it).
  const auto after = std::upper_bound(segs_.begin(), segs_.end(), start) - segs_.begin();
  if (after == 0 && !forwards) return;
  // With segments 10, 50, 90 and `start` 60, `after` is 2 and the walk begins in segment 50.
  i_ = after == 0 ? 0 : after - 1;
  k_ = -1;  // Settle finds the frame in the segment
  const uint32_t from = forwards ? std::max(start, lo) : std::min(start, hi);
  for (; i_ >= 0 && i_ < static_cast<std::ptrdiff_t>(segs_.size()); i_ += forwards ? 1 : -1) {
    data_ = stream_.Segment(view_, segs_[static_cast<size_t>(i_)]);
    if (data_ == nullptr) continue;  // a segment gone (damage, or dropped meanwhile)
    const SegmentIndex& idx = data_->index;
    // Backwards, the frame before the first one numbered above `from` is wanted: with frames 5, 7,
    // 9 and `from` 8, LowerBound(9) gives 2 and `k_` becomes 1, frame 7. A result of -1 sends
    // Settle to the segment before.
    k_ = static_cast<std::ptrdiff_t>(forwards ? idx.LowerBound(from) : idx.LowerBound(from + 1));
    if (!forwards) --k_;
    break;
  }
  Settle();
}

void StreamCursor::Settle() {
  const std::ptrdiff_t step = forwards_ ? 1 : -1;
  while (i_ >= 0 && i_ < static_cast<std::ptrdiff_t>(segs_.size())) {
    if (data_ != nullptr && k_ >= 0 &&
        k_ < static_cast<std::ptrdiff_t>(data_->index.frames.size())) {
      const uint32_t n = Frame().number;
      if (n >= lo_ && n <= hi_) return;
      // Numbers rise across segments, so a frame beyond the far bound ends the walk, while one
      // short of the near bound is stepped over.
      if (forwards_ ? n > hi_ : n < lo_) break;
      k_ += step;
      continue;
    }
    // Reached when the segment's frames are used up or it could not be read; either way the walk
    // goes on in the neighbouring one.
    i_ += step;
    data_ = nullptr;
    if (i_ < 0 || i_ >= static_cast<std::ptrdiff_t>(segs_.size())) break;
    data_ = stream_.Segment(view_, segs_[static_cast<size_t>(i_)]);
    if (data_ != nullptr)
      k_ = forwards_ ? 0 : static_cast<std::ptrdiff_t>(data_->index.frames.size()) - 1;
  }
  data_ = nullptr;
}

void StreamCursor::Next() {
  if (data_ == nullptr) return;
  k_ += forwards_ ? 1 : -1;
  Settle();
}

}  // namespace vyrwin32::eventlog
