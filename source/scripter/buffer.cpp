// Buffer: capacity, length and a cursor over one heap block, and the methods scripts call.
//
// Every method decides where it works (the position rule: an integer argument of 0 or more
// becomes the index), then checks the whole access against the length or the capacity, and
// only then changes anything. A refused read or non-growing write raises OutOfBounds and
// leaves the buffer as it was; a write that would grow past the maximum capacity reports
// "No enough Buffer memorys" and does nothing. Positions are computed in 64 bits, so no
// script value can make an offset wrap.
#include "scripter/buffer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "document.h"
#include "platform/codepage.h"
#include "platform/digest.h"
#include "scramble.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"
#include "scripter/serial.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_out_of_bounds = "OutOfBounds";
// Reported by the put methods when a value is not of the type they write; the put still goes ahead
// with a fallback value.
constexpr std::string_view k_msg_type_mismatch = "Type mismatch";
// Reported when buffer_reserve or buffer_create refuses a size, both for growing writes and for
// new Buffers.
constexpr std::string_view k_msg_no_memory = "No enough Buffer memorys";
constexpr std::string_view k_msg_not_buffer = "Argument is not a Buffer object";
// Reported by search when its first argument is not an array value with an entity.
constexpr std::string_view k_msg_need_array = "1'st argument must be Array";
// Raised by loadSBS when a decoded SBS form has counts that do not agree with its data.
constexpr std::string_view k_msg_bad_sbs = "Illegal SBS data";

// Used both to find the class record in k_class_table and to find the class entity through
// builtin_search.
constexpr const char* k_class_name = "Buffer";
// Label passed to read_serial while reading the Buffer inside an SBS text.
constexpr std::string_view k_sbs_label = "Buffer/loadSBS";
// Prefix of the serial form: buffer_serial_text writes it and buffer_text_content recognises it,
// followed by four base64 characters carrying the capacity and then the content.
constexpr std::string_view k_serial_mark = "#$";
// The key of the scrambled SBS text: fixed, so the same content always gives the same text.
constexpr unsigned char k_sbs_key = 0x6B;
// Header layout of a packed SBS form: "SBS", the mask byte, the packed byte count in four
// little-endian bytes and the element count in four little-endian bytes.
constexpr size_t k_sbs_header = 12;

// ---- the block ----

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A real truncated toward zero, held to the 32-bit range (NaN gives 0).
int64_t truncate_real(double d) {
  // d == d is false only for NaN. Clamping before the cast keeps infinities and huge values away
  // from a conversion that int64 could not hold. Example: 3.9 gives 3, -3.9 gives -3, 1e10 gives
  // 2147483647.
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return int64_t(d);
}

}  // namespace

// Zero or negative capacity picks the default; above the maximum gives null. capacity + 1 zeroed
// bytes are allocated, so one zero byte always follows the usable block, which get_char relies on.
buffer_data* buffer_create(int64_t capacity) {
  if (capacity <= 0) capacity = k_buffer_default_capacity;
  if (capacity > k_buffer_max_capacity) return nullptr;
  auto* data = static_cast<char*>(std::calloc(size_t(capacity) + 1, 1));
  if (!data) return nullptr;
  auto* b = new buffer_data;
  b->capacity = int32_t(capacity);
  b->data = data;
  return b;
}

// Null is accepted and ignored; the fields are reset before the record itself is deleted.
void buffer_free(buffer_data* b) {
  if (!b) return;
  std::free(b->data);
  *b = buffer_data{};
  delete b;
}

// Grows in whole multiples of k_buffer_grow_step, so need = capacity + 1 adds one step and need =
// capacity + step + 1 adds two. The new bytes and the guard byte are zeroed. On refusal (past the
// maximum or a failed realloc) the block, capacity and length stay as they were.
bool buffer_reserve(buffer_data& b, int64_t need) {
  if (need <= b.capacity) return true;
  // Ceiling division: the number of steps needed to cover the missing bytes.
  int64_t steps = (need - b.capacity + k_buffer_grow_step - 1) / k_buffer_grow_step;
  int64_t grown = b.capacity + steps * k_buffer_grow_step;
  if (grown > k_buffer_max_capacity) return false;
  auto* data = static_cast<char*>(std::realloc(b.data, size_t(grown) + 1));
  if (!data) return false;
  // Zeroes from the old capacity through the new guard byte, so bytes beyond the length read as
  // zero after growth.
  std::memset(data + b.capacity, 0, size_t(grown - b.capacity) + 1);
  b.data = data;
  b.capacity = int32_t(grown);
  return true;
}

