// log_migrate.cpp: reading a format-1 (LMDB) event log into segments.
#include "advapi32/eventlog/log_migrate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "advapi32/eventlog/log_files.h"
#include "core/core.h"

namespace vyrwin32::eventlog {
namespace {

// The migrated files are the owner's stream's: readable by the machine's group.
constexpr mode_t kFileMode = 0640;

// Format 1's "meta" record, under the key "state".
struct Format1Meta {
  // Filled by memcpy from the stored value, so the order and widths of these fields are the stored
  // layout: 4 + 4 + 8 = 16 bytes.
  uint32_t next;
  uint32_t generation;
  uint64_t bytes;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Writes the records into segments, each finished (synced) before the next begins.
class SegmentWriter {
 public:
  SegmentWriter(const std::string& dir, uint64_t segment_bytes)
      : dir_(dir), limit_(segment_bytes) {}
  // A file is still open here only when an Add failed or Finish was not called; it is closed
  // without a sync.
  ~SegmentWriter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Add(uint32_t number, const BYTE* record, uint32_t length) {
    // A segment ends when the frame would pass limit_ or the numbers skip: after 5 and 6, record 9
    // starts seg-00000009. A frame larger than limit_ is still written, alone in its segment.
    if (fd_ >= 0 && (size_ + kFrameHeaderBytes + length > limit_ || number != expected_)) {
      if (!Finish()) return false;
    }
    if (fd_ < 0) {
      std::string path = dir_ + "/" + SegmentName(number);
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
      // The umask may have narrowed the mode given to open, so it is set again.
      if (fd_ < 0 || fchmod(fd_, kFileMode) != 0) return false;
      size_ = 0;
    }
    FrameHeader h = MakeFrameHeader(record, length);
    iovec iov[2] = {{&h, sizeof h}, {const_cast<BYTE*>(record), length}};
    ssize_t n = pwritev(fd_, iov, 2, static_cast<off_t>(size_));
    if (n != static_cast<ssize_t>(kFrameHeaderBytes + length)) {
      // A short write sets no errno, and the caller turns errno into its error code.
      if (n >= 0) errno = ENOSPC;
      return false;
    }
    size_ += kFrameHeaderBytes + length;
    expected_ = number + 1;
    return true;
  }
  bool Finish() {
    if (fd_ < 0) return true;
    bool ok = fdatasync(fd_) == 0;
    close(fd_);
    fd_ = -1;
    // The segment's name belongs to the folder, so syncing the file alone would not make the name
    // durable.
    return ok && SyncDir(dir_);
  }

