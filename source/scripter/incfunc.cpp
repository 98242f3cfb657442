// Global functions, SYSTEM and System.
//
// Handlers never fail on argument types: each row decides what a wrong type gives (mostly the
// undefined value or a converted one). Programs run only while the system password lock is
// open; a closed lock raises a RuntimeException and runs nothing. No handler keeps a fixed-size
// copy of script text: command lines, paths and user ids are held whole.
#include "scripter/incfunc.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "document.h"
#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/report.h"
#include "scripter/serial.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_unmatch_password = "Unmatch System password";

// The pass phrase that opens the lock.
constexpr std::string_view k_pass_phrase = "SUF Yjxbksggjt vlzuhwbpa";
// Nested objects deeper than this are written as null by toJSON (a cycle ends there).
constexpr int k_json_max_depth = 64;

// The last id given to USER_ID, kept even when it is wrong. The lock is open only while this
// equals the pass phrase, so a wrong id given later closes a lock that an earlier call opened.
text g_user_id;

// A string is taken as it is; any other type goes through its text form.
text text_of(const variant& v) { return v.is(vtype::string) ? v.as_string() : v.to_text(); }

// Reports a closed lock; true when the lock is open.
bool lock_open_or_raise() {
  // Callers return the undefined value when this gives false, so a closed lock runs no program at
  // all.
  if (system_lock_open()) return true;
  raise_runtime_exception(k_msg_unmatch_password);
  return false;
}

// Saturates instead of overflowing, and cuts toward zero inside the range. For example, 3e9 gives
// 2147483647, -5e9 gives -2147483648, -2.7 gives -2 and NaN gives 0.
int32_t real_to_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}

// ---- output ----

variant& write_args(variant& out, argument* args, bool line_end) {
  // Each argument is written in order with no separator between them, so write("a", 1) writes
  // "a1".
  for (int32_t i = 0; i < arg_count(args); ++i) document::write(text_of(arg_value(args, i)));
  if (line_end) document::write_line_end();
  // Both write and writeln evaluate to the empty string.
  return out = variant(text());
}

variant& fn_write(variant& out, Equipment*, argument* args) {
  return write_args(out, args, false);
}
variant& fn_writeln(variant& out, Equipment*, argument* args) {
  return write_args(out, args, true);
}

// ---- conversions ----

// toString(v[, fmt]): the format reaches the number conversion only when it is a string.
variant& fn_to_string(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  variant fmt = arg_value(args, 1);
  // A non-string format is passed as null, so toString(5, 2) converts as toString(5) does.
  return out = variant(v.to_text(fmt.is(vtype::string) ? fmt.as_string().c_str() : nullptr));
}

variant& fn_to_int_value(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  switch (v.type()) {
    // Reals saturate through real_to_int rather than wrapping. Undefined, null, objects and arrays
    // give 0.
    case vtype::real: return out = variant(real_to_int(v.as_real()));
    case vtype::string: return out = variant(text_to_int(v.as_string().view()));
    case vtype::integer:
    case vtype::boolean: return out = variant(v.as_int());
    default: return out = variant(int32_t(0));
  }
}

variant& fn_to_real_value(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  switch (v.type()) {
    // A real is returned unchanged; any type not handled below gives 0.0.
    case vtype::real: return out = v;
    case vtype::string: return out = variant(text_to_real(v.as_string().view()));
    case vtype::integer:
    case vtype::boolean: return out = variant(double(v.as_int()));
    default: return out = variant(0.0);
  }
}

variant& fn_parse_int(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // Unlike toIntValue, a number argument is not converted: parseInt(3.9) gives 0.
  return out = variant(v.is(vtype::string) ? text_to_int(v.as_string().view()) : int32_t(0));
}

variant& fn_parse_real(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  return out = variant(v.is(vtype::string) ? text_to_real(v.as_string().view()) : 0.0);
}

// ---- time ----

double seconds_of(const variant& v) {
  if (v.is(vtype::integer)) return v.as_int();
  if (v.is(vtype::real)) return v.as_real();
  return 0;
}

