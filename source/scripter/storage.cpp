// Storage: the file record, path operations, records and the Storage class.
//
// The file record keeps its offsets in 64 bits and mirrors the descriptor's offset in
// `position_`; every read and write goes through one retry loop. Script values are 32-bit, so
// each method that hands a size or position to a script checks that it fits and otherwise
// refuses with a Storage error instead of wrapping.
//
// Storage errors are silent unless the script switched them into IOExceptions, as scripts
// expect. Refusals that would otherwise lose data without a trace (a record too long for its
// 16-bit length, a write that stopped part-way, a value beyond 32 bits) are reported as a
// warning when the switch is off.
//
// Paths are whatever the script gives: they are held whole and handed to the system as they
// are; one holding a zero byte is refused, since the system would see only a part of it. A path
// may lead outside the working directory: a script has the rights of the process, and the
// ".orv" rule (the system password lock guards other scripts) is the only guard.
#include "scripter/storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "scramble.h"
#include "scripter/bounds.h"
#include "scripter/buffer.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"
#include "scripter/scan.h"
#include "scripter/serial.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_prefix = "Storage.ERROR:";
constexpr std::string_view k_msg_not_opened = "Not opened";
constexpr std::string_view k_msg_open_failed = "Open failed:[";
constexpr std::string_view k_msg_open_failed_end = "]";
constexpr std::string_view k_msg_record_too_long = "Record too long (65534 bytes or more)";
constexpr std::string_view k_msg_write_failed = "Write failed";
constexpr std::string_view k_msg_read_failed = "Read failed";
constexpr std::string_view k_msg_broken_record = "Broken record";
constexpr std::string_view k_msg_too_large = "Beyond the 32-bit range";
constexpr std::string_view k_msg_no_class_method = "Runtime Error: Undefined Storage class method";

constexpr const char* k_class_name = "Storage";
constexpr std::string_view k_read_unit = "Storage://read";
constexpr std::string_view k_script_mark = ".orv";
constexpr std::string_view k_all_entries = "*.*";
// The key byte of scrambled records. Above 0x75, so a stored "\n" at the end of a scrambled
// record can only be the line end of writeln: the last byte of a serialised text is ASCII.
constexpr uint8_t k_record_key = 0x9D;
constexpr size_t k_line_limit = 65536;
constexpr size_t k_line_piece = 255;
constexpr int64_t k_int_max = std::numeric_limits<int32_t>::max();
constexpr double k_lock_poll_ms = 10;

// Other script threads run during the pause and may close or reopen the record: false when
// the descriptor is no longer the one the caller was using.
bool pause_before_retry(const int& handle, double ms = g_file_retry_pause_ms) {
  int before = handle;
  if (g_cooperative_sleep)
    g_cooperative_sleep(ms);
  else
    platform::sleep_ms(ms);
  return handle == before && handle >= 0;
}

}  // namespace

// ---- the file record ----

bool file_record::open(const std::string& path, bool write, bool create, bool lock) {
  close();
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  int fd = platform::file_open(path.c_str(), platform::file_access::read);
  int64_t end = 0;
  if (fd < 0) {
    if (write && create) fd = platform::file_open(path.c_str(), platform::file_access::create_read_write);
  } else {
    if (write) {
      platform::file_close(fd);
      fd = platform::file_open(path.c_str(), platform::file_access::read_write);
    }
    if (fd >= 0) {
      end = std::max<int64_t>(platform::file_seek(fd, 0, true), 0);
      platform::file_seek(fd, 0);
    }
  }
  if (fd < 0) return false;
  handle_ = fd;
  size_ = end;
  position_ = 0;
  writable_ = write;
  if (lock && !this->lock()) {
    close();
    return false;
  }
  return true;
}

bool file_record::close() {
  if (!is_open()) return false;
  unlock();
  platform::file_close(handle_);
  handle_ = -1;
  size_ = 0;
  position_ = 0;
  writable_ = false;
  return true;
}

