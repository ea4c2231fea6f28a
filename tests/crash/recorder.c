/*
 * recorder.c: an LD_PRELOAD library that records what a program writes to the files below one
 * folder, and when it syncs them, so that crash_states can build the states a crash may leave.
 *
 * Settings (environment): CRASH_DIR, the folder whose files are recorded (an absolute path);
 * CRASH_LOG, the log file (outside CRASH_DIR). Every process that loads the library appends to
 * the log, one record per call, each with a single write (O_APPEND), so records of several
 * processes never interleave.
 *
 * Recorded: open/openat/creat (O_CREAT, O_TRUNC), write/pwrite/writev/pwritev (a write to a
 * descriptor opened with O_SYNC or O_DSYNC is a write and a sync), fsync/fdatasync (of a file,
 * or of a folder: its names), msync (a sync of every file: the harness cannot tell which file a
 * mapping belongs to), ftruncate, rename/renameat, link, unlink/unlinkat and mkdir/mkdirat. Writes
 * through a shared mapping are not recorded (a store whose data is written through a mapping must
 * be run without it, e.g. LMDB without MDB_WRITEMAP).
 *
 * A program marks points of its own in the log through crash_recorder_mark (looked up with
 * dlsym, so the program runs the same without the library).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "crash_log.h"

#define MAX_FDS 4096

struct tracked {
  char* name; /* path below CRASH_DIR, or NULL when the descriptor is not recorded */
  int sync;   /* opened with O_SYNC or O_DSYNC */
};

static struct tracked g_fds[MAX_FDS];
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static char g_dir[PATH_MAX];
static size_t g_dir_len;
static int g_log = -1;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_close)(int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_msync)(void*, size_t, int);
static int (*real_ftruncate)(int, off_t);
static int (*real_link)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_mkdirat)(int, const char*, mode_t);

static void init(void) {
  real_write = dlsym(RTLD_NEXT, "write");
  real_pwrite = dlsym(RTLD_NEXT, "pwrite");
  real_writev = dlsym(RTLD_NEXT, "writev");
  real_pwritev = dlsym(RTLD_NEXT, "pwritev");
  real_open = dlsym(RTLD_NEXT, "open");
  real_openat = dlsym(RTLD_NEXT, "openat");
  real_close = dlsym(RTLD_NEXT, "close");
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
  real_msync = dlsym(RTLD_NEXT, "msync");
  real_ftruncate = dlsym(RTLD_NEXT, "ftruncate");
  real_link = dlsym(RTLD_NEXT, "link");
  real_renameat = dlsym(RTLD_NEXT, "renameat");
  real_unlinkat = dlsym(RTLD_NEXT, "unlinkat");
  real_mkdirat = dlsym(RTLD_NEXT, "mkdirat");
  const char* dir = getenv("CRASH_DIR");
  const char* log = getenv("CRASH_LOG");
  if (dir == NULL || log == NULL || dir[0] != '/') return;
  snprintf(g_dir, sizeof g_dir, "%s", dir);
  g_dir_len = strlen(g_dir);
  while (g_dir_len > 1 && g_dir[g_dir_len - 1] == '/') g_dir[--g_dir_len] = '\0';
  g_log = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void ensure(void) { pthread_once(&g_once, init); }

/* The path below CRASH_DIR that path names (relative to the working directory or dirfd's
 * folder), or NULL when it is not below it. The caller frees it. */
static char* below_dir(int dirfd, const char* path) {
  if (g_log < 0 || path == NULL) return NULL;
  char full[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) return NULL;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      ssize_t n = readlink(link, base, sizeof base - 1);
      if (n < 0) return NULL;
      base[n] = '\0';
    }
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  if (strncmp(full, g_dir, g_dir_len) != 0 || full[g_dir_len] != '/') return NULL;
  return strdup(full + g_dir_len + 1);
}