variant& fn_sleep(variant& out, Equipment*, argument* args) {
  // The argument is in seconds and may be fractional: sleep(1.5) waits 1500 ms. Any non-number
  // waits 0 ms.
  double ms = seconds_of(arg_value(args, 0)) * 1000.0;
  // When a cooperative sleep hook is installed, it takes the wait instead of blocking the process.
  if (g_cooperative_sleep)
    g_cooperative_sleep(ms);
  else
    platform::sleep_ms(ms);
  return out = variant();
}

variant& fn_watchdog(variant& out, Equipment*, argument* args) {
  // Elapsed time is read before any re-arming, so the result always covers the period that is now
  // ending.
  double elapsed = watchdog_elapsed();
  // Without an argument, or with a null one, the watchdog stays armed as it was.
  if (variant v = arg_value(args, 0); !v.is_null()) watchdog_arm(seconds_of(v));
  return out = variant(elapsed);
}

// ---- environment ----

variant& fn_getenv(variant& out, Equipment*, argument* args) {
  text name = text_of(arg_value(args, 0));
  const char* value = platform::env(name.c_str());
  // A variable that is not set reads as the empty string, the same as one set to empty.
  return out = variant(text(value ? value : ""));
}

variant& fn_user_id(variant& out, Equipment*, argument* args) {
  text id = text_of(arg_value(args, 0));
  // The id is stored whether or not it matches. The call gives the id back only when it opens the
  // lock, and the undefined value otherwise.
  return out = set_user_id(id) ? variant(id) : variant();
}

variant& fn_try_nest(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(g_try_nesting));
}

variant& fn_on_web(variant& out, Equipment*, argument*) {
  const char* server = platform::env("SERVER_NAME");
  // True only when SERVER_NAME is set and non-empty.
  return out = variant(server != nullptr && *server != '\0');
}

// ---- type tests ----

template <vtype T>
variant& fn_is(variant& out, Equipment*, argument* args) {
  return out = variant(arg_value(args, 0).is(T));
}

variant& fn_is_number(variant& out, Equipment*, argument* args) {
  return out = variant(arg_value(args, 0).is_number());
}

variant& fn_is_nan(variant& out, Equipment*, argument* args) {
  // True for any value that is not an integer or real, strings of digits included.
  return out = variant(!arg_value(args, 0).is_number());
}

// ---- objects ----

// The run-long built-ins and the root stay; anything else referred to is destroyed.
variant& fn_delete_object(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  variable* e = v.entity();
  object* o = e ? e->as_object() : nullptr;
  // Refuses the root, any entity under the built-in cache, and an object already being destroyed,
  // so nothing is destroyed twice. Non-objects also give false.
  if (!o || o == g_root_object || (g_is_registered_builtin && g_is_registered_builtin(o)) ||
      o->in_destruction())
    return out = variant(false);
  destroy(o);
  return out = variant(true);
}

// ---- escapes and Base64 ----

variant& fn_escape(variant& out, Equipment*, argument* args) {
  return out = variant(escape_text(text_of(arg_value(args, 0))));
}

variant& fn_unescape(variant& out, Equipment*, argument* args) {
  return out = variant(unescape_text(text_of(arg_value(args, 0))));
}

variant bytes_result(const std::string& bytes, size_t capacity) {
  // With a Buffer hook installed, the bytes become a Buffer with room for `capacity` bytes;
  // without one, bytes_value gives them as plain text.
  return bytes_value(bytes.data(), bytes.size(), capacity);
}

variant& fn_encode64(variant& out, Equipment*, argument* args) {
  const char* bytes = nullptr;
  size_t length = 0;
  // Only a value the Buffer hook accepts gives bytes. Anything else, or no hook at all, gives the
  // undefined value.
  if (!buffer_bytes(arg_value(args, 0), bytes, length)) return out = variant();
  return out = variant(base64_encode(bytes, length));
}

variant& fn_decode64(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // An empty or non-string argument gives undefined rather than an empty result.
  if (!v.is(vtype::string) || v.as_string().empty()) return out = variant();
  const text& s = v.as_string();
  return out = bytes_result(base64_decode(s.c_str(), s.length()), s.length());
}

// ---- programs ----

variant run_pipe(const variant& command) {
  std::string bytes;
  // Output is read up to k_pipe_limit bytes. A failed run gives the undefined value.
  if (!platform::run_capture(text_of(command).c_str(), k_pipe_limit, bytes)) return variant();
  return bytes_result(bytes, k_pipe_limit);
}