// Each of the attempts a pause apart is a blocking wait of its own: the lock is polled in
// short steps through the pause, so a waiter gets it as soon as the holder lets go, and gives
// up when all the pauses have passed.
bool file_record::lock() {
  if (!is_open()) return false;
  if (locked()) return true;
  const double step = std::min(g_file_retry_pause_ms, k_lock_poll_ms);
  const double budget = (k_lock_attempts - 1) * g_file_retry_pause_ms;
  for (double waited = 0;; waited += step) {
    platform::lock_result r = platform::file_try_lock(handle_, writable_);
    if (r == platform::lock_result::failed) return false;  // waiting cannot help
    if (r == platform::lock_result::locked) {
      lock_count_ = -1;
      int64_t end = platform::file_seek(handle_, 0, true);
      if (end >= 0) size_ = end;
      seek_to(position_);
      return true;
    }
    if (waited >= budget || !pause_before_retry(handle_, step)) return false;
  }
}

void file_record::unlock() {
  if (!is_open() || !locked()) return;
  platform::file_unlock(handle_);
  lock_count_ = 0;
}

bool file_record::seek_to(int64_t at) {
  int64_t r = platform::file_seek(handle_, at);
  if (r < 0) return false;
  position_ = r;
  return true;
}

bool file_record::seek(int64_t at) { return is_open() && at >= 0 && seek_to(at); }

int64_t file_record::read(char* into, int64_t n) {
  if (!is_open() || n <= 0) return is_open() ? 0 : -1;
  const int fd = handle_;
  int64_t done = 0;
  int failures = 0;
  bool failed = false;
  while (done < n) {
    size_t piece = size_t(std::min<int64_t>(n - done, int64_t(1) << 30));
    int64_t r = platform::file_read(handle_, into + done, piece);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == 0) break;  // the end of the file
    if (!platform::last_error_transient() || ++failures > k_io_retries ||
        !pause_before_retry(handle_)) {
      failed = true;
      break;
    }
  }
  if (handle_ == fd) position_ += done;
  return failed && done == 0 ? -1 : done;
}

int64_t file_record::write(const char* from, int64_t n) {
  if (!is_open() || !writable_ || n <= 0) return 0;
  const int fd = handle_;
  int64_t done = 0;
  int failures = 0;
  while (done < n) {
    size_t piece = size_t(std::min<int64_t>(n - done, int64_t(1) << 30));
    int64_t r = platform::file_write(handle_, from + done, piece);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == 0 || !platform::last_error_transient() || ++failures > k_io_retries ||
        !pause_before_retry(handle_))
      break;
  }
  if (handle_ != fd) return done;  // closed by another script thread meanwhile
  position_ += done;
  size_ = std::max(size_, position_);
  return done;
}

int64_t file_record::read_at(int64_t at, char* into, int64_t n) {
  if (!is_open() || at < 0 || n <= 0) return is_open() ? 0 : -1;
  int64_t done = 0;
  int failures = 0;
  while (done < n) {
    size_t piece = size_t(std::min<int64_t>(n - done, int64_t(1) << 30));
    int64_t r = platform::file_read_at(handle_, into + done, piece, at + done);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == 0) break;
    if (!platform::last_error_transient() || ++failures > k_io_retries ||
        !pause_before_retry(handle_))
      return done == 0 ? -1 : done;
  }
  return done;
}

int64_t file_record::write_at(int64_t at, const char* from, int64_t n) {
  if (!is_open() || !writable_ || at < 0 || n <= 0) return 0;
  const int fd = handle_;
  int64_t done = 0;
  int failures = 0;
  while (done < n) {
    size_t piece = size_t(std::min<int64_t>(n - done, int64_t(1) << 30));
    int64_t r = platform::file_write_at(handle_, from + done, piece, at + done);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == 0 || !platform::last_error_transient() || ++failures > k_io_retries ||
        !pause_before_retry(handle_))
      break;
  }
  if (handle_ == fd) size_ = std::max(size_, at + done);
  return done;
}

bool file_record::truncate(int64_t length) {
  if (!is_open() || !writable_ || length < 0) return false;
  if (!platform::file_truncate(handle_, length)) return false;
  size_ = length;
  return true;
}

// ---- paths ----

bool script_path_guarded(std::string_view path) {
  return path.find(k_script_mark) != std::string_view::npos && !system_lock_open();
}

