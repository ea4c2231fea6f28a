// log_streams.cpp: the log's head, its streams, the numbers records get and the merged read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "advapi32/eventlog/log_migrate.h"
#include "advapi32/eventlog/log_store_impl.h"
#include "advapi32/eventlog/record_layout.h"

namespace vyrwin32::eventlog {
namespace {

constexpr char kHeadTemp[] = "state.new";
constexpr mode_t kHeadMode = 0640;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

LogLock::LogLock(int dir_fd) : fd_(dir_fd) {
  int rc;
  do rc = flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

LogLock::~LogLock() {
  if (held_) flock(fd_, LOCK_UN);
}

DWORD LogStore::Impl::Refresh() {
  // 1. The head, read again when its file changed (the owner replaces it whole).
  struct stat hs {};
  if (fstatat(dir_fd.get(), kStateFile, &hs, AT_SYMLINK_NOFOLLOW) != 0) hs = {};
  if (!SameFile(hs, head_stat) || hs.st_ino == 0) {
    head = LogHead();
    head_made = legacy = false;
    UniqueFd fd(openat(dir_fd.get(), kStateFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    unsigned char buf[kStateBytes];
    ssize_t n = fd.valid() ? pread(fd.get(), buf, sizeof buf, 0) : -1;
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    if (std::optional<LogHead> h = UnpackHead(buf, got); h && hs.st_uid == owner_uid) {
      head = *h;
      head_made = true;
    } else if (std::optional<LogState> old = UnpackState(buf, got)) {
      // Format 2's state: its clear generation, and its oldest record as the floor.
      legacy = true;
      head.generation = old->generation;
      head.log_id = old->log_id;
      head.floor = old->oldest;
    }
    head_stat = hs;
  }

  // 2. The streams, listed again when a folder came or went.
  struct stat ds;
  if (fstat(dir_fd.get(), &ds) != 0) return LastErrno();
  if (!listed || ds.st_nlink != listed_nlink || ds.st_mtim.tv_sec != listed_mtime.tv_sec ||
      ds.st_mtim.tv_nsec != listed_mtime.tv_nsec) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return LastErrno();
    std::vector<std::string> names;
    flat_segments = false;
    while (dirent* e = readdir(d)) {
      uint32_t number, uid;
      if (ParseSegmentName(e->d_name, &number)) flat_segments = true;
      struct stat st;
      // A stream folder counts only as its account's own (a name another account took first
      // is ignored).
      if (ParseStreamName(e->d_name, &uid) &&
          fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == uid)
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      uint32_t uid = 0;
      ParseStreamName(name.c_str(), &uid);
      if (own_name.empty() && uid == geteuid()) own_name = name;
      if (streams.count(name) == 0)
        streams[name] = std::make_unique<Stream>(dir + "/" + name, name == own_name,
                                                 name == own_name && is_owner ? dir : "");
    }
    listed = true;
    listed_nlink = ds.st_nlink;
    listed_mtime = ds.st_mtim;
  }
  // A format-2 log (its state, or its segments without a head) is read as one more stream.
  legacy = legacy || (!head_made && flat_segments);
  if (legacy && legacy_stream == nullptr) legacy_stream = std::make_unique<Stream>(dir, false);
  if (!legacy) legacy_stream.reset();
  return ERROR_SUCCESS;
}

Stream* LogStore::Impl::OwnStream(bool make, DWORD* err) {
  if (!own_name.empty()) return streams[own_name].get();
  if (!make) return nullptr;
  const uid_t uid = geteuid();
  for (unsigned n = 0; n < 64; ++n) {
    const std::string name = StreamName(uid, n);
    struct stat st;
    if (mkdirat(dir_fd.get(), name.c_str(), kStreamFolderMode) != 0 && errno != EEXIST) break;
    if (fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;  // another account took the name
    if (fchmodat(dir_fd.get(), name.c_str(), kStreamFolderMode, 0) != 0 || !SyncDir(dir)) break;
    own_name = name;
    streams[name] = std::make_unique<Stream>(dir + "/" + name, true, is_owner ? dir : "");
    return streams[name].get();
  }
  *err = LastErrno(ERROR_ACCESS_DENIED);
  return nullptr;
}

std::vector<Stream*> LogStore::Impl::Readable() {
  std::vector<Stream*> out;
  if (legacy_stream != nullptr) out.push_back(legacy_stream.get());
  const std::string owners = StreamName(owner_uid, 0);
  for (auto& [name, stream] : streams)
    if (name.rfind(owners, 0) == 0 && (name.size() == owners.size() || name[owners.size()] == '-'))
      out.push_back(stream.get());
  for (auto& [name, stream] : streams)
    if (std::find(out.begin(), out.end(), stream.get()) == out.end()) out.push_back(stream.get());
  return out;
}

uint32_t LogStore::Impl::NextNumber(const LogState& own) {
  uint32_t next = std::max<uint32_t>({1u, head.floor, own.next});
  for (Stream* s : Readable()) {
    LogState v;
    if (!s->writable() && s->View(&v) == ERROR_SUCCESS) next = std::max(next, v.next);
  }
  return next;
}

DWORD LogStore::Impl::WriteHead(const LogHead& h) {
  // Written aside and renamed over the head, so that readers see the old head or the new one;
  // a file another account put under the temporary name is removed first (the folder is the
  // owner's, sticky or not).
  unlinkat(dir_fd.get(), kHeadTemp, 0);
  UniqueFd fd(openat(dir_fd.get(), kHeadTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     kHeadMode));
  unsigned char buf[kStateBytes];
  PackHead(h, buf);
  if (!fd.valid() || fchmod(fd.get(), kHeadMode) != 0 || !WriteAll(fd.get(), buf, sizeof buf) ||
      fdatasync(fd.get()) != 0 ||
      renameat(dir_fd.get(), kHeadTemp, dir_fd.get(), kStateFile) != 0 || !SyncDir(dir))
    return LastErrno();
  head_stat = {};  // read again
  return Refresh();
}

void LogStore::Impl::TightenHead() {
  struct stat hs;
  if (fstatat(dir_fd.get(), kStateFile, &hs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(hs.st_mode) &&
      hs.st_uid == geteuid() && (hs.st_mode & 07777) != kHeadMode)
    fchmodat(dir_fd.get(), kStateFile, kHeadMode, 0);
}

DWORD LogStore::Impl::OwnerUpkeep() {
  struct stat ds;
  if (fstat(dir_fd.get(), &ds) != 0) return LastErrno();
  if ((ds.st_mode & S_ISVTX) == 0 && fchmod(dir_fd.get(), (ds.st_mode & 07777) | S_ISVTX) != 0)
    return LastErrno();
  DWORD err = Refresh();
  if (err != ERROR_SUCCESS) return err;
  if (head_made && !legacy) {
    if (flat_segments) RemoveFormat2Segments(dir);  // what an interrupted migration left
    return ERROR_SUCCESS;
  }
  Stream* own = OwnStream(true, &err);
  if (own == nullptr) return err;
  LogHead h = head;
  if (legacy) {
    // Format 2 becomes the owner's stream; the head written after the copies commits it.
    err = CopyFormat2(dir, own->dir());
  } else if (MigrationPending(dir)) {
    // Format 1 becomes the owner's stream when it is first written; its generation goes on.
    LogState st;
    err = own->EnterWrite(&st, 0);
    h.generation = st.generation;
  }
  if (err != ERROR_SUCCESS) return err;
  if (h.log_id == 0) h.log_id = NewLogId();
  err = WriteHead(h);
  if (err != ERROR_SUCCESS) return err;
  RemoveFormat2Segments(dir);
  legacy_stream.reset();
  listed = false;
  return Refresh();
}

void LogStore::Impl::TellDamage() {
  LogDamage all;
  for (Stream* s : Readable()) {
    all.places += s->damage().places;
    all.bytes += s->damage().bytes;
    all.malformed += s->damage().malformed;
  }
  if (all == told_damage) return;
  fprintf(stderr,
          "vyrwin32: the event log in %s is damaged: %llu damaged place(s) (%llu bytes) and "
          "%llu malformed record(s) are skipped\n",
          dir.c_str(), static_cast<unsigned long long>(all.places),
          static_cast<unsigned long long>(all.bytes),
          static_cast<unsigned long long>(all.malformed));
  told_damage = all;
}

DWORD LogStore::Impl::StatsMerged(LogStats* stats) {
  *stats = LogStats();
  stats->generation = head.generation;
  const uint32_t floor = std::max<uint32_t>(head.floor, 1);
  for (Stream* s : Readable()) {
    LogState v;
    if (s->View(&v) != ERROR_SUCCESS || v.count == 0 || v.newest < floor) continue;
    DWORD oldest = v.oldest;
    if (v.oldest >= floor) {
      stats->count += v.count;
      stats->bytes += v.bytes;
    } else {
      // Records on both sides of the floor (only a forged stream has them): counted one by one.
      oldest = 0;
      for (StreamCursor c(*s, v, floor, v.newest, floor, true); c.valid(); c.Next()) {
        if (oldest == 0) oldest = c.number();
        ++stats->count;
        stats->bytes += c.length();
      }
      if (oldest == 0) continue;
    }
    stats->oldest = stats->oldest == 0 ? oldest : std::min<DWORD>(stats->oldest, oldest);
    stats->newest = std::max<DWORD>(stats->newest, v.newest);
  }
  TellDamage();
  return ERROR_SUCCESS;
}

DWORD LogStore::Impl::ScanMerged(DWORD from, bool forwards, bool exact,
                                 const LogStore::Visitor& visit) {
  const DWORD not_found = exact ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF;
  const uint32_t floor = std::max<uint32_t>(head.floor, 1);
  struct Source {
    Stream* stream;
    LogState view;
  };
  std::vector<Source> sources;
  DWORD oldest = 0, newest = 0;
  for (Stream* s : Readable()) {
    LogState v;
    if (s->View(&v) != ERROR_SUCCESS || v.count == 0 || v.newest < floor) continue;
    sources.push_back({s, v});
    const DWORD o = std::max<DWORD>(v.oldest, floor);
    oldest = oldest == 0 ? o : std::min(oldest, o);
    newest = std::max<DWORD>(newest, v.newest);
  }
  if (sources.empty()) return not_found;
  if (exact && (from < oldest || from > newest)) return ERROR_INVALID_PARAMETER;
  if (!exact && (forwards ? from > newest : from < oldest)) return ERROR_HANDLE_EOF;
  const DWORD start = forwards ? std::max(from, oldest) : std::min(from, newest);
  std::vector<StreamCursor> cursors;
  cursors.reserve(sources.size());
  for (const Source& src : sources)
    cursors.emplace_back(*src.stream, src.view, std::max<uint32_t>(floor, src.view.oldest),
                         src.view.newest, start, forwards);
  if (exact && std::none_of(cursors.begin(), cursors.end(), [start](const StreamCursor& c) {
        return c.valid() && c.number() == start;
      }))
    return ERROR_INVALID_PARAMETER;
  bool any = false;
  DWORD last = 0;
  for (;;) {
    // The next record in the reading direction; on a number two streams claim, the first
    // stream's (the owner's before any member's).
    StreamCursor* best = nullptr;
    for (StreamCursor& c : cursors)
      if (c.valid() && (best == nullptr ||
                        (forwards ? c.number() < best->number() : c.number() > best->number())))
        best = &c;
    if (best == nullptr) break;
    const DWORD n = best->number();
    if ((!any || n != last) && RecordWellFormed(best->record(), best->length())) {
      if (!visit(best->record(), best->length())) break;
      any = true;
      last = n;
    }
    best->Next();
  }
  TellDamage();
  return ERROR_SUCCESS;
}

}  // namespace vyrwin32::eventlog