variant& fn_pipe(variant& out, Equipment*, argument* args) {
  if (!lock_open_or_raise()) return out = variant();
  return out = run_pipe(arg_value(args, 0));
}

variant& fn_system(variant& out, Equipment*, argument* args) {
  if (!lock_open_or_raise()) return out = variant();
  // With a true second argument, system captures the output as pipe does. Otherwise it returns the
  // shell's status code.
  if (arg_true(args, 1)) return out = run_pipe(arg_value(args, 0));
  // Pending document text is pushed out first, so it comes before anything the command writes
  // itself.
  document::flush();
  return out = variant(int32_t(platform::run_shell(text_of(arg_value(args, 0)).c_str())));
}

// The command line is cut at every run of blanks; there is no quoting.
variant& fn_exec(variant& out, Equipment*, argument* args) {
  if (!lock_open_or_raise()) return out = variant();
  text line = text_of(arg_value(args, 0));
  std::vector<std::string> words;
  const char* p = line.c_str();
  const char* end = p + line.length();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    // Runs of spaces and tabs yield no empty words. For example, "ls  -l\tdir" spawns ["ls", "-l",
    // "dir"], and a blank line spawns an empty word list.
    if (p > start) words.emplace_back(start, size_t(p - start));
  }
  return out = variant(int32_t(platform::spawn(words)));
}

variant& fn_wait(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  // Only an integer process id is waited on; any other argument gives -1 without waiting.
  return out = variant(int32_t(v.is(vtype::integer) ? platform::wait_process(v.as_int()) : -1));
}

variant& fn_getpid(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(platform::process_id()));
}

variant& fn_get_version(variant& out, Equipment*, argument*) {
  return out = variant(version_text());
}

// ---- log and diagnostics ----

// Returns the path in force before the call.
variant& fn_logpath(variant& out, Equipment*, argument* args) {
  out = variant(log::path());
  // The old path is captured before the change, so logpath("x") reports the path it replaces.
  if (arg_count(args) > 0) log::set_path(text_of(arg_value(args, 0)).view());
  return out;
}

variant& fn_log(variant& out, Equipment*, argument* args) {
  int32_t n = arg_count(args);
  // The time stamp starts the entry. The second argument to append is true only for the last
  // piece, so the line ends after the final argument, or right after the stamp when there are
  // none.
  log::append(log::stamp(false).view(), n == 0);
  for (int32_t i = 0; i < n; ++i) log::append(text_of(arg_value(args, i)).view(), i == n - 1);
  return out = variant(true);
}

variant& fn_inspect(variant& out, Equipment*, argument* args) {
  text report_text = arg_value(args, 0).to_text();
  // Only a boolean true second argument reports the value as a warning; everything else reports it
  // as an error.
  if (arg_true(args, 1))
    ORV_WARNING(report_text.view());
  else
    ORV_ERROR(report_text.view());
  return out = variant();
}

// ---- System ----

variant& fn_type_name(variant& out, Equipment*, argument* args) {
  return out = variant(arg_value(args, 0).upper_type_name());
}

variant& fn_to_json(variant& out, Equipment*, argument* args) {
  return out = variant(to_json(arg_value(args, 0)));
}

void append_json(text& out, const variant& value, int depth);

void append_json_entity(text& out, object* o, bool is_array, int depth) {
  bool has_named = false;
  // Stops at the first child that has a name. A single named member is enough to decide the form.
  for (pcbel* c = o->first_child(); c && !has_named; c = c->next_sibling())
    has_named = !c->name().empty();
  int32_t n = is_array ? o->length() : 0;
  // An array is written as a list when it has elements or has no named members, so an empty array
  // with no names gives "[]".
  if (is_array && (n > 0 || !has_named)) {
    out.append("[", 1);
    for (int32_t i = 0; i < n; ++i) {
      if (i) out.append(",", 1);
      // An element that cannot be read is written as null, so every position up to the length
      // stays in place.
      if (variant e; o->element_value(i, e))
        append_json(out, e, depth + 1);
      else
        out.append("null", 4);
    }
    out.append("]", 1);
    return;
  }
  // An Array with named members and no elements ({a: 1}) is an object, not an empty list.
  out.append("{", 1);
  bool first = true;
  for (pcbel* c = o->first_child(); c; c = c->next_sibling()) {
    variable* m = c->as_variable();
    if (!m || c->name().empty() || c->name()[0] == '$') continue;  // "$" names are internal
    if (object* mo = m->as_object(); mo && (mo->kind() & k_mask_executable_scope))
      continue;  // methods and functions have no JSON form
    if (!first) out.append(",", 1);
    first = false;
    append_quoted(out, c->name().c_str(), c->name().length(), '"');
    out.append(":", 1);
    variant v;
    m->get_value(v);
    append_json(out, v, depth + 1);
  }
  out.append("}", 1);
}