bool make_directories(const std::string& path) {
  bool last = true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    last = platform::make_directory(path.substr(0, slash).c_str());
  return last;
}

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// "*" and "?" wildcards, letters in either case. Backtracks only to the last "*", so the work
// stays within pattern length times name length.
bool glob(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0, star = std::string_view::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && fold(p[pi]) == fold(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ni;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || pattern == "*" || pattern == k_all_entries) return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      glob(pattern.substr(0, pattern.size() - 2), name))
    return true;
  if (pattern.back() == '.' && pattern.find_first_not_of('.') != std::string_view::npos)
    return name.find('.') == std::string_view::npos &&
           glob(pattern.substr(0, pattern.size() - 1), name);
  return glob(pattern, name);
}

// ---- records ----

bool make_record(std::string_view serial, uint8_t key, bool line_end, std::string& out) {
  int64_t data = int64_t(serial.size()) + (key ? 3 : 0) + (line_end ? 1 : 0);
  if (data >= k_record_limit) return false;
  out.clear();
  out.reserve(size_t(data) + 2);
  out += char(data & 0xFF);
  out += char((data >> 8) & 0xFF);
  if (key) {
    out += "#+";
    out += char(key);
    text s = scramble(serial.data(), serial.size(), key);
    out.append(s.c_str(), s.length());
  } else {
    out.append(serial);
  }
  if (line_end) out += '\n';
  return true;
}

std::string record_text(std::string_view data) {
  std::string t(data.substr(0, std::min(data.size(), data.find('\0'))));
  if (t.size() >= 3 && t.compare(0, 2, "#+") == 0) {
    if (t.size() > 3 && t.back() == '\n') t.pop_back();
    char* end = unscramble(t.data(), long(t.size()) - 3);
    t.resize(size_t(end - t.data()));
  }
  return t;
}

// ---- the class ----

namespace {

bool g_raise_errors = false;  // the exception switch

const builtin* storage_record() {
  static const builtin* r = find_record(k_class_table, k_class_name);
  return r;
}

file_record* record_of(const object* o) {
  for (const object* x = o; x; x = x->super_instance()) {
    auto* e = dynamic_cast<const Equipment*>(x);
    if (e && e->is_instance() && e->record() == storage_record() && e->native_data())
      return static_cast<file_record*>(e->native_data());
  }
  return nullptr;
}

// The file of the instance a method entity was reached through; null through the class.
file_record* file_of(Equipment* method) {
  pcbel* p = method ? method->parent() : nullptr;
  variable* v = p ? p->as_variable() : nullptr;
  return record_of(v ? v->as_object() : nullptr);
}

// A Storage error: an IOException when the switch is on. With `loud`, a warning otherwise,
// for the refusals a script must not miss.
void storage_error(std::string_view detail, std::string_view path = {}, bool loud = false) {
  text m(k_msg_prefix);
  m.append(detail);
  if (detail == k_msg_open_failed) {
    m.append(path);
    m.append(k_msg_open_failed_end);
  }
  if (g_raise_errors)
    raise_io_exception(m.view());
  else if (loud)
    report_warning(m.view());
}

// A size or position as a script value; undefined (refused loudly) beyond 32 bits.
variant int_answer(int64_t v) {
  if (v > k_int_max) {
    storage_error(k_msg_too_large, {}, true);
    return variant();
  }
  return variant(int32_t(v));
}

// ---- arguments ----

bool int_arg(argument* args, int32_t i, int64_t& out, bool reals = false) {
  if (i >= arg_count(args)) return false;
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) {
    out = v.as_int();
    return true;
  }
  if (reals && v.is(vtype::real)) {
    double d = v.as_real();
    if (!(d == d)) return false;
    out = d >= 2147483647.0 ? k_int_max : d <= -2147483648.0 ? INT32_MIN : int64_t(d);
    return true;
  }
  return false;
}

// Moves to argument i when it is an integer of 0 or more.
void position_arg(file_record& f, argument* args, int32_t i, bool reals = false) {
  int64_t at;
  if (int_arg(args, i, at, reals) && at >= 0) f.seek(at);
}

// Argument i as a path: a non-empty string without zero bytes.
bool path_arg(argument* args, int32_t i, std::string& out) {
  variant v = arg_value(args, i);
  if (!v.is(vtype::string) || v.as_string().empty()) return false;
  out.assign(v.as_string().view());
  return out.find('\0') == std::string::npos;
}

int32_t mode_arg(argument* args, int32_t i) {
  int64_t m;
  return int_arg(args, i, m) ? int32_t(m) : k_open_read;
}