namespace {

// No bounds check here; every caller has already checked the range against the length or capacity.
const unsigned char* bytes_at(const buffer_data& b, int64_t at) {
  return reinterpret_cast<const unsigned char*>(b.data) + at;
}

// Places n bytes at `at`, growing as needed; index and length follow. False (reported, nothing
// changed) when the buffer cannot grow that far.
bool write_growing(buffer_data& b, int64_t at, const char* src, int64_t n) {
  // `at` may lie past the length; the bytes between the old length and `at` become part of the
  // content as they stand. memmove tolerates a source overlapping the block. The index ends after
  // the written bytes and the length only ever grows here.
  if (!buffer_reserve(b, at + n)) {
    document::diagnostic_write(k_msg_no_memory);
    return false;
  }
  if (n > 0) std::memmove(b.data + at, src, size_t(n));
  b.index = int32_t(at + n);
  if (b.index > b.length) b.length = b.index;
  return true;
}

// Same growth and index rule as write_growing, with one byte repeated n times.
bool fill_growing(buffer_data& b, int64_t at, unsigned char byte, int64_t n) {
  if (!buffer_reserve(b, at + n)) {
    document::diagnostic_write(k_msg_no_memory);
    return false;
  }
  if (n > 0) std::memset(b.data + at, byte, size_t(n));
  b.index = int32_t(at + n);
  if (b.index > b.length) b.length = b.index;
  return true;
}

// Little-endian, up to four bytes, built from the highest byte down. Example: {0x34, 0x12} with n
// = 2 gives 0x1234.
uint32_t le_read(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Lowest byte first; bits above n bytes are dropped. Example: 0x123456 with n = 3 writes 56 34 12.
void le_write(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}

// ---- kanji code ----

// Bytes in code page 932 as a text of the process kanji code.
text from_cp932(const std::string& bytes) {
  // In a non-EUC process the bytes are taken as they are.
  text t(bytes.data(), bytes.size());
  return g_kanji_code == k_kanji_euc ? t.to_euc() : t;
}

// A text of the process kanji code as code page 932 bytes.
text to_cp932(const text& t) { return g_kanji_code == k_kanji_euc ? t.to_sjis() : t; }

}  // namespace

// ---- codecs ----

std::string buffer_text_content(std::string_view s, int64_t& capacity) {
  // Serial form: "#$", four base64 characters decoding to a three-byte little-endian capacity,
  // then the base64 content. A head that does not decode to three bytes gives capacity 0, and the
  // caller then sizes from the content.
  if (s.size() >= 6 && s.substr(0, 2) == k_serial_mark) {
    std::string head = base64_decode(s.data() + 2, 4);
    capacity = head.size() == 3 ? le_read(reinterpret_cast<const unsigned char*>(head.data()), 3)
                                : 0;
    return base64_decode(s.data() + 6, s.size() - 6);
  }
  // Plain base64: the capacity offered is the text length; buffer_construct takes the larger of it
  // and the decoded size.
  capacity = int64_t(s.size());
  return base64_decode(s.data(), s.size());
}

// Writes the form buffer_text_content reads: the mark, then the three-byte capacity header and the
// content, each through packed_chars. Only the content up to the length is written; bytes past it
// are not.
std::string buffer_serial_text(const buffer_data& b) {
  char head[3];
  le_write(head, uint32_t(b.capacity), 3);
  std::string out(k_serial_mark);
  out.append(packed_chars(head, 3).view());
  out.append(packed_chars(b.data, size_t(b.length)).view());
  return out;
}

namespace {

// Value of one hex digit in either case; -1 for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Non-hex characters are skipped; two digits make one byte; a digit followed by a non-hex
// character or the end makes a byte of its own. Example: "1F 3 A0" gives 0x1F, 0x03, 0xA0.
std::string hex_pattern_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2 + 1);
  for (size_t i = 0; i < s.size();) {
    int high = hex_value(s[i]);
    if (high < 0) {
      ++i;
      continue;
    }
    int low = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    if (low < 0) {
      out += char(high);
      ++i;
    } else {
      out += char(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// Two uppercase digits per byte, with one space between bytes when `spaced`; reserving three
// characters per byte covers the spaced form. Example: {0x0A, 0xFF} spaced gives "0A FF".
std::string hex_pattern_text(const char* bytes, size_t length, bool spaced) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (spaced && i > 0) out += ' ';
    out += k_digits[c >> 4];
    out += k_digits[c & 15];
  }
  return out;
}

// Table-driven reflected CRC-16 with polynomial 0x8408, starting at 0 and with no final xor; the
// table is built once on the first call.
uint16_t crc16_kermit(const char* bytes, size_t length) {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408 : c >> 1;
      t[i] = uint16_t(c);
    }
    return t;
  }();
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i)
    crc = uint16_t((crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF]);
  return crc;
}

uint32_t crc32_of(const char* bytes, size_t length) {
  // zlib's documented way to get the initial CRC-32 value.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes);
  // zlib counts in uInt; a buffer is at most 1 GiB, but feed it in pieces all the same.
  while (length > 0) {
    auto piece = uInt(std::min<size_t>(length, 1u << 30));
    crc = ::crc32(crc, p, piece);
    p += piece;
    length -= piece;
  }
  return uint32_t(crc);
}

// hex_pattern_text writes uppercase digits, so the loop lowers them to the usual lowercase MD5
// form.
std::string md5_hex(const char* bytes, size_t length) {
  auto digest = platform::md5(bytes, length);
  std::string hex = hex_pattern_text(reinterpret_cast<const char*>(digest.data()), digest.size(), false);
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return hex;
}

// Keeps only the bits of each byte that `mask` selects and packs them back to back, least
// significant first. Example: mask 0x0F over 3 bytes gives 12 bits, so 2 packed bytes and a
// 14-byte form. The element count is held in four bytes.
std::string sbs_pack(const char* bytes, size_t length, uint8_t mask) {
  uint64_t bits = uint64_t(length) * uint64_t(std::popcount(mask));
  uint64_t packed = (bits + 7) / 8;
  std::string out(k_sbs_header + size_t(packed), '\0');
  out[0] = 'S';
  out[1] = 'B';
  out[2] = 'S';
  out[3] = char(mask);
  le_write(out.data() + 4, packed, 4);
  le_write(out.data() + 8, length, 4);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + k_sbs_header);
  uint64_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      if (!(mask & (1u << bit))) continue;
      // The string was created zero-filled, so only set bits need OR-ing in.
      if (c & (1u << bit)) dst[at >> 3] |= uint8_t(1u << (at & 7));
      ++at;
    }
  }
  return out;
}

// Reverses sbs_pack: bits the mask did not select come back as 0, so with mask 0x0F a packed 0xAB
// returns as 0x0B. False when the header is short or wrong or the counts disagree.
bool sbs_unpack(const char* form, size_t length, std::string& out) {
  if (length < k_sbs_header || std::memcmp(form, "SBS", 3) != 0) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(form);
  uint8_t mask = u[3];
  uint64_t packed = le_read(u + 4, 4);
  uint64_t count = le_read(u + 8, 4);
  // The counts come from the text: they must agree with each other and with the data.
  if (count > uint64_t(k_buffer_max_capacity)) return false;
  uint64_t bits = count * uint64_t(std::popcount(mask));
  // The subtraction cannot wrap because the header size was checked first; with packed within the
  // data, the reading loop never passes the end.
  if (packed != (bits + 7) / 8 || packed > length - k_sbs_header) return false;
  out.assign(size_t(count), '\0');
  const unsigned char* src = u + k_sbs_header;
  uint64_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (!(mask & (1u << bit))) continue;
      if (src[at >> 3] & (1u << (at & 7))) c = uint8_t(c | (1u << bit));
      ++at;
    }
    out[i] = char(c);
  }
  return true;
}