void append_json(text& out, const variant& value, int depth) {
  // Reads through a reference, so a by-reference value is written as what it refers to.
  const variant& v = value.referenced();
  if (variable* e = v.entity(); e && (v.is(vtype::object) || v.is(vtype::array))) {
    object* o = e->as_object();
    // At depth 64 an object is written as null. This ends a self-referring object after 64 levels
    // instead of recursing without end.
    if (!o || depth >= k_json_max_depth) {
      out.append("null", 4);
      return;
    }
    append_json_entity(out, o, v.is(vtype::array), depth);
    return;
  }
  if (v.is(vtype::string)) {
    append_quoted(out, v.as_string().c_str(), v.as_string().length(), '"');
    return;
  }
  // Numbers, booleans and the rest use their own text form, without quotes.
  v.append_text(out);
}

}  // namespace

variant& worning_handler(variant& out, Equipment*, argument* args) {
  // Gives the level in force before the call. Only an integer argument changes it, so worning()
  // just reads it.
  out = variant(int32_t(g_warning_level));
  if (variant v = arg_value(args, 0); v.is(vtype::integer)) g_warning_level = v.as_int();
  return out;
}

// ---- Buffer bridge ----

variant bytes_value(const char* bytes, size_t length, size_t capacity) {
  // Without the Buffer hook, the capacity is dropped and the bytes become plain text.
  if (g_new_buffer) return g_new_buffer(bytes, length, capacity);
  return variant(text(bytes, length));
}

bool buffer_bytes(const variant& v, const char*& bytes, size_t& length) {
  return g_buffer_content && g_buffer_content(v, bytes, length);
}

// ---- lock ----

bool set_user_id(const text& id) {
  g_user_id = id;
  // Assigning first means the answer reflects this id, and that a failed attempt closes the lock.
  return system_lock_open();
}

// The lock has no other state: it is open exactly while the stored id matches.
bool system_lock_open() { return g_user_id.view() == k_pass_phrase; }

// ---- conversions ----

text escape_text(const text& s) {
  text out;
  const char* p = s.c_str();
  const char* end = p + s.length();
  char hex[2];
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr("+-/*@_.", c))) {
      out.append(p, 1);
      ++p;
      continue;
    }
    // A two-byte character becomes %u and four hex digits of its UTF-16 unit. Under EUC the pair
    // is turned into Shift_JIS first, since the conversion reads CP932.
    if (c >= 0x80 && end - p >= 2 && char_len(p) == 2) {
      text pair(p, size_t(2));
      if (g_kanji_code == k_kanji_euc) pair = pair.to_sjis();
      if (uint16_t unit = platform::cp932_to_utf16(pair.c_str(), int(pair.length()))) {
        out.append("%u", 2);
        to_hex(uint8_t(unit >> 8), hex);
        out.append(hex, 2);
        to_hex(uint8_t(unit & 0xFF), hex);
        out.append(hex, 2);
        p += 2;
        continue;
      }
    }
    // For example, a space becomes "%20" and a byte 0x82 alone becomes "%82".
    out.append("%", 1);  // a byte of its own, or a pair without a UTF-16 form
    to_hex(c, hex);
    out.append(hex, 2);
    ++p;
  }
  return out;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (!is_hex(p[i])) return false;
  return true;
}

}  // namespace