object* calling_context() {
  variable* v = g_scan.body ? g_scan.body->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  return o ? o : g_root_object;
}

// ---- method plumbing ----

using method_fn = variant (*)(file_record& f, argument* args);
enum class when_closed { run, answer_false, answer_zero };

// Runs F on the instance's file. Through the class: undefined, and an error under strict
// checking. On a closed file the answer of its row, with the "Not opened" error.
template <method_fn F, when_closed C = when_closed::run>
variant& method(variant& out, Equipment* self, argument* args) {
  file_record* f = file_of(self);
  if (!f) {
    if (g_warning_level != 0) report_error(k_msg_no_class_method);
    return out = variant();
  }
  if (C != when_closed::run && !f->is_open()) {
    storage_error(k_msg_not_opened);
    return out = C == when_closed::answer_false ? variant(false) : variant(int32_t(0));
  }
  return out = F(*f, args);
}

// Opens as `open` and the constructor do once the password rule has passed.
bool open_path(file_record& f, const std::string& path, int32_t mode, bool write) {
  bool create = mode & k_open_create;
  if (create && (mode & k_open_mkdir) && path.find('/') != std::string::npos)
    make_directories(path);
  if (f.open(path, write, create, mode & k_open_lock)) return true;
  storage_error(k_msg_open_failed, path);
  return false;
}

// ---- opening and locking ----

variant open(file_record& f, argument* args) {
  std::string path;
  bool named = path_arg(args, 0, path);
  if (named && script_path_guarded(path)) return false;
  f.close();
  if (!named) {
    variant given = arg_value(args, 0);
    storage_error(k_msg_open_failed, given.is(vtype::string) ? given.as_string().view() : "");
    return false;
  }
  int32_t mode = mode_arg(args, 1);
  return open_path(f, path, mode, mode & (k_open_write | k_open_create | k_open_mkdir));
}

variant close(file_record& f, argument*) { return int32_t(f.close() ? 0 : -1); }
variant lock(file_record& f, argument*) { return f.lock(); }

variant unlock(file_record& f, argument*) {
  f.unlock();
  return true;
}

variant flush(file_record& f, argument*) { return int32_t(f.is_open() ? 0 : -1); }

variant encript(file_record& f, argument* args) {
  bool before = f.scramble_key != 0;
  variant on = arg_value(args, 0);
  if (on.is(vtype::boolean)) f.scramble_key = on.as_int() ? k_record_key : 0;
  return before;
}

// ---- positions ----

variant index(file_record& f, argument* args) {
  int64_t before = f.position();
  position_arg(f, args, 0);
  return int_answer(before);
}

variant length(file_record& f, argument*) { return int_answer(f.size()); }
variant is_eof(file_record& f, argument*) { return !f.is_open() || f.position() >= f.size(); }
variant is_open(file_record& f, argument*) { return f.is_open(); }

// ---- bytes and text ----

// How many bytes a read of argument i asks for: up to the known size, 0 when negative.
int64_t read_count(file_record& f, argument* args, int32_t i, bool reals) {
  int64_t limit = std::max<int64_t>(f.size() - f.position(), 0);
  int64_t n;
  if (!int_arg(args, i, n, reals)) return limit;
  return std::clamp<int64_t>(n, 0, limit);
}

variant get(file_record& f, argument* args) {
  position_arg(f, args, 1);
  int64_t n = read_count(f, args, 0, false);
  if (n > k_buffer_max_capacity) {
    storage_error(k_msg_too_large, {}, true);
    return false;
  }
  variant out = new_buffer_value(nullptr, 0, size_t(n));
  buffer_data* b = buffer_of(out);
  if (!b) return false;
  int64_t got = f.read(b->data, n);
  if (got < 0) {
    storage_error(k_msg_read_failed);
    got = 0;
  }
  b->length = int32_t(got);
  return out;
}

variant get_text(file_record& f, argument* args) {
  position_arg(f, args, 1, true);
  int64_t n = read_count(f, args, 0, true);
  if (uint64_t(n) > k_max_text_length) {
    storage_error(k_msg_too_large, {}, true);
    return false;
  }
  std::string bytes(size_t(n), '\0');
  int64_t got = f.read(bytes.data(), n);
  if (got < 0) {
    storage_error(k_msg_read_failed);
    got = 0;
  }
  return text(bytes.data(), size_t(got));
}

