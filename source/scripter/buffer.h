// Buffer: the built-in class for raw bytes (file contents, pipe output, uploads, binary
// packing, text in other encodings), and the byte codecs it offers (Base64 with "@" runs,
// hexadecimal patterns, CRC-16/KERMIT, CRC-32, MD5, the SBS bit packing).
//
// A Buffer is a growable byte array with a cursor. Every access is checked against the
// length (reads) or the capacity (writes that do not grow) before anything changes: a method
// that refuses leaves capacity, length, index and bytes as they were. Bytes past the length
// are always zero, so a write that jumps ahead of the length leaves a gap of zeros.
#ifndef ORV_SCRIPTER_BUFFER_H
#define ORV_SCRIPTER_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scripter/incclass.h"

namespace orv {

// The native data of a Buffer instance. `data` holds capacity + 1 bytes: the last is a zero
// guard, so a two-byte character test at the final byte never reads outside the block.
struct buffer_data {
  int32_t capacity = 0;  // maxLength
  int32_t length = 0;
  int32_t index = 0;
  char* data = nullptr;
};

inline constexpr int32_t k_buffer_default_capacity = 1024;
inline constexpr int32_t k_buffer_grow_step = 4096;
// Larger requests are refused ("No enough Buffer memorys") rather than attempted.
inline constexpr int32_t k_buffer_max_capacity = 1 << 30;

// A buffer of that capacity (1024 when n <= 0; refused above the maximum: null).
buffer_data* buffer_create(int64_t capacity);
void buffer_free(buffer_data* b);
// Makes room for `need` bytes, growing the capacity in whole 4096-byte steps. False when that
// would pass the maximum; the buffer is then unchanged.
bool buffer_reserve(buffer_data& b, int64_t need);

// ---- values ----

// A new Buffer instance holding the bytes, with a capacity of at least `capacity`.
variant new_buffer_value(const char* bytes, size_t length, size_t capacity);
// The native data of a value that refers to a Buffer instance; null for anything else.
buffer_data* buffer_of(const variant& v);

// ---- codecs ----

// The content a string argument of the constructor stands for: Base64 text, or the form a
// serialised Buffer takes ("#$", four characters of the capacity's low three bytes, the packed
// content). Sets `capacity` to what the text asks for (0: no request).
std::string buffer_text_content(std::string_view s, int64_t& capacity);
// The string argument of "new Buffer(…)" that reads back as this buffer's capacity and content.
std::string buffer_serial_text(const buffer_data& b);

// "0A 1" -> 0A 01: non-hex characters separate; a lone digit is a byte of its own.
std::string hex_pattern_bytes(std::string_view s);
std::string hex_pattern_text(const char* bytes, size_t length, bool spaced);

uint16_t crc16_kermit(const char* bytes, size_t length);
uint32_t crc32_of(const char* bytes, size_t length);
// 32 lower-case hexadecimal characters.
std::string md5_hex(const char* bytes, size_t length);

// The SBS form: "SBS", the mask, packed count P and unpacked count N (little-endian 32-bit),
// then the bits the mask selects from every byte, packed from the lowest bit up.
std::string sbs_pack(const char* bytes, size_t length, uint8_t mask);
// Restores the bytes of an SBS form (unselected bits 0). False for a form whose counts do not
// match its data, which is refused whole.
bool sbs_unpack(const char* form, size_t length, std::string& out);

// ---- registry ----

extern const builtin k_buffer_members[];
void* buffer_construct(Equipment* instance, argument* args);
void buffer_release(void* native);
// Same capacity, length, index and bytes.
void* buffer_copy(const void* native);
// index, limit and maxLength as values.
variable* buffer_resolve(Equipment* self, std::string_view name);

// Installs the Buffer into the byte results and arguments of the global functions, STDIN,
// STDOUT and the serialiser.
void install_buffer();

}  // namespace orv

#endif