text unescape_text(const text& s) {
  text out;
  const char* p = s.c_str();
  const char* end = p + s.length();
  while (p < end) {
    // "%u" must be followed by four hex digits, read as two bytes. For example, "%u3042" gives
    // unit 0x3042, then its CP932 bytes, or its EUC form when the code is EUC.
    if (*p == '%' && end - p >= 6 && p[1] == 'u' && all_hex(p + 2, 4)) {
      auto unit = uint16_t((from_hex(p + 2) << 8) | from_hex(p + 4));
      char bytes[4];
      int n = platform::utf16_to_cp932(unit, bytes);
      // When the unit has no CP932 form, the '%' is copied as an ordinary byte and the rest
      // follows as plain text.
      if (n > 0) {
        text ch(bytes, size_t(n));
        if (g_kanji_code == k_kanji_euc) ch = ch.to_euc();
        out.append(ch);
        p += 6;
        continue;
      }
    } else if (*p == '%' && end - p >= 3 && all_hex(p + 1, 2)) {
      // For example, "%41" gives "A". A '%' without two hex digits after it is copied as it is.
      char b = char(from_hex(p + 1));
      out.append(&b, 1);
      p += 3;
      continue;
    }
    out.append(p, 1);
    ++p;
  }
  return out;
}

namespace {

constexpr char k_base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t k_base64_skip = -1;
constexpr int8_t k_base64_run = -2;  // "@": symbol and count follow

// Six-bit value of each byte; k_base64_skip for bytes outside the alphabet.
constexpr auto k_base64_values = [] {
  // Every byte starts as skip. Padding '=', line breaks and other stray bytes are therefore
  // ignored when decoding, not rejected.
  std::array<int8_t, 256> t{};
  t.fill(k_base64_skip);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_base64_alphabet[i])] = int8_t(i);
  t['@'] = k_base64_run;
  return t;
}();

int8_t base64_value(char c) { return k_base64_values[static_cast<unsigned char>(c)]; }

}  // namespace

text base64_encode(const char* bytes, size_t length) {
  // Four characters per started group of three bytes. For example, 4 bytes give (4+2)/3*4 = 8
  // characters.
  std::string out((length + 2) / 3 * 4, '\0');
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= length; i += 3, o += 4) {
    uint32_t n = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    o[0] = k_base64_alphabet[n >> 18];
    o[1] = k_base64_alphabet[(n >> 12) & 63];
    o[2] = k_base64_alphabet[(n >> 6) & 63];
    o[3] = k_base64_alphabet[n & 63];
  }
  // One byte left over gives two characters and "=="; two bytes left over give three characters
  // and "=".
  if (i < length) {
    uint32_t n = uint32_t(b[i]) << 16;
    if (i + 1 < length) n |= uint32_t(b[i + 1]) << 8;
    o[0] = k_base64_alphabet[n >> 18];
    o[1] = k_base64_alphabet[(n >> 12) & 63];
    o[2] = i + 1 < length ? k_base64_alphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
  return text(out.data(), out.size());
}

// Two passes: the first counts the six-bit groups the text stands for (an "@" run of three
// characters makes up to 67 of them), so the result is allocated once at its decoded size and
// the second pass never writes past it.
std::string base64_decode(const char* chars, size_t length) {
  uint64_t groups = 0;
  for (size_t i = 0; i < length; ++i) {
    int8_t v = base64_value(chars[i]);
    if (v >= 0) {
      ++groups;
    } else if (v == k_base64_run && i + 2 < length) {
      int8_t symbol = base64_value(chars[i + 1]), times = base64_value(chars[i + 2]);
      i += 2;
      // A count character with value t repeats the symbol t + 4 times, so "@AA" stands for four
      // 'A' groups.
      if (symbol >= 0 && times >= 0) groups += uint64_t(times) + 4;
    }
  }
  // The bits are turned into whole bytes and any leftover bits are dropped. For example, "QQ=="
  // has 2 groups, so 12 / 8 = 1 byte.
  std::string out(size_t(groups * 6 / 8), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto* end = o + out.size();
  uint32_t bits = 0;
  int count = 0;
  auto emit = [&](int value) {
    bits = (bits << 6) | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The bits still owed stay in the low `count` bits. With "QQ", the second emit has 12 bits,
      // writes bits >> 4 = 65 ('A'), and keeps 4 bits.
      if (o < end) *o++ = static_cast<unsigned char>(bits >> count);
    }
  };
  for (size_t i = 0; i < length;) {
    // Four plain characters on a byte boundary make three bytes at once.
    if (count == 0 && i + 4 <= length && end - o >= 3) {
      int8_t a = base64_value(chars[i]), b = base64_value(chars[i + 1]);
      int8_t c = base64_value(chars[i + 2]), d = base64_value(chars[i + 3]);
      // ORing the four values is negative when any of them is skip or run, since those are the
      // only negative values. Those characters take the slow path one at a time.
      if ((a | b | c | d) >= 0) {
        uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        o[0] = static_cast<unsigned char>(n >> 16);
        o[1] = static_cast<unsigned char>(n >> 8);
        o[2] = static_cast<unsigned char>(n);
        o += 3;
        i += 4;
        continue;
      }
    }
    int8_t v = base64_value(chars[i]);
    if (v == k_base64_run && i + 2 < length) {
      int8_t symbol = base64_value(chars[i + 1]), times = base64_value(chars[i + 2]);
      i += 3;
      if (symbol >= 0 && times >= 0)
        for (int k = 0; k < times + 4; ++k) emit(symbol);
      continue;
    }
    if (v >= 0) emit(v);
    ++i;
  }
  return out;
}

