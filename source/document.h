// Output document, response header and log file.
//
// Everything the script prints goes through write(). In direct mode bytes go straight to
// standard output; in buffered mode they are appended to one buffer until flushed, taken or
// discarded.
// In CGI mode (SERVER_NAME set) the response header goes out once, in front of the first
// output; after that header changes affect nothing in this response.
#ifndef ORV_DOCUMENT_H
#define ORV_DOCUMENT_H

#include <cstddef>
#include <string_view>

#include "scripter/text.h"

namespace orv {

using writer_fn = void (*)(const char* bytes, size_t length);
using exit_fn = void (*)(int status);

namespace document {

// Writes length bytes (length < 0: up to the zero byte). Null or empty writes nothing.
void write(const char* bytes, long length);
inline void write(std::string_view s) { write(s.data(), long(s.size())); }
inline void write(const text& t) { write(t.c_str(), long(t.length())); }
void write_line_end();
void line_end_if_needed();
bool ends_with_line_feed();

size_t buffered_length();
void discard();
text take();
void flush();
// Returns the previous setting; switching off with chunks pending flushes them first.
bool set_buffering(bool on);
bool buffering();

// Hooks installed by the entry.
void set_page_writer(writer_fn fn);
void set_diagnostic_writer(writer_fn fn);
writer_fn diagnostic_writer();
writer_fn page_writer();
void set_exit_hook(exit_fn fn);
void diagnostic_write(std::string_view s);
// Ends the process through the exit hook (or std::exit when none is installed).
[[noreturn]] void exit(int status);

// The page writer the entry installs: pending header, the bytes, flush.
void write_page(const char* bytes, size_t length);
// The alternative diagnostic writer: date line, text, a line of 62 "^".
void write_log_diagnostic(const char* bytes, size_t length);

}  // namespace document

namespace header {

// The header text, with Shift_JIS renamed EUC-JP first when the kanji code says EUC-JP and the
// script has not replaced the header.
const text& get();
void replace(const text& t);  // Head.putValue
void assign(const text& t);   // assignment of a string to Head
void append(const text& line, bool separate = true);
// The header bytes to write now (terminator and identification comment included), or null
// when there is nothing to write; empties the header text so it goes out once.
const text* pending();
// The header as it was written (empty before).
const text& emitted();
bool set_by_script();

}  // namespace header

namespace log {

const text& path();
void set_path(std::string_view p);  // at most 255 bytes are kept
// Appends the text, and a line end when asked, to the log file; failures are silent.
void append(std::string_view s, bool line_end);
// "[$Y/$02M/$02D $W $2h:$02m:$02s]" of the current local time (with_weekday), or
// "[$Y/$02M/$02D $2h:$02m:$02s] " without the weekday (the layout of the log function).
text stamp(bool with_weekday);

}  // namespace log

// The version text: "ORV/4.0/<build>/<word>/<platform>/[<date>]".
const text& version_text();

}  // namespace orv

#endif