 private:
  std::string dir_;
  uint64_t limit_;
  int fd_ = -1;
  uint64_t size_ = 0;
  // The number that continues the open segment; compared only while fd_ is open, so the initial 0
  // is not used.
  uint32_t expected_ = 0;
};

}  // namespace

bool MigrationPending(const std::string& dir) { return Exists(dir + "/" + kLmdbDataFile); }

// rc carries LMDB's result, and each setup step runs only if those before it succeeded; err
// carries failures to write segments. *state is set only on success. The LMDB data file stays, so
// MigrationPending remains true for its folder until RemoveMigratedFiles runs.
DWORD MigrateFromLmdb(const std::string& from, const std::string& dir, uint64_t segment_bytes,
                      std::optional<LogState>* state) {
  RemoveFormat2Segments(dir);  // what an interrupted migration left
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  MDB_dbi records = 0, meta = 0;
  int rc = mdb_env_create(&env);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(env, 4);
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env, from.c_str(), MDB_RDONLY | MDB_NOTLS, 0660);
  if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "records", MDB_INTEGERKEY, &records);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "meta", 0, &meta);

  LogState s;
  DWORD err = ERROR_SUCCESS;
  if (rc == MDB_SUCCESS) {
    // The key is the five letters without a terminator.
    MDB_val k{5, const_cast<char*>("state")}, v;
    Format1Meta m{};
    if (mdb_get(txn, meta, &k, &v) == MDB_SUCCESS && v.mv_size == sizeof m)
      memcpy(&m, v.mv_data, sizeof m);
    // A meta record that is absent or of another size leaves m zeroed, giving next 1 and
    // generation 0.
    s.next = m.next == 0 ? 1 : m.next;
    s.generation = m.generation;
    s.oldest = s.next;
    bool any = false;
    SegmentWriter out(dir, segment_bytes);
    MDB_cursor* cur = nullptr;
    rc = mdb_cursor_open(txn, records, &cur);
    for (int r = rc == MDB_SUCCESS ? mdb_cursor_get(cur, &k, &v, MDB_FIRST) : rc;
         err == ERROR_SUCCESS && r == MDB_SUCCESS; r = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      unsigned int number = 0;
      DWORD length = 0;
      // Both sizes are checked first so that the copies below stay inside the key and the value.
      if (k.mv_size != sizeof number || v.mv_size < sizeof(EVENTLOGRECORD)) continue;
      memcpy(&number, k.mv_data, sizeof number);
      memcpy(&length, v.mv_data, sizeof length);
      if (length != v.mv_size) continue;  // never carry a damaged record over
      if (!out.Add(number, static_cast<const BYTE*>(v.mv_data), length))
        err = ErrorFromErrno(errno);
      if (!any) s.oldest = number;
      any = true;
      // Keeps next above the records carried over: if meta says 5 and record 7 exists, next
      // becomes 8.
      if (number >= s.next) s.next = number + 1;
    }
    if (cur != nullptr) mdb_cursor_close(cur);
    // Add finishes a segment only when it starts another, so the last one is synced here.
    if (err == ERROR_SUCCESS && !out.Finish()) err = ErrorFromErrno(errno);
  }
  // The record bytes lie in LMDB's map and are not used after this. The transaction has to end
  // before its environment is closed.
  if (txn != nullptr) mdb_txn_abort(txn);
  if (env != nullptr) mdb_env_close(env);
  // LMDB returns system errors as positive errno values and its own codes as negative numbers.
  if (rc != MDB_SUCCESS) return rc > 0 ? ErrorFromErrno(rc) : ERROR_EVENTLOG_FILE_CORRUPT;
  if (err != ERROR_SUCCESS) return err;
  // Only next, generation and oldest are filled in; the count, newest number, segment positions
  // and byte total keep their defaults even when records were written.
  s.log_id = 0;
  *state = s;
  return ERROR_SUCCESS;
}

namespace {

// Copies a file, synced; false with errno.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return false;
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid() || fchmod(out.get(), mode) != 0) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(out.get(), buf, static_cast<size_t>(n))) return false;
  }
  return fdatasync(out.get()) == 0;
}

// Names can be rebuilt from numbers because ParseSegmentName accepts only the form SegmentName
// makes.
std::vector<std::string> SegmentNames(const std::string& dir) {
  std::vector<std::string> names;
  for (uint32_t first : ListSegments(dir)) names.push_back(SegmentName(first));
  return names;
}

}  // namespace

// Stops at the first failure and leaves the files copied so far in place. The state is copied
// after the segments it describes, and a missing state is no error.
DWORD CopyFormat2(const std::string& from, const std::string& to) {
  for (const std::string& name : SegmentNames(from))
    if (!CopyFile(from + "/" + name, to + "/" + name, kFileMode)) return LastErrno();
  const std::string state = from + "/" + kStateFile;
  if (access(state.c_str(), F_OK) == 0 && !CopyFile(state, to + "/" + kStateFile, kFileMode))
    return LastErrno();
  return SyncDir(to) ? ERROR_SUCCESS : LastErrno();
}

void RemoveFormat2Segments(const std::string& dir) {
  for (const std::string& name : SegmentNames(dir)) unlink((dir + "/" + name).c_str());
}

void RemoveMigratedFiles(const std::string& dir) {
  // The data file goes first because MigrationPending tests for it; a stop between the two calls
  // leaves only the lock file.
  unlink((dir + "/" + kLmdbDataFile).c_str());
  unlink((dir + "/" + kLmdbLockFile).c_str());
}

}  // namespace vyrwin32::eventlog