static void record(uint32_t type, const char* name, uint64_t offset, const struct iovec* iov,
                   int iovcnt, const char* extra) {
  if (g_log < 0) return;
  size_t len = 0;
  for (int i = 0; i < iovcnt; ++i) len += iov[i].iov_len;
  size_t name_len = strlen(name);
  size_t extra_len = extra != NULL ? strlen(extra) + 1 : 0;
  struct crash_record rec;
  memset(&rec, 0, sizeof rec);
  rec.type = type;
  rec.pid = (uint32_t)getpid();
  rec.offset = offset;
  rec.data_len = len;
  rec.name_len = (uint32_t)(name_len + extra_len);
  size_t total = sizeof rec + rec.name_len + len;
  char* buf = malloc(total);
  if (buf == NULL) return;
  memcpy(buf, &rec, sizeof rec);
  memcpy(buf + sizeof rec, name, name_len);
  if (extra_len > 0) {
    buf[sizeof rec + name_len] = '\0';
    memcpy(buf + sizeof rec + name_len + 1, extra, extra_len - 1);
  }
  char* p = buf + sizeof rec + rec.name_len;
  for (int i = 0; i < iovcnt; ++i) {
    memcpy(p, iov[i].iov_base, iov[i].iov_len);
    p += iov[i].iov_len;
  }
  real_write(g_log, buf, total);
  free(buf);
}

static void track_open(int fd, char* name, int flags) {
  if (fd < 0 || fd >= MAX_FDS || name == NULL) {
    free(name);
    return;
  }
  pthread_mutex_lock(&g_mu);
  free(g_fds[fd].name);
  g_fds[fd].name = name;
  g_fds[fd].sync = (flags & (O_SYNC | O_DSYNC)) != 0;
  if (flags & O_CREAT) record(CRASH_CREATE, name, 0, NULL, 0, NULL);
  if (flags & O_TRUNC) record(CRASH_TRUNCATE, name, 0, NULL, 0, NULL);
  pthread_mutex_unlock(&g_mu);
}

/* Records a write of what iov holds at offset (or at the descriptor's position, before the
 * write, when offset is -1). Called before the real write, under g_mu. */
static void record_write(int fd, const struct iovec* iov, int iovcnt, ssize_t done, off_t offset) {
  if (fd < 0 || fd >= MAX_FDS || g_fds[fd].name == NULL || done <= 0) return;
  /* Only what was written: cut the vector at done bytes. */
  struct iovec cut[64];
  int n = 0;
  size_t left = (size_t)done;
  for (int i = 0; i < iovcnt && n < 64 && left > 0; ++i) {
    cut[n].iov_base = iov[i].iov_base;
    cut[n].iov_len = iov[i].iov_len < left ? iov[i].iov_len : left;
    left -= cut[n].iov_len;
    ++n;
  }
  record(CRASH_WRITE, g_fds[fd].name, (uint64_t)offset, cut, n, NULL);
  if (g_fds[fd].sync) record(CRASH_SYNC, g_fds[fd].name, 0, NULL, 0, NULL);
}

static ssize_t do_write(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  ensure();
  int tracked = fd >= 0 && fd < MAX_FDS && g_fds[fd].name != NULL;
  if (!tracked) {
    if (offset >= 0) return real_pwritev(fd, iov, iovcnt, offset);
    return real_writev(fd, iov, iovcnt);
  }
  pthread_mutex_lock(&g_mu);
  off_t at = offset >= 0 ? offset : lseek(fd, 0, SEEK_CUR);
  if (offset < 0 && (fcntl(fd, F_GETFL) & O_APPEND)) {
    struct stat st;
    at = fstat(fd, &st) == 0 ? st.st_size : at;
  }
  ssize_t r = offset >= 0 ? real_pwritev(fd, iov, iovcnt, offset) : real_writev(fd, iov, iovcnt);
  int saved = errno;
  record_write(fd, iov, iovcnt, r, at);
  pthread_mutex_unlock(&g_mu);
  errno = saved;
  return r;
}

ssize_t write(int fd, const void* buf, size_t count) {
  struct iovec iov = {(void*)buf, count};
  ensure();
  if (fd < 0 || fd >= MAX_FDS || g_fds[fd].name == NULL) return real_write(fd, buf, count);
  return do_write(fd, &iov, 1, -1);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  struct iovec iov = {(void*)buf, count};
  return do_write(fd, &iov, 1, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  return pwrite(fd, buf, count, offset);
}
ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  return do_write(fd, iov, iovcnt, -1);
}
ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return do_write(fd, iov, iovcnt, offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  return do_write(fd, iov, iovcnt, offset);
}