namespace {

// ---- instances ----

const builtin* buffer_record() {
  // Looked up once and kept; instance records are compared with it to recognise a Buffer.
  static const builtin* r = find_record(k_class_table, k_class_name);
  return r;
}

// Looked up on each call; null when the name is missing or is not an Equipment.
Equipment* buffer_class() { return dynamic_cast<Equipment*>(builtin_search(k_class_name)); }

// Takes ownership of `b`: on success the instance holds it as native data, and when the class is
// missing it is freed and null returned.
Equipment* make_instance(buffer_data* b) {
  Equipment* cls = buffer_class();
  if (!cls) {
    buffer_free(b);
    return nullptr;
  }
  auto* inst = new Equipment(cls->name(), k_kind_data, cls->record());
  inst->mark_instance();
  inst->set_owner(cls);
  inst->set_native_data(b);
  return inst;
}

// A null instance becomes undefined.
variant instance_value(Equipment* e) {
  return e ? variant(static_cast<variable*>(e)) : variant();
}

// A new Buffer value holding the bytes; undefined when the capacity is refused.
variant make_buffer(const char* bytes, int64_t length, int64_t capacity) {
  // The larger of the two so the content always fits; when both are 0, buffer_create picks the
  // default. Example: length 10, capacity 0 gives capacity 10.
  buffer_data* b = buffer_create(std::max(capacity, length));
  if (!b) {
    document::diagnostic_write(k_msg_no_memory);
    return variant();
  }
  if (length > 0) std::memcpy(b->data, bytes, size_t(length));
  b->length = int32_t(length);
  return instance_value(make_instance(b));
}

variant make_buffer(const std::string& bytes, int64_t capacity) {
  return make_buffer(bytes.data(), int64_t(bytes.size()), capacity);
}

// The Buffer instance a method entity belongs to; null when the method was reached through the
// class itself.
Equipment* instance_of(Equipment* method) {
  // A method entity's parent is the instance it was reached through; the record test rejects
  // instances of other classes and the class itself.
  auto* e = method ? dynamic_cast<Equipment*>(method->parent()) : nullptr;
  if (!e || !e->is_instance() || e->record() != buffer_record()) return nullptr;
  return e;
}

buffer_data* data_of(Equipment* instance) {
  return instance ? static_cast<buffer_data*>(instance->native_data()) : nullptr;
}

std::string_view content(const buffer_data& b) { return {b.data, size_t(b.length)}; }

// ---- arguments ----

// Argument i as an integer; with `reals`, a real counts truncated. False for anything else.
bool int_arg(argument* args, int32_t i, int64_t& out, bool reals = false) {
  // False for an absent argument and for strings, bools and null; with `reals`, 2.9 counts as 2.
  if (i >= arg_count(args)) return false;
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) {
    out = v.as_int();
    return true;
  }
  if (reals && v.is(vtype::real)) {
    out = truncate_real(v.as_real());
    return true;
  }
  return false;
}

// The index a call works at: argument i when it is an integer of 0 or more; a negative integer
// counts as 0 when `negative_to_zero`; anything else keeps the current index.
int64_t position(const buffer_data& b, argument* args, int32_t i, bool negative_to_zero = false,
                 bool reals = false) {
  // Example with index 5: argument 3 gives 3; -1 gives 5, or 0 with negative_to_zero; "x" or no
  // argument gives 5. The result is not checked against the length here.
  int64_t v;
  if (!int_arg(args, i, v, reals)) return b.index;
  if (v >= 0) return v;
  return negative_to_zero ? 0 : b.index;
}

// The bytes an argument stands for: a string's bytes or a Buffer's content. False otherwise.
bool bytes_arg(argument* args, int32_t i, std::string& out, bool strings = true) {
  // A Buffer is tested first; with strings false (replace) only a Buffer is taken.
  variant v = arg_value(args, i);
  if (buffer_data* o = buffer_of(v)) {
    out.assign(o->data, size_t(o->length));
    return true;
  }
  if (strings && v.is(vtype::string)) {
    out.assign(v.as_string().c_str(), v.as_string().length());
    return true;
  }
  return false;
}

// The text of argument i: a string as it is, anything else through the standard conversion
// (nothing for an absent argument).
text text_arg(argument* args, int32_t i) {
  // Null gives empty text rather than its conversion.
  if (i >= arg_count(args)) return text();
  variant v = arg_value(args, i);
  if (v.is(vtype::string)) return v.as_string();
  if (v.is_null()) return text();
  return v.to_text();
}

// A put method's integer: an int as it is; anything else reports "Type mismatch" and gives
// the integer field (0 or 1 for a bool, 0 otherwise).
int32_t int_value(argument* args, int32_t i) {
  // The call goes on after the report, so putByte("a") still writes, using the integer field.
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) return v.as_int();
  document::diagnostic_write(k_msg_type_mismatch);
  return v.int_field();
}

// Only a real is accepted; any other value, an integer included, is reported and 0.0 is written.
double real_value(argument* args, int32_t i) {
  variant v = arg_value(args, i);
  if (v.is(vtype::real)) return v.as_real();
  document::diagnostic_write(k_msg_type_mismatch);
  return 0.0;  // the real field of any other value
}

// ---- method plumbing ----

using method_fn = variant (*)(buffer_data& b, Equipment* self, argument* args);

// Runs F on the instance the method belongs to; on the class it gives undefined.
template <method_fn F>
variant& method(variant& out, Equipment* self, argument* args) {
  // The instance comes from the method's parent; reached through the class there is no data and
  // the result is undefined. The result is stored into `out`, which is returned.
  Equipment* inst = instance_of(self);
  buffer_data* b = data_of(inst);
  if (!b) return out = variant();
  return out = F(*b, inst, args);
}

// The `size` bytes a getter reads at its position; null (OutOfBounds raised, nothing changed)
// when they are not all within the length.
const unsigned char* read_span(buffer_data& b, argument* args, int32_t pos_arg, int64_t size) {
  // The sum is in 64 bits, so a huge position cannot wrap past the check. Example: length 4, index
  // 2: getShort() reads bytes 2 and 3 and leaves the index at 4; getLong() there would need 6 and
  // raises.
  int64_t at = position(b, args, pos_arg);
  if (at + size > b.length) {
    raise_runtime_exception(k_msg_out_of_bounds);
    return nullptr;
  }
  b.index = int32_t(at + size);
  return bytes_at(b, at);
}

// Where a put method writes `size` bytes; null (OutOfBounds raised, nothing changed) when they
// do not fit in the capacity. On success the index has moved past them and the length follows.
char* write_span(buffer_data& b, argument* args, int32_t pos_arg, int64_t size) {
  // Puts never grow: the bound is the capacity, not the length. Writing past the length extends
  // the length to the new index. Example: capacity 8, putShort(v, 6) succeeds with length 8;
  // putLong(v, 6) needs 10 and raises.
  int64_t at = position(b, args, pos_arg);
  if (at + size > b.capacity) {
    raise_runtime_exception(k_msg_out_of_bounds);
    return nullptr;
  }
  b.index = int32_t(at + size);
  if (b.index > b.length) b.length = b.index;
  return b.data + at;
}

// ---- getters and setters ----

variant get_byte(buffer_data& b, Equipment*, argument* args) {
  // One unsigned byte, 0 to 255.
  const unsigned char* p = read_span(b, args, 0, 1);
  return p ? variant(int32_t(*p)) : variant();
}