text to_json(const variant& v) {
  text out;
  // Depth starts at 0, so the top value counts against the 64-level limit.
  append_json(out, v, 0);
  return out;
}

// ---- tables ----

constexpr builtin k_global_functions[] = {
    {.name = "write", .call = fn_write},
    {.name = "writeln", .call = fn_writeln},
    {.name = "toString", .call = fn_to_string},
    {.name = "toIntValue", .call = fn_to_int_value},
    {.name = "toRealValue", .call = fn_to_real_value},
    {.name = "sleep", .call = fn_sleep},
    {.name = "watchdog", .call = fn_watchdog},
    {.name = "getenv", .call = fn_getenv},
    {.name = "USER_ID", .call = fn_user_id},
    {.name = "tryNest", .call = fn_try_nest},
    {.name = "isBool", .call = fn_is<vtype::boolean>},
    {.name = "isString", .call = fn_is<vtype::string>},
    {.name = "isNumber", .call = fn_is_number},
    {.name = "isInt", .call = fn_is<vtype::integer>},
    {.name = "isReal", .call = fn_is<vtype::real>},
    {.name = "isArray", .call = fn_is<vtype::array>},
    {.name = "isObject", .call = fn_is<vtype::object>},
    {.name = "isNaN", .call = fn_is_nan},
    {.name = "onWEB", .call = fn_on_web},
    {.name = "parseInt", .call = fn_parse_int},
    {.name = "parseReal", .call = fn_parse_real},
    {.name = "parseFloat", .call = fn_parse_real},
    {.name = "deleteObject", .call = fn_delete_object},
    {.name = "escape", .call = fn_escape},
    {.name = "unescape", .call = fn_unescape},
    {.name = "system", .call = fn_system},
    {.name = "pipe", .call = fn_pipe},
    {.name = "pack", .call = fn_pack},
    {.name = "unpack", .call = fn_unpack},
    {.name = "encode64", .call = fn_encode64},
    {.name = "decode64", .call = fn_decode64},
    {.name = "print", .call = fn_write},
    {.name = "println", .call = fn_writeln},
    {},
};

constexpr builtin k_process_members[] = {
    {.name = "exec", .call = fn_exec},
    {.name = "pipe", .call = fn_pipe},
    {.name = "wait", .call = fn_wait},
    {.name = "getpid", .call = fn_getpid},
    {.name = "getVersion", .call = fn_get_version},
    {.name = "logpath", .call = fn_logpath},
    {.name = "log", .call = fn_log},
    {.name = "worning", .call = worning_handler},
    {.name = "inspect", .call = fn_inspect},
    {},
};

constexpr builtin k_value_members[] = {
    {.name = "typeName", .call = fn_type_name},
    {.name = "toString", .call = fn_to_string},
    {.name = "toJSON", .call = fn_to_json},
    {.name = "serialize", .call = fn_system_serialize},
    {.name = "eval", .call = fn_system_unpack},
    {.name = "pack", .call = fn_system_pack},
    {.name = "unpack", .call = fn_system_unpack},
    {.name = "Pack", .call = fn_system_pack},
    {.name = "Unpack", .call = fn_system_unpack},
    {},
};

}  // namespace orv