variant get_text_line(file_record& f, argument* args) {
  position_arg(f, args, 0);
  std::string line;
  char piece[k_line_piece];
  while (line.size() < k_line_limit) {
    int64_t got = f.read(piece, int64_t(std::min(k_line_piece, k_line_limit - line.size())));
    if (got <= 0) break;
    if (const void* lf = std::memchr(piece, '\n', size_t(got))) {
      size_t keep = size_t(static_cast<const char*>(lf) - piece) + 1;
      line.append(piece, keep);
      f.seek(f.position() - (got - int64_t(keep)));
      break;
    }
    line.append(piece, size_t(got));
  }
  return text(line.data(), line.size());
}

// Writes all of `bytes` at the position. On a short write the error is raised and, when the
// write was appending, the file is cut back to its old end so no partial data stays.
bool write_whole(file_record& f, std::string_view bytes, bool undo_append) {
  int64_t start = f.position();
  int64_t old_size = f.size();
  int64_t done = f.write(bytes.data(), int64_t(bytes.size()));
  if (done == int64_t(bytes.size())) return true;
  if (undo_append && done > 0 && start >= old_size && f.truncate(old_size)) f.seek(start);
  storage_error(k_msg_write_failed, {}, true);
  return false;
}

variant put(file_record& f, argument* args) {
  if (!f.writable()) return int32_t(0);
  position_arg(f, args, 1);
  variant v = arg_value(args, 0);
  std::string_view bytes;
  if (buffer_data* b = buffer_of(v))
    bytes = std::string_view(b->data, size_t(b->length));
  else if (v.is(vtype::string))
    bytes = v.as_string().view();
  else
    return int32_t(0);
  int64_t start = f.position();
  if (!write_whole(f, bytes, false)) return int_answer(f.position() - start);
  return int32_t(bytes.size());
}

// ---- records ----

variant read_record(file_record& f, argument* args) {
  position_arg(f, args, 0);
  unsigned char head[2];
  if (f.read(reinterpret_cast<char*>(head), 2) != 2) return variant();
  int64_t length = head[0] | (head[1] << 8);
  std::string data(size_t(length), '\0');
  if (f.read(data.data(), length) != length) {
    storage_error(k_msg_broken_record, {}, true);
    return variant();
  }
  return read_serial(record_text(data), k_read_unit, calling_context(), true);
}

variant read_length(file_record& f, argument* args) {
  position_arg(f, args, 0);
  int64_t start = f.position();
  unsigned char head[2];
  int64_t got = f.read(reinterpret_cast<char*>(head), 2);
  f.seek(start);
  if (got != 2) return variant();
  return int32_t(head[0] | (head[1] << 8));
}

template <bool LineEnd>
variant write_record(file_record& f, argument* args) {
  if (!f.writable()) return int32_t(0);
  position_arg(f, args, 1);
  text serial = serialize(arg_value(args, 0), true, false);
  std::string record;
  if (!make_record(serial.view(), f.scramble_key, LineEnd, record)) {
    storage_error(k_msg_record_too_long, {}, true);
    return int32_t(0);
  }
  if (!write_whole(f, record, true)) return int32_t(0);
  return int32_t(record.size());
}

variant write_over(file_record& f, argument* args) {
  position_arg(f, args, 1);
  int64_t start = f.position();
  unsigned char head[2];
  if (f.read(reinterpret_cast<char*>(head), 2) != 2) {
    f.seek(start);
    return variant();
  }
  int64_t room = head[0] | (head[1] << 8);
  text serial = serialize(arg_value(args, 0), true, false);
  std::string data;
  if (f.scramble_key) {
    data = "#+";
    data += char(f.scramble_key);
    text s = scramble(serial.c_str(), serial.length(), f.scramble_key);
    data.append(s.c_str(), s.length());
  } else {
    data.assign(serial.view());
  }
  if (!f.writable()) {
    f.seek(start);
    return int32_t(0);
  }
  if (int64_t(data.size()) > room) {
    f.seek(start);
    return variant();
  }
  int64_t written = int64_t(data.size());
  if (written < room) data += '\0';  // where a shorter text ends
  if (!write_whole(f, data, false)) return int32_t(0);
  f.seek(start + 2 + room);
  return int32_t(written + 2);
}