variant get_short(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 2);
  // Sign-extended through int16: FF FF gives -1.
  return p ? variant(int32_t(int16_t(le_read(p, 2)))) : variant();
}

variant get_uint16(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 2);
  // Unsigned: FF FF gives 65535.
  return p ? variant(int32_t(le_read(p, 2))) : variant();
}

variant get_long(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 4);
  // Read as unsigned and converted to int32: FF FF FF FF gives -1.
  return p ? variant(int32_t(le_read(p, 4))) : variant();
}

variant get_uint32r(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 4);
  // Returned as a real so values above INT32_MAX keep their size: FF FF FF FF gives 4294967295.0.
  return p ? variant(double(le_read(p, 4))) : variant();
}

variant get_float(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 4);
  if (!p) return variant();
  float f;
  std::memcpy(&f, p, 4);  // both ends are little-endian IEEE 754
  return variant(double(f));
}

variant get_double(buffer_data& b, Equipment*, argument* args) {
  const unsigned char* p = read_span(b, args, 0, 8);
  if (!p) return variant();
  double d;
  std::memcpy(&d, p, 8);
  return variant(d);
}

// Value in argument 0, position in argument 1. The span is checked and the index moved before the
// value is read, so a type mismatch still writes. Only the low Size bytes are kept:
// putShort(0x12345) writes 45 23, and -1 writes FF FF. Returns the instance so calls can chain.
template <int Size>
variant put_int(buffer_data& b, Equipment* self, argument* args) {
  char* p = write_span(b, args, 1, Size);
  if (!p) return variant();
  le_write(p, uint32_t(int_value(args, 0)), Size);
  return instance_value(self);
}

variant put_float(buffer_data& b, Equipment* self, argument* args) {
  char* p = write_span(b, args, 1, 4);
  if (!p) return variant();
  // Narrowed to single precision before it is stored.
  auto f = float(real_value(args, 0));
  std::memcpy(p, &f, 4);
  return instance_value(self);
}

variant put_double(buffer_data& b, Equipment* self, argument* args) {
  char* p = write_span(b, args, 1, 8);
  if (!p) return variant();
  double d = real_value(args, 0);
  std::memcpy(p, &d, 8);
  return instance_value(self);
}

// ---- size and cursor ----

variant expand(buffer_data& b, Equipment*, argument* args) {
  int64_t n;
  // Adds exactly n bytes, not whole growth steps, and refuses n ≤ 0, a non-integer or a total past
  // the maximum. The new bytes and the guard are zeroed; length and index stay as they were.
  if (!int_arg(args, 0, n) || n <= 0 || b.capacity + n > k_buffer_max_capacity) return variant(false);
  auto* data = static_cast<char*>(std::realloc(b.data, size_t(b.capacity + n) + 1));
  if (!data) return variant(false);
  std::memset(data + b.capacity, 0, size_t(n) + 1);
  b.data = data;
  b.capacity = int32_t(b.capacity + n);
  return variant(true);
}

variant index(buffer_data& b, Equipment*, argument* args) {
  // Returns the index as it was before the call. An integer from 0 through the capacity becomes
  // the index, an out-of-range integer changes nothing, and any non-integer argument resets it to
  // 0. Example: index 4, capacity 10: index(12) returns 4 and keeps 4; index("a") returns 4 and
  // sets 0.
  int32_t before = b.index;
  if (arg_count(args) > 0) {
    int64_t n;
    if (!int_arg(args, 0, n))
      b.index = 0;
    else if (n >= 0 && n <= b.capacity)
      b.index = int32_t(n);
  }
  return variant(before);
}

variant length(buffer_data& b, Equipment*, argument*) { return variant(b.length); }
variant max_length(buffer_data& b, Equipment*, argument*) { return variant(b.capacity); }

variant to_string(buffer_data& b, Equipment*, argument*) {
  // Example: index 2, length 3, capacity 16 gives "instance
  // Buffer{index=2,length=3,maxLength=16}".
  text t("instance Buffer{index=");
  t.append(int_to_text(b.index));
  t.append(",length=");
  t.append(int_to_text(b.length));
  t.append(",maxLength=");
  t.append(int_to_text(b.capacity));
  t.append("}");
  return variant(t);
}

// ---- text ----

variant get_char(buffer_data& b, Equipment*, argument* args) {
  // At or past the length gives empty text and leaves the index where it was.
  int64_t at = position(b, args, 0);
  if (at >= b.length) return variant(text());
  // The zero guard after the block ends a pair test at the last byte.
  int n = (at + 1 < b.length && char_len(b.data + at) == 2) ? 2 : 1;
  b.index = int32_t(at + n);
  return variant(text(b.data + at, size_t(n)));
}

variant get_text(buffer_data& b, Equipment*, argument*) {
  // The whole content, whatever the index; the index is not moved.
  return variant(text(b.data, size_t(b.length)));
}

variant get_euc_text(buffer_data& b, Equipment*, argument*) {
  // The bytes are taken as EUC: returned unchanged in an EUC process, otherwise passed through
  // to_sjis.
  text t(b.data, size_t(b.length));
  return variant(g_kanji_code == k_kanji_euc ? t : t.to_sjis());
}

variant get_utf8_text(buffer_data& b, Equipment*, argument*) {
  std::string_view s = content(b);
  // A leading UTF-8 byte order mark is dropped before conversion to code page 932 and then to the
  // process kanji code.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return variant(from_cp932(platform::convert_codepage(platform::codepage::utf8,
                                                       platform::codepage::cp932, s.data(),
                                                       s.size())));
}

variant get_utf16_text(buffer_data& b, Equipment*, argument* args) {
  // An odd final byte is dropped. A byte order mark decides the byte order and is removed; without
  // one, argument 0 being true picks big-endian.
  std::string_view s(b.data, size_t(b.length) & ~size_t(1));
  bool big = arg_true(args, 0);
  if (s.substr(0, 2) == "\xFF\xFE") {
    big = false;
    s.remove_prefix(2);
  } else if (s.substr(0, 2) == "\xFE\xFF") {
    big = true;
    s.remove_prefix(2);
  }
  auto from = big ? platform::codepage::utf16be : platform::codepage::utf16le;
  return variant(from_cp932(
      platform::convert_codepage(from, platform::codepage::cp932, s.data(), s.size())));
}

