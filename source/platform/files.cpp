// POSIX files and directories.
//
// Locks are open-file-description locks where the system has them: a lock then belongs to the
// descriptor that took it, as on systems with per-handle locks, and a path operation that
// opens and closes the same file (an existence test, say) cannot drop it behind its owner's
// back. Classic record locks, which any close in the process releases, are the fallback.
#include "platform/files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::platform {

namespace {

// Nanoseconds are cut to whole milliseconds before the sum, so 5 s and 1,999,999 ns give 5001.
double stamp_ms(int64_t seconds, int64_t nanoseconds) {
  return double(seconds) * 1000.0 + double(nanoseconds / 1000000);
}

#ifdef F_OFD_SETLK
constexpr int k_lock_command = F_OFD_SETLK;
#else
constexpr int k_lock_command = F_SETLK;
#endif

// Whole-file lock request: from offset 0, length 0 reaching past any end.
bool lock_call(int fd, short type, bool& busy) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  busy = false;
  int rc;
  // A signal that interrupts the request retries it, so it is not reported as a lost lock.
  do {
    rc = ::fcntl(fd, k_lock_command, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
#ifdef F_OFD_SETLK
  if (errno == EINVAL) {  // a kernel without them
    rc = ::fcntl(fd, F_SETLK, &fl);
    if (rc == 0) return true;
  }
#endif
  // EAGAIN or EACCES means another holder's lock conflicts; file_try_lock reports that as busy and
  // any other error as failed.
  busy = errno == EAGAIN || errno == EACCES;
  return false;
}

}  // namespace

int file_open(const char* path, file_access access) {
  // O_CLOEXEC keeps the descriptor out of programs the process executes.
  int flags = O_CLOEXEC;
  switch (access) {
    case file_access::read: flags |= O_RDONLY; break;
    case file_access::read_write: flags |= O_RDWR; break;
    case file_access::create_read_write: flags |= O_RDWR | O_CREAT; break;
  }
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  // A directory can be opened read-only, so fstat turns it away here; a failed fstat is also
  // reported as EISDIR.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

void file_close(int fd) {
  if (fd >= 0) ::close(fd);
}

int64_t file_read(int fd, void* into, size_t n) {
  ssize_t r = ::read(fd, into, n);
  // A count below n is not an error; an interrupted call is not retried here.
  return r < 0 ? -1 : int64_t(r);
}

int64_t file_write(int fd, const void* from, size_t n) {
  ssize_t r = ::write(fd, from, n);
  return r < 0 ? -1 : int64_t(r);
}

int64_t file_read_at(int fd, void* into, size_t n, int64_t at) {
  ssize_t r = ::pread(fd, into, n, off_t(at));
  return r < 0 ? -1 : int64_t(r);
}

int64_t file_write_at(int fd, const void* from, size_t n, int64_t at) {
  ssize_t r = ::pwrite(fd, from, n, off_t(at));
  return r < 0 ? -1 : int64_t(r);
}

int64_t file_seek(int fd, int64_t offset, bool from_end) {
  off_t r = ::lseek(fd, off_t(offset), from_end ? SEEK_END : SEEK_SET);
  return r < 0 ? -1 : int64_t(r);
}

bool file_truncate(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

// Reads errno, so it must follow the failing call with nothing in between; the listed codes mean
// that repeating the same call cannot succeed, and every other code, unknown ones included, counts
// as transient.
bool last_error_transient() {
  switch (errno) {
    case EBADF:
    case EINVAL:
    case EFAULT:
    case EISDIR:
    case EFBIG:
    case EROFS:
    case ESPIPE:
    case EPERM:
    case EOVERFLOW:
      return false;
    default:
      return true;
  }
}

lock_result file_try_lock(int fd, bool exclusive) {
  bool busy = false;
  // An exclusive lock needs a descriptor opened for writing; otherwise the call fails rather than
  // reporting busy.
  if (lock_call(fd, exclusive ? F_WRLCK : F_RDLCK, busy)) return lock_result::locked;
  return busy ? lock_result::busy : lock_result::failed;
}

bool file_unlock(int fd) {
  bool busy = false;
  // Unlocking takes no conflicting lock, so only success or failure matters.
  return lock_call(fd, F_UNLCK, busy);
}

// ---- paths ----

bool file_stat(const char* path, file_status& out) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    out.size = int64_t(sx.stx_size);
    out.access_ms = stamp_ms(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    out.modify_ms = stamp_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Where the file system gives no birth time, the status change time stands in for it; the stat
    // fallback below always uses that time.
    const auto& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    out.create_ms = stamp_ms(born.tv_sec, born.tv_nsec);
    out.directory = S_ISDIR(sx.stx_mode);
    return true;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  out.size = int64_t(st.st_size);
  out.access_ms = stamp_ms(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  out.modify_ms = stamp_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.create_ms = stamp_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  out.directory = S_ISDIR(st.st_mode);
  return true;
}

bool file_set_times(const char* path, const double* ms) {
  // A null ms sets both times to now.
  if (!ms) return ::utimensat(AT_FDCWD, path, nullptr, 0) == 0;
  if (!std::isfinite(*ms)) {
    errno = EINVAL;
    return false;
  }
  // Flooring keeps the nanoseconds non-negative before an epoch: -1500 ms gives -2 s and
  // 500,000,000 ns.
  double seconds = std::floor(*ms / 1000.0);
  timespec t[2];
  t[0].tv_sec = time_t(seconds);
  t[0].tv_nsec = long((*ms - seconds * 1000.0) * 1e6);
  if (t[0].tv_nsec < 0) t[0].tv_nsec = 0;
  if (t[0].tv_nsec > 999999999) t[0].tv_nsec = 999999999;
  // Access and modification times get the same value.
  t[1] = t[0];
  return ::utimensat(AT_FDCWD, path, t, 0) == 0;
}

bool make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }

bool remove_directory(const char* path) { return ::rmdir(path) == 0; }

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool rename_path(const char* from, const char* to) {
  // RENAME_NOREPLACE makes an existing target fail with EEXIST in the same step as the rename.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  // Only a refused flag falls back; any other error stands.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse a replacement itself: look first.
  struct stat st {};
  // lstat makes even a dangling link at the target count as taken.
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from, to) == 0;
}

bool list_directory(const char* path, std::vector<dir_entry>& out) {
  DIR* d = ::opendir(path);
  if (!d) return false;
  int dir_fd = ::dirfd(d);
  // The dot entries are listed too, and entries are appended to whatever out already holds.
  while (dirent* e = ::readdir(d)) {
    dir_entry entry;
    entry.name = e->d_name;
    struct stat st {};
    // The call follows links, so a link to a directory counts as a directory; when it fails, the
    // entry's own type is used and read_only keeps its default.
    if (::fstatat(dir_fd, e->d_name, &st, 0) == 0) {
      entry.directory = S_ISDIR(st.st_mode);
      entry.special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
      // Only the owner's write bit is looked at.
      entry.read_only = !(st.st_mode & S_IWUSR);
    } else {
      entry.directory = e->d_type == DT_DIR;
      entry.special = e->d_type != DT_DIR && e->d_type != DT_REG && e->d_type != DT_UNKNOWN;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return true;
}

}  // namespace orv::platform