variant& write_length(variant& out, Equipment*, argument* args) {
  return out = int_answer(int64_t(serialize(arg_value(args, 0), true, false).length()) + 2);
}

variant& switch_exceptions(variant& out, bool on) {
  out = variant(g_raise_errors);
  g_raise_errors = on;
  return out;
}
variant& enable_except(variant& out, Equipment*, argument*) { return switch_exceptions(out, true); }
variant& disable_except(variant& out, Equipment*, argument*) {
  return switch_exceptions(out, false);
}

// ---- path operations ----

variant& is_exist(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path)) return out = variant(false);
  int fd = platform::file_open(path.c_str(), platform::file_access::read);
  platform::file_close(fd);
  return out = variant(fd >= 0);
}

variant& get_size(variant& out, Equipment*, argument* args) {
  std::string path;
  platform::file_status st;
  if (!path_arg(args, 0, path) || !platform::file_stat(path.c_str(), st)) return out = variant();
  return out = int_answer(st.size);
}

variant& get_time(variant& out, Equipment*, argument* args) {
  std::string path;
  platform::file_status st;
  if (!path_arg(args, 0, path) || !platform::file_stat(path.c_str(), st)) return out = variant();
  variant which = arg_value(args, 1);
  std::string_view w = which.is(vtype::string) ? which.as_string().view() : std::string_view();
  return out = variant(w == "ACCESS" ? st.access_ms : w == "CREATE" ? st.create_ms : st.modify_ms);
}

variant& set_time(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path)) return out = variant(false);
  variant ms = arg_value(args, 1);
  double at = ms.is(vtype::real) ? ms.as_real() : 0;
  return out = variant(platform::file_set_times(path.c_str(), ms.is(vtype::real) ? &at : nullptr));
}

variant& rename(variant& out, Equipment*, argument* args) {
  std::string from, to;
  if (!path_arg(args, 0, from) || !path_arg(args, 1, to)) return out = variant(false);
  if (script_path_guarded(from) || script_path_guarded(to)) return out = variant(false);
  return out = variant(platform::rename_path(from.c_str(), to.c_str()));
}

// A relative path of `remove` is taken from the running script's folder when the web server
// names the script.
std::string removal_path(const std::string& path) {
  bool relative = path.find(':') == std::string::npos && path[0] != '/' && path[0] != '\\';
  const char* translated = platform::env("PATH_TRANSLATED");
  if (!relative || !translated || !*translated) return path;
  std::string_view t(translated);
  size_t mark = t.rfind(k_script_mark);
  size_t sep = t.find_last_of("/\\", mark == std::string_view::npos ? t.npos : mark);
  if (sep == std::string_view::npos) return path;
  std::string full(t.substr(0, sep + 1));
  full += path;
  return full;
}

variant& remove(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path) || script_path_guarded(path)) return out = variant(false);
  return out = variant(platform::remove_file(removal_path(path).c_str()));
}

variant& mkdir(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path)) return out = variant(false);
  return out = variant(make_directories(path));
}

variant& rmdir(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path)) return out = variant(false);
  return out = variant(platform::remove_directory(path.c_str()));
}

variant& chdir(variant& out, Equipment*, argument* args) {
  std::string path;
  if (!path_arg(args, 0, path)) return out = variant(false);
  return out = variant(platform::change_dir(path.c_str()));
}

// The attribute letters of an entry, in the order A C D H N R S.
std::string attribute_letters(const platform::dir_entry& e) {
  std::string letters;
  if (e.directory) letters += 'D';
  if (e.name.size() > 1 && e.name[0] == '.' && e.name != "..") letters += 'H';
  if (letters.empty() && !e.read_only && !e.special) letters += 'N';
  if (e.read_only) letters += 'R';
  if (e.special) letters += 'S';
  return letters;
}

// Names sorted byte by byte after "." and "..", as file systems that keep their directories
// sorted list them; the order readdir gives depends on the file system.
bool entry_before(const platform::dir_entry& a, const platform::dir_entry& b) {
  auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
  if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
  return a.name < b.name;
}