static int open_common(int dirfd, const char* path, int flags, mode_t mode) {
  ensure();
  int fd = dirfd == AT_FDCWD ? real_open(path, flags, mode) : real_openat(dirfd, path, flags, mode);
  if (fd >= 0) track_open(fd, below_dir(dirfd, path), flags);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_common(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_common(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_common(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  return open_common(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd) {
  ensure();
  if (fd >= 0 && fd < MAX_FDS) {
    pthread_mutex_lock(&g_mu);
    free(g_fds[fd].name);
    g_fds[fd].name = NULL;
    pthread_mutex_unlock(&g_mu);
  }
  return real_close(fd);
}

static int sync_common(int fd, int data_only) {
  ensure();
  int r = data_only ? real_fdatasync(fd) : real_fsync(fd);
  if (r == 0 && fd >= 0 && fd < MAX_FDS) {
    pthread_mutex_lock(&g_mu);
    if (g_fds[fd].name != NULL) record(CRASH_SYNC, g_fds[fd].name, 0, NULL, 0, NULL);
    pthread_mutex_unlock(&g_mu);
  }
  return r;
}
int fsync(int fd) { return sync_common(fd, 0); }
int fdatasync(int fd) { return sync_common(fd, 1); }

int msync(void* addr, size_t len, int flags) {
  ensure();
  int r = real_msync(addr, len, flags);
  if (r == 0 && (flags & MS_SYNC)) {
    pthread_mutex_lock(&g_mu);
    record(CRASH_SYNC, "", 0, NULL, 0, NULL);
    pthread_mutex_unlock(&g_mu);
  }
  return r;
}

int ftruncate(int fd, off_t length) {
  ensure();
  int r = real_ftruncate(fd, length);
  if (r == 0 && fd >= 0 && fd < MAX_FDS) {
    pthread_mutex_lock(&g_mu);
    if (g_fds[fd].name != NULL)
      record(CRASH_TRUNCATE, g_fds[fd].name, (uint64_t)length, NULL, 0, NULL);
    pthread_mutex_unlock(&g_mu);
  }
  return r;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int renameat(int fromfd, const char* from, int tofd, const char* to);
int unlinkat(int dirfd, const char* path, int flags);

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

int link(const char* from, const char* to) {
  ensure();
  char* a = below_dir(AT_FDCWD, from);
  char* b = below_dir(AT_FDCWD, to);
  int r = real_link(from, to);
  if (r == 0 && a != NULL && b != NULL) {
    pthread_mutex_lock(&g_mu);
    record(CRASH_LINK, a, 0, NULL, 0, b);
    pthread_mutex_unlock(&g_mu);
  }
  free(a);
  free(b);
  return r;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  ensure();
  char* a = below_dir(fromfd, from);
  char* b = below_dir(tofd, to);
  int r = real_renameat(fromfd, from, tofd, to);
  if (r == 0 && (a != NULL || b != NULL)) {
    pthread_mutex_lock(&g_mu);
    record(CRASH_RENAME, a != NULL ? a : "", 0, NULL, 0, b != NULL ? b : "");
    pthread_mutex_unlock(&g_mu);
  }
  free(a);
  free(b);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  ensure();
  char* a = below_dir(dirfd, path);
  int r = real_unlinkat(dirfd, path, flags);
  if (r == 0 && a != NULL) {
    pthread_mutex_lock(&g_mu);
    record(CRASH_UNLINK, a, 0, NULL, 0, NULL);
    pthread_mutex_unlock(&g_mu);
  }
  free(a);
  return r;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  ensure();
  char* a = below_dir(dirfd, path);
  int r = real_mkdirat(dirfd, path, mode);
  if (r == 0 && a != NULL) {
    pthread_mutex_lock(&g_mu);
    record(CRASH_MKDIR, a, 0, NULL, 0, NULL);
    pthread_mutex_unlock(&g_mu);
  }
  free(a);
  return r;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

/* A point of the program's own, recorded in order with its writes. */
__attribute__((visibility("default"))) void crash_recorder_mark(const char* text) {
  ensure();
  pthread_mutex_lock(&g_mu);
  struct iovec iov = {(void*)text, strlen(text)};
  record(CRASH_MARK, "", 0, &iov, 1, NULL);
  pthread_mutex_unlock(&g_mu);
}
