// log_store.cpp: the event log's LMDB environment.
#include "advapi32/eventlog/log_store.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "core/core.h"
#include "core/machine_access.h"

namespace vyrwin32::eventlog {
namespace {

// The state kept beside the records, under one key of the "meta" database.
struct Meta {
  uint32_t next = 1;        // number the next record gets
  uint32_t generation = 0;  // increased by every clear
  uint64_t bytes = 0;       // sum of the stored records' lengths
};

constexpr char kMetaKey[] = "state";

DWORD ErrorFromMdb(int rc) {
  if (rc == MDB_SUCCESS) return ERROR_SUCCESS;
  if (rc > 0) return ErrorFromErrno(rc);
  switch (rc) {
    case MDB_MAP_FULL:
      return ERROR_LOG_FILE_FULL;
    case MDB_CORRUPTED:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_PAGE_NOTFOUND:
      return ERROR_EVENTLOG_FILE_CORRUPT;
    case MDB_READERS_FULL:
    case MDB_TXN_FULL:
      return ERROR_BUSY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD RecordLength(const MDB_val& v) {
  DWORD len = 0;
  if (v.mv_size >= sizeof(len)) memcpy(&len, v.mv_data, sizeof(len));
  return len;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint64_t MaxLogBytes() {
  const char* s = getenv("VYRWIN32_EVENTLOG_MAX_BYTES");
  if (s == nullptr || *s == '\0') return kDefaultMaxBytes;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || end == s) return kDefaultMaxBytes;
  unsigned shift = 0;
  switch (*end) {
    case 'k':
    case 'K':
      shift = 10;
      ++end;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++end;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++end;
      break;
    default:
      break;
  }
  if (*end != '\0') return kDefaultMaxBytes;
  constexpr uint64_t kCap = 4ull << 30;  // the largest log Win32 allows
  if (v > (kCap >> shift)) return kCap;
  uint64_t bytes = static_cast<uint64_t>(v) << shift;
  return bytes < kMinMaxBytes ? kMinMaxBytes : bytes;
}

struct LogStore::Impl {
  MDB_env* env = nullptr;
  MDB_dbi records = 0;
  MDB_dbi meta = 0;

  int Begin(unsigned flags, MDB_txn** txn) {
    int rc = mdb_txn_begin(env, nullptr, flags, txn);
    if (rc == MDB_MAP_RESIZED) {
      // Another process grew the map: adopt its size and try again.
      mdb_env_set_mapsize(env, 0);
      rc = mdb_txn_begin(env, nullptr, flags, txn);
    }
    return rc;
  }

  int GetMeta(MDB_txn* txn, Meta* m) {
    MDB_val k{sizeof(kMetaKey) - 1, const_cast<char*>(kMetaKey)}, v;
    int rc = mdb_get(txn, meta, &k, &v);
    if (rc == MDB_NOTFOUND) {
      *m = Meta();
      return MDB_SUCCESS;
    }
    if (rc != MDB_SUCCESS) return rc;
    if (v.mv_size != sizeof(Meta)) return MDB_CORRUPTED;
    memcpy(m, v.mv_data, sizeof(Meta));
    return MDB_SUCCESS;
  }

  int PutMeta(MDB_txn* txn, const Meta& m) {
    MDB_val k{sizeof(kMetaKey) - 1, const_cast<char*>(kMetaKey)};
    MDB_val v{sizeof(Meta), const_cast<Meta*>(&m)};
    return mdb_put(txn, meta, &k, &v, 0);
  }
};

std::string LogStore::CurrentFolder(DWORD* error) {
  std::string dir = MachineSubdir("eventlog");
  if (dir.empty()) {
    *error = ErrorFromErrno(errno);
    if (*error == ERROR_SUCCESS) *error = ERROR_EVENTLOG_CANT_START;
  }
  return dir;
}

std::shared_ptr<LogStore> LogStore::Open(const std::string& dir, DWORD* error) {
  // One environment per machine folder and process: LMDB must not open the same environment
  // twice in a process. After a fork the parent's environments are unusable in the child;
  // they are left alone (never closed there) and the child opens its own.
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<LogStore>>;
  static pid_t owner = 0;

  std::lock_guard<std::mutex> lock(mutex);
  if (owner != getpid()) {
    if (owner != 0) {
      new std::map<std::string, std::shared_ptr<LogStore>>(std::move(*stores));
      stores->clear();
    }
    owner = getpid();
  }
  if (auto it = stores->find(dir); it != stores->end()) return it->second;

  std::shared_ptr<LogStore> store(new LogStore);
  store->impl_ = std::make_unique<Impl>();
  Impl& s = *store->impl_;
  int rc = mdb_env_create(&s.env);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(s.env, 4);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxreaders(s.env, 512);
  // Room for the bounded log with LMDB's page and copy-on-write overhead; a fuller map is
  // handled by Append, which then drops more old records.
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(s.env, 3 * MaxLogBytes() + (16u << 20));
  // MDB_NOMETASYNC: a system crash may lose the newest records but never breaks the log; a
  // killed process loses nothing that it committed.
  if (rc == MDB_SUCCESS)
    rc = mdb_env_open(s.env, dir.c_str(), MDB_NOTLS | MDB_NOMETASYNC, access::kEventLogFileMode);
  if (rc == MDB_SUCCESS) {
    // The machine's members report and read: the files are the group's, whatever the umask.
    access::SetFileMode(dir + "/data.mdb", access::kEventLogFileMode);
    access::SetFileMode(dir + "/lock.mdb", access::kEventLogFileMode);
    int dead = 0;
    mdb_reader_check(s.env, &dead);
    MDB_txn* txn = nullptr;
    rc = s.Begin(0, &txn);
    if (rc == MDB_SUCCESS) {
      rc = mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &s.records);
      if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "meta", MDB_CREATE, &s.meta);
      if (rc == MDB_SUCCESS)
        rc = mdb_txn_commit(txn);
      else
        mdb_txn_abort(txn);
    }
  }
  if (rc != MDB_SUCCESS) {
    *error = ErrorFromMdb(rc);
    if (s.env != nullptr) mdb_env_close(s.env);
    s.env = nullptr;
    return nullptr;
  }
  (*stores)[dir] = store;
  return store;
}

LogStore::~LogStore() {
  // Stores live for the whole process (see Open); nothing to release here.
}

DWORD LogStore::Append(std::vector<BYTE>& record) {
  Impl& s = *impl_;
  const DWORD length = static_cast<DWORD>(record.size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = s.Begin(0, &txn);
    if (rc != MDB_SUCCESS) return ErrorFromMdb(rc);
    Meta m;
    MDB_cursor* cur = nullptr;
    rc = s.GetMeta(txn, &m);
    if (rc == MDB_SUCCESS) rc = mdb_cursor_open(txn, s.records, &cur);
    if (rc == MDB_SUCCESS) {
      // The bound; after the map filled up, aim at half of what the log held.
      uint64_t limit = MaxLogBytes();
      if (attempt > 0) limit = m.bytes / 2;
      MDB_val k, v;
      while (m.bytes + length > limit && mdb_cursor_get(cur, &k, &v, MDB_FIRST) == MDB_SUCCESS) {
        DWORD old = RecordLength(v);
        rc = mdb_cursor_del(cur, 0);
        if (rc != MDB_SUCCESS) break;
        m.bytes = m.bytes > old ? m.bytes - old : 0;
      }
      if (rc == MDB_SUCCESS && mdb_cursor_get(cur, &k, &v, MDB_FIRST) == MDB_NOTFOUND) m.bytes = 0;
    }
    if (cur != nullptr) mdb_cursor_close(cur);
    if (rc == MDB_SUCCESS) {
      if (m.next == 0) m.next = 1;
      unsigned int number = m.next;
      DWORD written = static_cast<DWORD>(time(nullptr));
      memcpy(record.data() + offsetof(EVENTLOGRECORD, RecordNumber), &number, sizeof(DWORD));
      memcpy(record.data() + offsetof(EVENTLOGRECORD, TimeWritten), &written, sizeof(DWORD));
      MDB_val k{sizeof(number), &number}, v{record.size(), record.data()};
      rc = mdb_put(txn, s.records, &k, &v, 0);
      if (rc == MDB_SUCCESS) {
        m.next = number + 1;
        m.bytes += length;
        rc = s.PutMeta(txn, m);
      }
    }
    if (rc != MDB_SUCCESS) {
      mdb_txn_abort(txn);
    } else {
      rc = mdb_txn_commit(txn);
      if (rc == MDB_SUCCESS) return ERROR_SUCCESS;
    }
    if (rc != MDB_MAP_FULL) return ErrorFromMdb(rc);
  }
  return ERROR_LOG_FILE_FULL;
}

DWORD LogStore::Stats(LogStats* stats) {
  Impl& s = *impl_;
  MDB_txn* txn = nullptr;
  int rc = s.Begin(MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return ErrorFromMdb(rc);
  *stats = LogStats();
  Meta m;
  MDB_stat st;
  MDB_cursor* cur = nullptr;
  rc = s.GetMeta(txn, &m);
  if (rc == MDB_SUCCESS) rc = mdb_stat(txn, s.records, &st);
  if (rc == MDB_SUCCESS) rc = mdb_cursor_open(txn, s.records, &cur);
  if (rc == MDB_SUCCESS) {
    stats->count = static_cast<DWORD>(st.ms_entries);
    stats->bytes = m.bytes;
    stats->generation = m.generation;
    MDB_val k, v;
    if (mdb_cursor_get(cur, &k, &v, MDB_FIRST) == MDB_SUCCESS)
      stats->oldest = *static_cast<unsigned int*>(k.mv_data);
    if (mdb_cursor_get(cur, &k, &v, MDB_LAST) == MDB_SUCCESS)
      stats->newest = *static_cast<unsigned int*>(k.mv_data);
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  return ErrorFromMdb(rc);
}

DWORD LogStore::Scan(DWORD from, bool forwards, bool exact, const Visitor& visit,
                     uint32_t* generation) {
  Impl& s = *impl_;
  MDB_txn* txn = nullptr;
  int rc = s.Begin(MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return ErrorFromMdb(rc);
  Meta m;
  MDB_cursor* cur = nullptr;
  rc = s.GetMeta(txn, &m);
  if (rc == MDB_SUCCESS) rc = mdb_cursor_open(txn, s.records, &cur);
  DWORD result = ErrorFromMdb(rc);
  if (rc == MDB_SUCCESS) {
    *generation = m.generation;
    unsigned int key = from;
    MDB_val k{sizeof(key), &key}, v;
    if (exact) {
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_KEY);
    } else {
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
      if (!forwards) {
        if (rc == MDB_NOTFOUND)
          rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
        else if (rc == MDB_SUCCESS && *static_cast<unsigned int*>(k.mv_data) > from)
          rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
      }
    }
    if (rc == MDB_NOTFOUND) {
      result = exact ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF;
    } else {
      result = ErrorFromMdb(rc);
      while (rc == MDB_SUCCESS && visit(static_cast<const BYTE*>(v.mv_data), v.mv_size))
        rc = mdb_cursor_get(cur, &k, &v, forwards ? MDB_NEXT : MDB_PREV);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) result = ErrorFromMdb(rc);
    }
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  return result;
}

DWORD LogStore::Clear(const char* backupFile) {
  Impl& s = *impl_;
  MDB_txn* txn = nullptr;
  int rc = s.Begin(0, &txn);
  if (rc != MDB_SUCCESS) return ErrorFromMdb(rc);
  Meta m;
  rc = s.GetMeta(txn, &m);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return ErrorFromMdb(rc);
  }
  if (backupFile != nullptr) {
    // The backup is written inside the write transaction, so it holds exactly the records
    // that the clear removes. Never through an existing file or link.
    std::string path = NativePath(backupFile);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      DWORD err =
          errno == EEXIST ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : ErrorFromErrno(errno);
      mdb_txn_abort(txn);
      return err;
    }
    MDB_cursor* cur = nullptr;
    bool ok = mdb_cursor_open(txn, s.records, &cur) == MDB_SUCCESS;
    if (ok) {
      MDB_val k, v;
      for (int r = mdb_cursor_get(cur, &k, &v, MDB_FIRST); ok && r == MDB_SUCCESS;
           r = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
        ok = WriteAll(fd, v.mv_data, v.mv_size);
      mdb_cursor_close(cur);
    }
    int err = errno;
    if (ok && fsync(fd) != 0) {
      ok = false;
      err = errno;
    }
    close(fd);
    if (!ok) {
      unlink(path.c_str());
      mdb_txn_abort(txn);
      return err != 0 ? ErrorFromErrno(err) : static_cast<DWORD>(ERROR_WRITE_FAULT);
    }
  }
  rc = mdb_drop(txn, s.records, 0);
  if (rc == MDB_SUCCESS) {
    m.bytes = 0;
    ++m.generation;
    rc = s.PutMeta(txn, m);
  }
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return ErrorFromMdb(rc);
  }
  return ErrorFromMdb(mdb_txn_commit(txn));
}

}  // namespace vyrwin32::eventlog
