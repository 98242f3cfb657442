// Files and directories: descriptors with 64-bit offsets, whole-file locks, file times,
// directory creation, removal, renaming and listing.
//
// Paths arrive as zero-terminated byte strings and are handed to the system unchanged; nothing
// here copies a path into a fixed-size field. Every call reports failure through its result
// and leaves errno for last_error_transient().
#ifndef ORV_PLATFORM_FILES_H
#define ORV_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::platform {

enum class file_access { read, read_write, create_read_write };

// A descriptor for a regular file (a directory is refused), or -1. Binary, never truncated.
int file_open(const char* path, file_access access);
void file_close(int fd);

// Bytes read (0 at the end), or -1 on failure. One system call: the count may be short.
int64_t file_read(int fd, void* into, size_t n);
// Bytes written, or -1 on failure. One system call: the count may be short.
int64_t file_write(int fd, const void* from, size_t n);
// As file_read and file_write at offset `at`, leaving the descriptor's offset where it was.
int64_t file_read_at(int fd, void* into, size_t n, int64_t at);
int64_t file_write_at(int fd, const void* from, size_t n, int64_t at);
// The new offset, or -1. `from_end` counts from the end of the file.
int64_t file_seek(int fd, int64_t offset, bool from_end = false);
bool file_truncate(int fd, int64_t size);
// True when the failure just seen can pass if tried again later (an interrupted call, a busy
// or locked file, a full disk); false for one that never will (a bad descriptor, a file too
// large, a read-only file system).
bool last_error_transient();

// Locks the whole file, however far it grows, without waiting: exclusive on a writable
// descriptor, shared on a read-only one. The lock belongs to the descriptor, so closing another
// descriptor of the same file in this process leaves it in place.
enum class lock_result { locked, busy, failed };
lock_result file_try_lock(int fd, bool exclusive);
bool file_unlock(int fd);

// ---- paths ----

struct file_status {
  int64_t size = 0;
  double access_ms = 0;  // milliseconds since 1970-01-01 00:00 UTC
  double modify_ms = 0;
  double create_ms = 0;  // the birth time when the file system keeps one, else the change time
  bool directory = false;
};
bool file_stat(const char* path, file_status& out);
// Sets the access and modification times to `ms` (milliseconds since 1970), or to now.
bool file_set_times(const char* path, const double* ms);

bool make_directory(const char* path);
bool remove_directory(const char* path);
bool remove_file(const char* path);
// Renames without replacing: false when `to` already exists.
bool rename_path(const char* from, const char* to);

struct dir_entry {
  std::string name;
  bool directory = false;
  bool read_only = false;  // the owner may not write it
  bool special = false;    // neither a regular file nor a directory
};
// The entries of a directory ("." and ".." included) in the order the system gives them;
// false when it cannot be read.
bool list_directory(const char* path, std::vector<dir_entry>& out);

}  // namespace orv::platform

#endif