variant get_string(buffer_data& b, Equipment*, argument* args) {
  // Reads from the position up to a zero byte, the limit, or through the first newline unless
  // argument 2 is true; the zero byte is not included. Example: content "ab\ncd" at 0 gives "ab\n"
  // with index 3, or "ab\ncd" with argument 2 true.
  int64_t at = std::min<int64_t>(position(b, args, 0), b.length);
  int64_t limit = b.length - at, max;
  if (int_arg(args, 1, max)) limit = clamp64(max, 0, limit);
  bool whole = arg_true(args, 2);
  int64_t n = 0;
  while (n < limit) {
    char c = b.data[at + n];
    if (c == 0) break;
    ++n;
    if (c == '\n' && !whole) break;
  }
  b.index = int32_t(at + n);
  return variant(text(b.data + at, size_t(n)));
}

variant put_string(buffer_data& b, Equipment* self, argument* args) {
  // Non-string arguments go through their text conversion, and a negative position counts as 0.
  // The instance is returned even when growth is refused.
  text s = text_arg(args, 0);
  write_growing(b, position(b, args, 1, true), s.c_str(), s.length());
  return instance_value(self);
}

variant get_hex_ptn(buffer_data& b, Equipment*, argument* args) {
  // Converts up to argument 1 bytes from the position; argument 2 chooses spacing from a real's
  // value or another value's integer field. The index moves past the converted bytes.
  int64_t at = std::min<int64_t>(position(b, args, 0), b.length);
  int64_t count = b.length - at, n;
  if (int_arg(args, 1, n)) count = clamp64(n, 0, count);
  variant sp = arg_value(args, 2);
  bool spaced = sp.is(vtype::real) ? sp.as_real() != 0.0 : sp.int_field() != 0;
  b.index = int32_t(at + count);
  std::string hex = hex_pattern_text(b.data + at, size_t(count), spaced);
  return variant(text(hex.data(), hex.size()));
}

variant put_hex_ptn(buffer_data& b, Equipment* self, argument* args) {
  // The pattern rules of hex_pattern_bytes apply, and the write grows the buffer as needed.
  std::string bytes = hex_pattern_bytes(text_arg(args, 0).view());
  write_growing(b, position(b, args, 1, true), bytes.data(), int64_t(bytes.size()));
  return instance_value(self);
}

// ---- filling, inserting and removing ----

variant fill(buffer_data& b, Equipment* self, argument* args) {
  // Nothing happens with fewer than two arguments. The byte is the low 8 bits of an integer
  // argument 0, else 0; the count is an integer argument 1, else the rest of the content from the
  // position in argument 2. Example: length 10, fill(0xFF, "x", 4) fills bytes 4 to 9.
  if (arg_count(args) < 2) return instance_value(self);
  variant v = arg_value(args, 0);
  auto byte = static_cast<unsigned char>(v.is(vtype::integer) ? v.as_int() & 0xFF : 0);
  int64_t at = position(b, args, 2, true);
  int64_t count = std::max<int64_t>(0, b.length - at), n;
  if (int_arg(args, 1, n)) count = std::max<int64_t>(0, n);
  fill_growing(b, at, byte, count);
  return instance_value(self);
}

// Writes zeros only within the capacity; returns how many.
variant zero_fill(buffer_data& b, Equipment*, argument* args) {
  // Count in argument 0, position in argument 1; never grows. Example: capacity 16, ZeroFill(10,
  // 12) clamps to 4 bytes, returns 4 and leaves index 16.
  int64_t at = position(b, args, 1, true);
  int64_t count = 0;
  int_arg(args, 0, count);
  if (at > b.capacity) return variant(int32_t(0));  // nothing there to fill
  // Set before the count check, so even a zero-byte fill moves the index to the position.
  b.index = int32_t(at);
  int64_t n = clamp64(count, 0, b.capacity - at);
  if (n == 0) return variant(int32_t(0));
  fill_growing(b, at, 0, n);
  return variant(int32_t(n));
}

variant remove(buffer_data& b, Equipment* self, argument* args) {
  // Position clamped to the length, count to what follows it. Example: length 10, delete(3, 4)
  // moves bytes 7 to 9 down to 3 to 5, leaving length 6 and index 3.
  int64_t at = std::min<int64_t>(position(b, args, 0, true), b.length);
  int64_t count = b.length - at, n;
  if (int_arg(args, 1, n)) count = clamp64(n, 0, count);
  std::memmove(b.data + at, b.data + at + count, size_t(b.length - at - count));
  std::memset(b.data + b.length - count, 0, size_t(count));  // bytes past the length stay zero
  b.length = int32_t(b.length - count);
  b.index = int32_t(at);
  return instance_value(self);
}

variant insert(buffer_data& b, Equipment* self, argument* args) {
  std::string data;
  if (!bytes_arg(args, 0, data)) return instance_value(self);
  // Reals are accepted as positions here, and a negative one keeps the current index.
  int64_t at = position(b, args, 1, false, true);
  auto n = int64_t(data.size());
  // A position past the length extends the content to it, and the bytes in between become content
  // as they stand. Example: length 5, insert("ab", 2) moves bytes 2 to 4 up to 4 to 6, giving
  // length 7.
  int64_t end = std::max<int64_t>(b.length, at) + n;
  if (!buffer_reserve(b, end)) {
    document::diagnostic_write(k_msg_no_memory);
    return instance_value(self);
  }
  if (at < b.length) std::memmove(b.data + at + n, b.data + at, size_t(b.length - at));
  if (n > 0) std::memcpy(b.data + at, data.data(), size_t(n));
  b.length = int32_t(end);
  b.index = int32_t(end);  // past the inserted bytes and the ones that moved up
  return instance_value(self);
}

variant replace(buffer_data& b, Equipment* self, argument* args) {
  std::string data;
  // Only a Buffer argument is taken; a string leaves the buffer as it was. Bytes are overwritten
  // from the position, growing as needed.
  if (!bytes_arg(args, 0, data, false)) return instance_value(self);
  int64_t at = position(b, args, 1, true);
  write_growing(b, at, data.data(), int64_t(data.size()));
  return instance_value(self);
}

// ---- copies ----

variant duplicate(buffer_data& b, Equipment*, argument*) {
  // Same content, capacity and index; the source is not changed.
  variant v = make_buffer(b.data, b.length, b.capacity);
  if (buffer_data* c = buffer_of(v)) c->index = b.index;
  return v;
}

variant subset(buffer_data& b, Equipment*, argument* args) {
  // The start comes from argument 0 or the index and is clamped to 0 through the length, so a
  // negative start here means 0. The copy's capacity equals its count, so an empty subset gets the
  // default capacity. Example: length 10, subset(7) gives 3 bytes with capacity 3.
  int64_t from = b.index, n;
  if (int_arg(args, 0, n)) from = n;
  from = clamp64(from, 0, b.length);
  int64_t count = b.length - from;
  if (int_arg(args, 1, n)) count = clamp64(n, 0, count);
  return make_buffer(b.data + from, count, count);
}

