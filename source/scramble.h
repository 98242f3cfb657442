// The scrambled script format ("#+" marker, key byte, shifted bytes) and the compactor that
// prepares a script for scrambling.
#ifndef ORV_SCRAMBLE_H
#define ORV_SCRAMBLE_H

#include "scripter/text.h"

namespace orv {

// Unscrambles in place: `at` points at the "#" of "#+", the key byte follows the marker and
// `length` stored bytes follow the key (negative: up to the first zero byte). The plain text is
// written from `at` on and zero-terminated; returns the position of that zero byte.
char* unscramble(char* at, long length);

// The stored form of plain bytes under key (non-zero): no stored byte decodes to zero.
text scramble(const char* plain, size_t length, unsigned char key);

// Copies a script with white space runs folded and block comments removed; with
// strip_line_comments (-cc) line comments go and HTML comments are kept whole.
text compact(const char* src, size_t length, bool strip_line_comments);

}  // namespace orv

#endif
