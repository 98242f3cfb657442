// Storage: the file record (one open file with its position, whole-file lock and record key,
// shared with the DBMAN database) and the Storage class scripts use for files and directories.
//
// The record counts sizes and positions in 64 bits; only the script-facing methods narrow
// them, and they refuse a value that does not fit rather than wrap it. A failed read or write
// is retried before it is given up, and a write that stops early is reported as short, never
// as complete.
#ifndef ORV_SCRIPTER_STORAGE_H
#define ORV_SCRIPTER_STORAGE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "scripter/incclass.h"

namespace orv {

// Open modes, combined by addition or bitwise or.
inline constexpr int32_t k_open_read = 0;
inline constexpr int32_t k_open_write = 1;
inline constexpr int32_t k_open_create = 2;
inline constexpr int32_t k_open_lock = 4;
inline constexpr int32_t k_open_mkdir = 8;

// Attempts at a whole-file lock, and the retries of a failed read or write, with the pause
// before each further try. The pause is a variable only so that unit tests can shorten it.
inline constexpr int k_lock_attempts = 11;
inline constexpr int k_io_retries = 5;
inline double g_file_retry_pause_ms = 1000;

class file_record {
 public:
  file_record() = default;
  ~file_record() { close(); }
  file_record(const file_record&) = delete;
  file_record& operator=(const file_record&) = delete;

  // Closes what is open, then opens `path`: an existing file is never truncated; a missing one
  // is created only with both `write` and `create`. With `lock`, a file that cannot be locked
  // is closed again. False when nothing is open afterwards.
  bool open(const std::string& path, bool write, bool create, bool lock);
  // Unlocks and closes; size and position return to 0. False when nothing was open.
  bool close();
  // Locks the whole file, waiting through k_lock_attempts - 1 pauses at most. Once locked, the
  // size is read again from the file, since another process may have changed it meanwhile.
  bool lock();
  // Releases the lock if any; the position is kept.
  void unlock();

  bool is_open() const { return handle_ >= 0; }
  bool writable() const { return writable_; }
  bool locked() const { return lock_count_ != 0; }
  int64_t size() const { return size_; }
  int64_t position() const { return position_; }

  // Moves to `at` (>= 0; past the end is allowed). False when the system refuses.
  bool seek(int64_t at);
  // Reads up to n bytes at the position; the count read, short only at the end of the file;
  // -1 when the read still failed after its retries.
  int64_t read(char* into, int64_t n);
  // Writes n bytes at the position and raises the size when it ends beyond it. The count
  // written: n, or less when the write still failed after its retries (full disk, file too
  // large); 0 on a file not opened for writing.
  int64_t write(const char* from, int64_t n);
  // As read and write, at offset `at`; the position stays where it was (one system call per
  // piece instead of a seek and a transfer: the database's node accesses).
  int64_t read_at(int64_t at, char* into, int64_t n);
  int64_t write_at(int64_t at, const char* from, int64_t n);
  // Cuts the file to `length` bytes (undoes an append that failed part-way).
  bool truncate(int64_t length);

  // 0: records are written plain; otherwise the key byte of their scrambled form.
  uint8_t scramble_key = 0;

 private:
  bool seek_to(int64_t at);

  int handle_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
  bool writable_ = false;
  int32_t lock_count_ = 0;  // -1 while the whole file is locked
};

// ---- paths ----

// True when `path` names a script (holds ".orv") and the system password lock is closed.
bool script_path_guarded(std::string_view path);
// Creates the directory named by the text before every "/" of the path but a leading one.
// True when the last creation succeeded or the path has no "/"; false when it failed (an
// existing directory counts as a failure).
bool make_directories(const std::string& path);

// Directory-listing patterns: "*" any run, "?" any one character, letters in either case;
// "*" and "*.*" match every name, a trailing ".*" also matches the name without an extension
// and a trailing "." matches only names without a dot.
bool pattern_matches(std::string_view pattern, std::string_view name);

// ---- records ----

// A record is a 16-bit little-endian length L and L bytes of serialised text, plain or in the
// "#+" scrambled form; L never reaches this bound.
inline constexpr int64_t k_record_limit = 65534;
// The record of `serial`; false (out untouched) when it would reach k_record_limit.
bool make_record(std::string_view serial, uint8_t key, bool line_end, std::string& out);
// The serialised text a record's data stands for: cut at a zero byte (the end of a shorter
// value written over a longer one), unscrambled when it is in the scrambled form.
std::string record_text(std::string_view data);

// ---- the class ----

extern const builtin k_storage_members[];
void* storage_construct(Equipment* instance, argument* args);
void storage_release(void* native);
// The open modes (READ, WRITE, CREATE, LOCK, MKDIR), also DBMAN's.
variable* storage_resolve(Equipment* self, std::string_view name);

}  // namespace orv

#endif