// ---- search ----

variant index_of(buffer_data& b, Equipment*, argument* args) {
  // The search starts at argument 1 or 0, not at the index; negatives count as 0 and a start past
  // the length gives -1.
  std::string pattern;
  if (!bytes_arg(args, 0, pattern)) return variant(int32_t(-1));
  int64_t from = 0;
  int_arg(args, 1, from);
  from = std::max<int64_t>(from, 0);
  if (from > b.length) return variant(int32_t(-1));
  size_t p = content(b).find(pattern, size_t(from));
  return variant(p == std::string_view::npos ? int32_t(-1) : int32_t(p));
}

variant last_index_of(buffer_data& b, Equipment*, argument* args) {
  std::string pattern;
  if (!bytes_arg(args, 0, pattern)) return variant(int32_t(-1));
  // Matches must end at or before argument 1, or before the index by default. Example: content
  // "abab" with index 4: lastIndexOf("ab") gives 2 and lastIndexOf("ab", 3) gives 0.
  int64_t end = b.index;
  int_arg(args, 1, end);
  end = std::min<int64_t>(end, b.length);
  if (end < int64_t(pattern.size())) return variant(int32_t(-1));
  size_t p = content(b).substr(0, size_t(end)).rfind(pattern);
  return variant(p == std::string_view::npos ? int32_t(-1) : int32_t(p));
}

variant search(buffer_data& b, Equipment*, argument* args) {
  // Each element that is a Buffer or a non-empty string is a pattern; other elements are skipped.
  // The earliest start of any pattern found wholly inside the range wins, and it is returned as an
  // absolute position.
  variant list = arg_value(args, 0);
  object* array = list.is(vtype::array) && list.entity() ? list.entity()->as_object() : nullptr;
  if (!array) {
    report_error(k_msg_need_array);
    return variant();
  }
  // The range defaults to the index through the length; the end is clamped so it never falls
  // before the start.
  int64_t from = b.index, to = b.length, n;
  if (int_arg(args, 1, n)) from = std::max<int64_t>(n, 0);
  from = std::min<int64_t>(from, b.length);
  if (int_arg(args, 2, n)) to = n;
  to = clamp64(to, from, b.length);
  std::string_view range(b.data + from, size_t(to - from));
  size_t best = std::string_view::npos;
  for (int32_t i = 0, count = array->length(); i < count; ++i) {
    variable* e = array->element_at(i);
    if (!e) continue;
    variant v;
    e->get_value(v);
    // A reference element is read through to the value it refers to.
    v.dereference();
    std::string_view pattern;
    if (buffer_data* o = buffer_of(v))
      pattern = content(*o);
    else if (v.is(vtype::string) && !v.as_string().empty())
      pattern = v.as_string().view();
    else
      continue;
    size_t p = range.find(pattern);
    if (p != std::string_view::npos && p < best) best = p;
  }
  return variant(best == std::string_view::npos ? int32_t(-1) : int32_t(from + int64_t(best)));
}

// ---- checksums ----

// The range of the checksum methods: from pos (default 0) for len bytes (default: to the end).
std::string_view checksum_range(const buffer_data& b, argument* args) {
  // The range is the whole content by default and does not depend on the index, which stays as it
  // was.
  int64_t from = 0, count, n;
  if (int_arg(args, 0, n)) from = std::max<int64_t>(n, 0);
  from = std::min<int64_t>(from, b.length);
  count = b.length - from;
  if (int_arg(args, 1, n)) count = clamp64(n, 0, count);
  return {b.data + from, size_t(count)};
}

variant crc16(buffer_data& b, Equipment*, argument* args) {
  std::string_view r = checksum_range(b, args);
  // Always 0 to 65535.
  return variant(int32_t(crc16_kermit(r.data(), r.size())));
}

variant crc32(buffer_data& b, Equipment*, argument* args) {
  std::string_view r = checksum_range(b, args);
  // The unsigned CRC is converted to int32, so large values come out negative.
  return variant(int32_t(crc32_of(r.data(), r.size())));
}

variant md5(buffer_data& b, Equipment*, argument* args) {
  std::string_view r = checksum_range(b, args);
  std::string hex = md5_hex(r.data(), r.size());
  return variant(text(hex.data(), hex.size()));
}

// ---- bits ----

variant bit(buffer_data& b, Equipment*, argument* args) {
  // Bit n is bit n % 8 of byte n / 8, least significant first; reals count truncated and negatives
  // as 0. Example: BIT(10) looks at mask 0x04 in byte 1. Only a boolean argument 1 changes the
  // bit; the previous state is returned.
  int64_t n = 0;
  int_arg(args, 0, n, true);
  n = std::max<int64_t>(n, 0);
  int64_t at = n / 8;
  if (at >= b.length) {
    raise_runtime_exception(k_msg_out_of_bounds);
    return variant();
  }
  auto mask = static_cast<unsigned char>(1u << (n % 8));
  auto& byte = reinterpret_cast<unsigned char&>(b.data[at]);
  bool was = (byte & mask) != 0;
  variant set = arg_value(args, 1);
  if (set.is(vtype::boolean)) byte = set.as_int() ? byte | mask : byte & ~mask;
  return variant(was);
}

variant operate(buffer_data& b, Equipment* self, argument* args) {
  // The first character of argument 1 picks the operation, applied byte by byte over the shorter
  // of the two lengths; + and - wrap modulo 256. An unknown operator returns at the first byte
  // without changes.
  buffer_data* other = buffer_of(arg_value(args, 0));
  text op = text_arg(args, 1);
  if (!other || op.empty()) return instance_value(self);
  int32_t n = std::min(b.length, other->length);
  auto* dst = reinterpret_cast<unsigned char*>(b.data);
  const unsigned char* src = bytes_at(*other, 0);
  for (int32_t i = 0; i < n; ++i) {
    switch (op[0]) {
      case '&': dst[i] &= src[i]; break;
      case '|': dst[i] |= src[i]; break;
      case '^': dst[i] ^= src[i]; break;
      case '+': dst[i] = uint8_t(dst[i] + src[i]); break;
      case '-': dst[i] = uint8_t(dst[i] - src[i]); break;
      default: return instance_value(self);
    }
  }
  return instance_value(self);
}

// ---- encodings: these also work when called on the class ----

variant& encode64(variant& out, Equipment* self, argument* args) {
  // On an instance its own content is encoded; through the class, argument 0 is taken as a string
  // or a Buffer.
  if (buffer_data* b = data_of(instance_of(self)))
    return out = variant(base64_encode(b->data, size_t(b->length)));
  std::string bytes;
  if (!bytes_arg(args, 0, bytes)) return out = variant();
  return out = variant(base64_encode(bytes.data(), bytes.size()));
}