variant& list(variant& out, Equipment*, argument* args) {
  variant p = arg_value(args, 0);
  std::string pattern = p.is(vtype::string) && !p.as_string().empty()
                            ? std::string(p.as_string().view())
                            : std::string(k_all_entries);
  std::string folder = ".";
  size_t slash = pattern.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : pattern.substr(0, slash);
    pattern.erase(0, slash + 1);
  }
  std::vector<platform::dir_entry> entries;
  if (folder.find('\0') != std::string::npos ||
      !platform::list_directory(folder.c_str(), entries))
    return out = variant(text());
  std::sort(entries.begin(), entries.end(), entry_before);
  bool attributes = arg_true(args, 1);
  std::string names;
  for (const platform::dir_entry& e : entries) {
    if (!pattern_matches(pattern, e.name)) continue;
    if (!names.empty()) names += '/';
    names += e.name;
    if (attributes) {
      names += ':';
      names += attribute_letters(e);
    }
  }
  return out = variant(text(names.data(), names.size()));
}

struct mode_constant {
  std::string_view name;
  int32_t value;
};
constexpr mode_constant k_modes[] = {
    {"READ", k_open_read}, {"WRITE", k_open_write}, {"CREATE", k_open_create},
    {"LOCK", k_open_lock}, {"MKDIR", k_open_mkdir},
};

}  // namespace

extern const builtin k_storage_members[] = {
    {.name = "open", .call = method<open>},
    {.name = "close", .call = method<close>},
    {.name = "lock", .call = method<lock, when_closed::answer_false>},
    {.name = "unlock", .call = method<unlock>},
    {.name = "get", .call = method<get, when_closed::answer_false>},
    {.name = "put", .call = method<put, when_closed::answer_zero>},
    {.name = "getText", .call = method<get_text, when_closed::answer_false>},
    {.name = "getTextLine", .call = method<get_text_line, when_closed::answer_false>},
    {.name = "encript", .call = method<encript>},
    {.name = "flush", .call = method<flush>},
    {.name = "index", .call = method<index>},
    {.name = "length", .call = method<length>},
    {.name = "isEof", .call = method<is_eof>},
    {.name = "isOpen", .call = method<is_open>},
    {.name = "read", .call = method<read_record, when_closed::answer_false>},
    {.name = "readLength", .call = method<read_length, when_closed::answer_false>},
    {.name = "write", .call = method<write_record<false>, when_closed::answer_zero>},
    {.name = "writeln", .call = method<write_record<true>, when_closed::answer_zero>},
    {.name = "writeOver", .call = method<write_over, when_closed::answer_zero>},
    {.name = "writeLength", .call = write_length},
    {.name = "enableExcept", .call = enable_except},
    {.name = "disableExcept", .call = disable_except},
    {.name = "isExist", .call = is_exist},
    {.name = "getSize", .call = get_size},
    {.name = "getTime", .call = get_time},
    {.name = "setTime", .call = set_time},
    {.name = "rename", .call = rename},
    {.name = "remove", .call = remove},
    {.name = "mkdir", .call = mkdir},
    {.name = "rmdir", .call = rmdir},
    {.name = "chdir", .call = chdir},
    {.name = "list", .call = list},
    {},
};

// new Storage([path[, mode]]): a closed file, opened as `open` does when a path is given. The
// password rule for scripts holds here as in `open`; write is asked by WRITE or CREATE.
void* storage_construct(Equipment*, argument* args) {
  auto* f = new file_record;
  std::string path;
  if (path_arg(args, 0, path) && !script_path_guarded(path)) {
    int32_t mode = mode_arg(args, 1);
    open_path(*f, path, mode, mode & (k_open_write | k_open_create));
  }
  return f;
}

void storage_release(void* native) { delete static_cast<file_record*>(native); }

// One variable per constant: an expression that reads two of them (CREATE + MKDIR) holds
// both at once.
variable* storage_resolve(Equipment*, std::string_view name) {
  static variable* answers[std::size(k_modes)] = {};
  for (size_t i = 0; i < std::size(k_modes); ++i) {
    if (k_modes[i].name != name) continue;
    if (!answers[i]) {
      answers[i] = new variable(text("$storage_mode"));
      answers[i]->store(variant(k_modes[i].value));
      builtin_cache()->append_child(answers[i]);
    }
    return answers[i];
  }
  return nullptr;
}

}  // namespace orv
