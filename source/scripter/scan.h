// The scan state and the scanner primitives every statement handler and the expression
// evaluator use, conditional compilation, the page-mode text statements and the "#"
// directives that belong to the scanner.
//
// Scripts run straight from their text: one process-wide cursor walks it. Every primitive
// works on the cursor and leaves it after what it consumed. No primitive reads past the zero
// byte that ends a text, and none allocates on its common path: skip_blanks and
// match_keyword run for every statement of every loop iteration. Skipped statements and block
// extents are cached by their start position; texts stay in place for a whole run, which is
// what makes a position usable as a key.
#ifndef ORV_SCRIPTER_SCAN_H
#define ORV_SCRIPTER_SCAN_H

#include <cstddef>
#include <string_view>

#include "scripter/report.h"
#include "scripter/text.h"

namespace orv {

// The thread scheduler saves and restores cursor, statement_start and body per script thread.
struct scan_state {
  const char* cursor = nullptr;  // the text is exhausted when null or at a zero byte
  const char* statement_start = nullptr;
  const char* line_start = nullptr;  // just after the last line feed skip_white passed
  pcbel* body = nullptr;             // the body statements execute in
};
// Whoever runs statements from a temporary text saves line_start with the cursor and restores
// both afterwards, so that line_start never points into a released text.
inline scan_state g_scan;

inline bool at_end() { return !g_scan.cursor || !*g_scan.cursor; }

// Letters, digits, "_" and bytes from 0x80: what may continue a word.
inline bool is_word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') ||
         ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

// Skips spaces, tabs, carriage returns and line feeds; returns the byte now at the cursor.
char skip_white();

const char* skip_blanks_slow();
// Skips white space and comments and runs the conditional-compilation directives met there.
// Returns the cursor.
inline const char* skip_blanks() {
  const char* p = g_scan.cursor;
  if (!p) return p;
  auto c = static_cast<unsigned char>(*p);
  if (c > ' ' && c != '/' && c != '#') return p;
  if (c == ' ') {  // the common single blank between tokens
    auto d = static_cast<unsigned char>(p[1]);
    if (d > ' ' && d != '/' && d != '#') return g_scan.cursor = p + 1;
  }
  // A run of white space (a line end and an indent) before a token.
  const char* line = nullptr;
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    if (c == '\n') line = p + 1;
    c = static_cast<unsigned char>(*++p);
  }
  if (line) g_scan.line_start = line;
  g_scan.cursor = p;
  if (c != '/' && c != '#') return p;
  return skip_blanks_slow();
}

// skip_blanks without running directives: it stops at one.
const char* skip_blanks_quiet();

// The cursor itself, for the many readers that move it.
inline const char*& cur() { return g_scan.cursor; }

// Skips blanks and gives the byte at the cursor (the zero byte at the end of the text).
inline char peek() {
  skip_blanks();
  return at_end() ? '\0' : *g_scan.cursor;
}

// The identifier at the cursor (blanks skipped first), consumed; empty when there is none.
std::string_view read_name();

// True when `s` starts with `prefix`; never reads past a zero byte of s.
inline bool starts_with(const char* s, std::string_view prefix) {
  for (char c : prefix)
    if (*s++ != c) return false;
  return true;
}

// The keyword rule: the cursor moves past `word` when the text starts with it and no word byte
// follows (if matches "if (" but not "iffy").
inline bool match_keyword(std::string_view word) {
  const char* p = g_scan.cursor;
  if (!p || !starts_with(p, word) || is_word_byte(p[word.size()])) return false;
  g_scan.cursor = p + word.size();
  return true;
}

// A whole string literal at a quote, else one character. A line feed inside a literal is an
// error unless `multi_line`.
void skip_token(bool multi_line = false);
// A parenthesised group with its nested groups; the cursor is at "(".
void skip_group();
// One complete statement, without executing it; and the form that uses the skip cache.
void skip_statement();
void skip_statement_cached();

// The extent of the block whose "{" is just before the cursor: `end` is its "}" and `after`
// the position after it; both are the end of the text when the "}" is missing. The cursor
// does not move.
struct block_extent {
  const char* end;
  const char* after;
};
block_extent find_block_extent();

// Empties both caches, and the higher layers' position tables through the hook: their
// positions may lie in a text about to be released.
void clear_scan_caches();
inline void (*g_clear_position_tables)() = nullptr;
// How many positions the caches have learnt so far: a text that dies clears the caches only
// when positions inside it may have been learnt.
size_t scan_cache_inserts();
size_t block_cache_size();
size_t skip_cache_size();

// Page-mode statements; the cursor is at their first byte.
[[nodiscard]] result text_block();           // "%%", "%%%", "%<<"
[[nodiscard]] result interpolation();        // "%{" … "}%"
[[nodiscard]] result tag_statement();        // "<" … ">"

// The "#" statements, matched by prefix in this order.
enum class directive {
  none,
  scrambled,         // "#+"
  interpreter_line,  // "#!"
  include,
  import,
  archive,
  library,
  eval,
  charset,
  using_list,  // "#using"
  get,
  set,
};
struct directive_match {
  directive kind;
  size_t length;  // of the prefix
};
directive_match route_directive(const char* p);
// Runs a directive this module owns (scrambled, interpreter_line, eval, charset, using_list)
// with the cursor at its "#". The others belong to includes and functions.
[[nodiscard]] result directive_statement(directive kind);

}  // namespace orv

#endif