variant& decode64(variant& out, Equipment*, argument* args) {
  text s = text_arg(args, 0);
  // Sized from what the text decodes to: an "@" run makes many bytes of three characters.
  return out = make_buffer(base64_decode(s.c_str(), s.length()), s.length());
}

variant& to_utf16(variant& out, Equipment*, argument* args) {
  // Argument 1 true picks big-endian; a byte order mark is written unless argument 2 is false. The
  // capacity equals the byte count.
  bool big = arg_true(args, 1);
  text plain = to_cp932(text_arg(args, 0));
  std::string bytes;
  if (!arg_false(args, 2)) bytes = big ? "\xFE\xFF" : "\xFF\xFE";
  bytes += platform::convert_codepage(
      platform::codepage::cp932, big ? platform::codepage::utf16be : platform::codepage::utf16le,
      plain.c_str(), plain.length());
  return out = make_buffer(bytes, int64_t(bytes.size()));
}

variant& to_utf8(variant& out, Equipment*, argument* args) {
  // A UTF-8 byte order mark is written unless argument 1 is false.
  text plain = to_cp932(text_arg(args, 0));
  std::string bytes;
  if (!arg_false(args, 1)) bytes = "\xEF\xBB\xBF";
  bytes += platform::convert_codepage(platform::codepage::cp932, platform::codepage::utf8,
                                      plain.c_str(), plain.length());
  return out = make_buffer(bytes, int64_t(bytes.size()));
}

// The argument is converted on a copy: a variable passed in keeps its text.
variant& to_euc(variant& out, Equipment*, argument* args) {
  text t = text_arg(args, 0);
  if (g_kanji_code != k_kanji_euc) t = t.to_euc();
  // Capacity equals the text length, so empty text gets the default capacity.
  return out = make_buffer(t.c_str(), t.length(), t.length());
}

// ---- SBS ----

text serial_form(const buffer_data& b) {
  // The constructor call form that buffer_construct reads back through buffer_text_content.
  text t("new Buffer(\"");
  t.append(buffer_serial_text(b));
  t.append("\")");
  return t;
}

variant get_sbs(buffer_data& b, Equipment*, argument* args) {
  // The mask is the low 8 bits of argument 0's integer field. The packed form is wrapped in a
  // temporary record pointing into the string so it can be serialised, then scrambled with the
  // fixed key behind the "#+" prefix and the key byte.
  variant m = arg_value(args, 0);
  auto mask = uint8_t(m.int_field() & 0xFF);
  std::string form = sbs_pack(b.data, size_t(b.length), mask);
  buffer_data packed;
  // Recorded capacity is the content length plus the header size, capped at the maximum.
  packed.capacity = int32_t(std::min<int64_t>(int64_t(b.length) + 12, k_buffer_max_capacity));
  packed.length = int32_t(form.size());
  packed.data = form.data();
  text plain = serial_form(packed);
  text out("#+");
  out.append(reinterpret_cast<const char*>(&k_sbs_key), 1);
  out.append(scramble(plain.c_str(), plain.length(), k_sbs_key));
  return variant(out);
}

// The restored bytes of one serialised SBS text. Returns 0 when it yields no SBS Buffer (a text
// that is not a data value is not even read), -1 when the form's counts do not match its data,
// 1 with `out` filled.
int read_sbs(const variant& v, std::string& out) {
  if (!v.is(vtype::string)) return 0;
  std::string code(v.as_string().view());
  // A "#+" text is unscrambled in place and cut at the end pointer unscramble returns; other texts
  // are read as they are.
  if (code.compare(0, 2, "#+") == 0 && code.size() >= 3) {
    char* end = unscramble(code.data(), long(code.size()) - 3);
    code.resize(size_t(end - code.data()));
  }
  // Script-supplied text: only a data value is read, so nothing in it can run.
  if (!is_data_text(code)) return 0;
  variant r = read_serial(code, k_sbs_label, nullptr);
  buffer_data* b = buffer_of(r);
  // Anything that does not decode to a Buffer starting with "SBS" yields 0.
  if (!b || b->length < 3 || std::memcmp(b->data, "SBS", 3) != 0) return 0;
  return sbs_unpack(b->data, size_t(b->length), out) ? 1 : -1;
}

variant& load_sbs(variant& out, Equipment*, argument* args) {
  std::string result;
  // The first argument must yield a Buffer; each later SBS argument is OR-ed in byte by byte over
  // the shorter length, later non-SBS arguments are skipped, and a bad form anywhere raises. The
  // result keeps the first argument's length.
  int r = read_sbs(arg_value(args, 0), result);
  if (r <= 0) {
    if (r < 0) raise_runtime_exception(k_msg_bad_sbs);
    return out = variant();
  }
  for (int32_t i = 1; i < arg_count(args); ++i) {
    std::string more;
    r = read_sbs(arg_value(args, i), more);
    if (r < 0) {
      raise_runtime_exception(k_msg_bad_sbs);
      return out = variant();
    }
    if (r == 0) continue;
    size_t n = std::min(result.size(), more.size());
    for (size_t k = 0; k < n; ++k) result[k] = char(result[k] | more[k]);
  }
  return out = make_buffer(result, int64_t(result.size()));
}

// ---- resolver ----

variable* member_answer(const variant& v) {
  // One variable, created on first use and kept as a child of the builtin cache; each answer
  // overwrites its value, so a returned pointer holds only the latest answer.
  static variable* shared = [] {
    auto* s = new variable(text("$buffer_member"));
    builtin_cache()->append_child(s);
    return s;
  }();
  shared->store(v);
  return shared;
}

// ---- bridges ----

variant bridge_new(const char* bytes, size_t length, size_t capacity) {
  // Sizes are clamped to the maximum capacity before conversion; bytes beyond the clamp are not
  // copied.
  return make_buffer(bytes, int64_t(std::min<size_t>(length, k_buffer_max_capacity)),
                     int64_t(std::min<size_t>(capacity, k_buffer_max_capacity)));
}

// The pointer is into the live block and only holds until that block is reallocated or freed.
bool bridge_content(const variant& v, const char*& bytes, size_t& length) {
  buffer_data* b = buffer_of(v);
  if (!b) return false;
  bytes = b->data;
  length = size_t(b->length);
  return true;
}

text bridge_serial(const object* o) {
  // A non-Equipment or missing data gives "new Buffer()".
  auto* e = dynamic_cast<const Equipment*>(o);
  auto* b = e ? static_cast<buffer_data*>(e->native_data()) : nullptr;
  return b ? serial_form(*b) : text("new Buffer()");
}

}  // namespace

