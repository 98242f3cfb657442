// Code page conversion of whole byte runs: code page 932 (Shift_JIS with the Windows
// extensions), EUC-JP, UTF-8 and UTF-16 in either byte order, through the C library's iconv.
//
// A conversion never fails as a whole: a character the target code cannot hold, or a byte run
// that is not a character of the source code, becomes one "?" in the target code and the walk
// goes on after it. No byte-order mark is added or removed here; callers decide.
#ifndef ORV_PLATFORM_CODEPAGE_H
#define ORV_PLATFORM_CODEPAGE_H

#include <cstddef>
#include <string>

namespace orv::platform {

enum class codepage { cp932, euc_jp, utf8, utf16le, utf16be };

// The bytes of [bytes, bytes + length) in `from`, converted to `to`.
std::string convert_codepage(codepage from, codepage to, const char* bytes, size_t length);

}  // namespace orv::platform

#endif
