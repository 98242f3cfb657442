// Global functions (also the members of Util), the SYSTEM process functions and the System
// value functions, with the system password lock that guards running programs.
#ifndef ORV_SCRIPTER_INCFUNC_H
#define ORV_SCRIPTER_INCFUNC_H

#include <cstddef>
#include <string>

#include "scripter/incclass.h"

namespace orv {

extern const builtin k_global_functions[];
extern const builtin k_process_members[];  // SYSTEM
extern const builtin k_value_members[];    // System
// SYSTEM.worning, also a member of document.
variant& worning_handler(variant& out, Equipment* self, argument* args);

// ---- what later layers provide ----

// The try-nesting depth, kept by the statement executor (tryNest).
inline int g_try_nesting = 0;
// The cooperative wait of the thread scheduler; null: a plain sleep.
inline void (*g_cooperative_sleep)(double ms) = nullptr;
// The Buffer class: a new Buffer instance holding `length` bytes with room for `capacity`, and
// the content of a value that refers to a Buffer (false for anything else). Until the Buffer
// class installs them, byte results arrive as strings and byte arguments are refused.
inline variant (*g_new_buffer)(const char* bytes, size_t length, size_t capacity) = nullptr;
inline bool (*g_buffer_content)(const variant& v, const char*& bytes, size_t& length) = nullptr;

// A new Buffer of those bytes (a string until the Buffer class is installed).
variant bytes_value(const char* bytes, size_t length, size_t capacity);
// The bytes of a Buffer value; false for anything else.
bool buffer_bytes(const variant& v, const char*& bytes, size_t& length);

// ---- the system password lock ----

// Stores the user id and answers whether it opens the lock.
bool set_user_id(const text& id);
bool system_lock_open();

// ---- conversions shared with other modules ----

// escape: letters, digits and "+-/*@_." stay; other bytes become %XX, a double-byte character
// of the kanji code %uXXXX (its UTF-16 unit). unescape reverses it; a "%" that does not start
// a complete escape is copied.
text escape_text(const text& s);
text unescape_text(const text& s);
// Standard Base64 with "=" padding.
text base64_encode(const char* bytes, size_t length);
// Skips characters outside the alphabet; "@" symbol count emits the symbol count + 4 times.
std::string base64_decode(const char* chars, size_t length);
// The JSON text of a value, without white space.
text to_json(const variant& v);

// Output of a program run through the shell, at most this many bytes.
inline constexpr size_t k_pipe_limit = 16777216;

}  // namespace orv

#endif