// ---- values ----

variant new_buffer_value(const char* bytes, size_t length, size_t capacity) {
  return bridge_new(bytes, length, capacity);
}

buffer_data* buffer_of(const variant& v) {
  // Null for any value that is not a Buffer instance with native data.
  variable* e = v.entity();
  object* o = e ? e->as_object() : nullptr;
  auto* eq = dynamic_cast<Equipment*>(o);
  if (!eq || !eq->is_instance() || eq->record() != buffer_record()) return nullptr;
  return static_cast<buffer_data*>(eq->native_data());
}

// ---- registry ----

void* buffer_construct(Equipment*, argument* args) {
  // No argument, or a value without an entity that is not a string (number, bool, null), sets the
  // size: new Buffer(100) gives capacity 100, new Buffer(2.7) gives 2, new Buffer(-5) the default.
  // A Buffer is copied, a string decoded, and any other object reported with a default buffer
  // returned.
  variant v = arg_value(args, 0);
  buffer_data* b = nullptr;
  if (arg_count(args) == 0 || (!v.entity() && !v.is(vtype::string))) {
    int64_t n = v.is(vtype::integer) ? v.as_int()
                : v.is(vtype::real)  ? truncate_real(v.as_real())
                                     : 0;  // none, null or a bool: the default size
    b = buffer_create(n);
  } else if (buffer_data* other = buffer_of(v)) {
    return buffer_copy(other);
  } else if (v.is(vtype::string)) {
    int64_t capacity = 0;
    std::string bytes = buffer_text_content(v.as_string().view(), capacity);
    b = buffer_create(std::max<int64_t>(capacity, int64_t(bytes.size())));
    if (b) {
      std::memcpy(b->data, bytes.data(), bytes.size());
      b->length = int32_t(bytes.size());
    }
  } else {
    report_error(k_msg_not_buffer);
    return buffer_create(0);
  }
  // A refused size is reported and replaced with a default empty buffer, so construction always
  // returns a block.
  if (!b) {
    document::diagnostic_write(k_msg_no_memory);
    b = buffer_create(0);
  }
  return b;
}

void buffer_release(void* native) { buffer_free(static_cast<buffer_data*>(native)); }

// Copies the whole capacity, bytes past the length included, with length and index. When
// allocation fails a default empty buffer is returned instead.
void* buffer_copy(const void* native) {
  const auto* from = static_cast<const buffer_data*>(native);
  buffer_data* b = buffer_create(from->capacity);
  if (!b) return buffer_create(0);
  std::memcpy(b->data, from->data, size_t(from->capacity));
  b->length = from->length;
  b->index = from->index;
  return b;
}

// Answers index, limit (the length) and maxLength as values through the shared variable; other
// names and non-Buffer objects give null.
variable* buffer_resolve(Equipment* self, std::string_view name) {
  buffer_data* b = self && self->is_instance() && self->record() == buffer_record()
                       ? static_cast<buffer_data*>(self->native_data())
                       : nullptr;
  if (!b) return nullptr;
  if (name == "index") return member_answer(variant(b->index));
  if (name == "limit") return member_answer(variant(b->length));
  if (name == "maxLength") return member_answer(variant(b->capacity));
  return nullptr;
}

// Points the three hooks at this file's bridges; they give nothing until this has run.
void install_buffer() {
  g_new_buffer = bridge_new;
  g_buffer_content = bridge_content;
  g_buffer_serial_form = bridge_serial;
}

// Maps each script name to its handler; several names share one. Instance methods are wrapped in
// method<>, while the six entries without it also work when called on the class. The empty entry
// ends the table.
constexpr builtin k_buffer_members[] = {
    {.name = "expand", .call = method<expand>},
    {.name = "index", .call = method<index>},
    {.name = "length", .call = method<length>},
    {.name = "maxLength", .call = method<max_length>},
    {.name = "getByte", .call = method<get_byte>},
    {.name = "putByte", .call = method<put_int<1>>},
    {.name = "getShort", .call = method<get_short>},
    {.name = "putShort", .call = method<put_int<2>>},
    {.name = "getUINT16", .call = method<get_uint16>},
    {.name = "getLong", .call = method<get_long>},
    {.name = "putLong", .call = method<put_int<4>>},
    {.name = "getUINT32R", .call = method<get_uint32r>},
    {.name = "getFloat", .call = method<get_float>},
    {.name = "putFloat", .call = method<put_float>},
    {.name = "getDouble", .call = method<get_double>},
    {.name = "putDouble", .call = method<put_double>},
    {.name = "getChar", .call = method<get_char>},
    {.name = "getText", .call = method<get_text>},
    {.name = "getEUCText", .call = method<get_euc_text>},
    {.name = "getUTF8Text", .call = method<get_utf8_text>},
    {.name = "getUTF16Text", .call = method<get_utf16_text>},
    {.name = "getString", .call = method<get_string>},
    {.name = "putString", .call = method<put_string>},
    {.name = "getHexPtn", .call = method<get_hex_ptn>},
    {.name = "putHexPtn", .call = method<put_hex_ptn>},
    {.name = "fill", .call = method<fill>},
    {.name = "Fill", .call = method<fill>},
    {.name = "ZeroFill", .call = method<zero_fill>},
    {.name = "delete", .call = method<remove>},
    {.name = "insert", .call = method<insert>},
    {.name = "replace", .call = method<replace>},
    {.name = "copy", .call = method<replace>},
    {.name = "duplicate", .call = method<duplicate>},
    {.name = "clone", .call = method<duplicate>},
    {.name = "dupe", .call = method<duplicate>},
    {.name = "subset", .call = method<subset>},
    {.name = "indexOf", .call = method<index_of>},
    {.name = "lastIndexOf", .call = method<last_index_of>},
    {.name = "search", .call = method<search>},
    {.name = "CRC", .call = method<crc16>},
    {.name = "CRC16", .call = method<crc16>},
    {.name = "CRC32", .call = method<crc32>},
    {.name = "MD5", .call = method<md5>},
    {.name = "toString", .call = method<to_string>},
    {.name = "BIT", .call = method<bit>},
    {.name = "operate", .call = method<operate>},
    {.name = "encode64", .call = encode64},
    {.name = "decode64", .call = decode64},
    {.name = "toUTF16", .call = to_utf16},
    {.name = "toUTF8", .call = to_utf8},
    {.name = "toEUC", .call = to_euc},
    {.name = "getSBS", .call = method<get_sbs>},
    {.name = "loadSBS", .call = load_sbs},
    {},
};

}  // namespace orv
