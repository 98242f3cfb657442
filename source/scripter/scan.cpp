// Scanner primitives, conditional compilation, page-mode text statements and the scanner's
// own "#" directives.
//
// Every loop here stops at the zero byte that ends a text; prefixes are compared byte by byte
// (starts_with), never with memcmp, so a comparison cannot look past that byte either. The two
// caches are open-addressing hash tables keyed by text position: a look-up costs the same
// however many blocks and statements a script has. Skipping keeps the nesting of the text on a
// stack of its own, never on the machine's, so no depth of blocks can overflow it.
#include "scripter/scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "document.h"
#include "platform/system.h"
#include "scramble.h"
#include "scripter/error.h"
#include "scripter/hooks.h"
#include "scripter/posmap.h"
#include "scripter/srcmgr.h"

namespace orv {

namespace {

// The report adds the "Worning: " label itself.
constexpr std::string_view k_msg_no_comment_term = "No comment term \"*/\"";
constexpr std::string_view k_msg_no_endif = "No #endif";
constexpr std::string_view k_msg_lost_directive = "check: #if #else #endif";
constexpr std::string_view k_msg_unbalanced_brace = "Unbalanced \"}\"";
constexpr std::string_view k_msg_unbalanced_tag = "Unbalanced TAG's \">\"";
constexpr std::string_view k_msg_unexpected_eof = "Unexpected EOF detected";
constexpr std::string_view k_msg_text_term = "Undefined text term in line.";
constexpr std::string_view k_msg_charset = "required  \"Shift_JIS\" or \"EUC-JP\"";
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_too_deep = "Syntax Error: nesting too deep";
// "Runtime Error: 既に定義されています"
constexpr std::string_view k_msg_already_defined =
    "Runtime Error: \x8a\xf9\x82\xc9\x92\xe8\x8b\x60\x82\xb3"
    "\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7";
// "Syntax Error:%{ に対応する }% が見つかりません"
constexpr std::string_view k_msg_no_interpolation_end =
    "Syntax Error:%{ \x82\xc9\x91\xce\x89\x9e\x82\xb7\x82\xe9 }% "
    "\x82\xaa\x8c\xa9\x82\xc2\x82\xa9\x82\xe8\x82\xdc\x82\xb9\x82\xf1";

constexpr std::string_view k_charset_sjis = "Shift_JIS";
constexpr std::string_view k_charset_sjis_dash = "Shift-JIS";
constexpr std::string_view k_charset_euc = "EUC-JP";

struct directive_row {
  std::string_view prefix;
  directive kind;
};
constexpr directive_row k_directives[] = {
    {"#+", directive::scrambled},   {"#!", directive::interpreter_line},
    {"#include", directive::include}, {"#import", directive::import},
    {"#archive", directive::archive}, {"#library", directive::library},
    {"#eval", directive::eval},       {"#charset", directive::charset},
    {"#using", directive::using_list}, {"#get", directive::get},
    {"#set", directive::set},
};


position_map<block_extent> g_block_cache;
position_map<const char*> g_skip_cache;
int g_directives_off = 0;  // > 0 while an #if condition is read

void skip_token_run_to(const char* close);
void skip_word_or_token();

bool failed(bool was_unwinding) { return !was_unwinding && g_unwinding; }
result status() { return g_unwinding ? k_exception : k_normal; }

// After the next occurrence of term at or after p, or the end of the text.
const char* past(const char* p, const char* term) {
  const char* q = std::strstr(p, term);
  return q ? q + std::strlen(term) : p + std::strlen(p);
}

void write_range(const char* from, const char* to) {
  if (to > from) document::write(from, long(to - from));
}

// ---- comments and conditional compilation ----

// Removes the comment at the cursor; false when there is none (or an unterminated one was
// only reported).
bool skip_comment() {
  const char* p = g_scan.cursor;
  if (p[0] != '/') return false;
  if (p[1] == '/') {
    p += 2;
    while (*p && *p != '\n') ++p;
    if (*p) g_scan.line_start = ++p;
    g_scan.cursor = p;
    return true;
  }
  if (p[1] != '*') return false;
  const char* line = g_scan.line_start;
  const char* q = p + 2;
  for (; *q; ++q) {
    if (q[0] == '*' && q[1] == '/') {
      g_scan.cursor = q + 2;
      g_scan.line_start = line;
      return true;
    }
    if (*q == '\n') line = q + 1;
  }
  if (g_warning_level == 0) {  // the rest of the text is a comment
    g_scan.cursor = q;
    g_scan.line_start = line;
    return true;
  }
  g_scan.cursor = p + 1;
  ORV_WARNING(k_msg_no_comment_term);
  return false;
}

enum class cond { none, if_, elif, else_, endif };

// The conditional directive that starts at p; `keyword` applies the keyword rule as well.
cond cond_at(const char* p, bool keyword, size_t& length) {
  cond c;
  if (starts_with(p, "#if")) {
    c = cond::if_, length = 3;
    keyword = true;  // "#ifx" is never a directive
  } else if (starts_with(p, "#elif")) {
    c = cond::elif, length = 5;
  } else if (starts_with(p, "#else")) {
    c = cond::else_, length = 5;
  } else if (starts_with(p, "#endif")) {
    c = cond::endif, length = 6;
  } else {
    return cond::none;
  }
  return keyword && is_word_byte(p[length]) ? cond::none : c;
}

// The next "#elif", "#else" or "#endif" of this level at or after p, passing over nested
// #if groups whole; null when there is none. Strings and comments are not special here.
const char* find_directive(const char* p) {
  int depth = 0;
  while ((p = std::strchr(p, '#'))) {
    size_t n = 0;
    switch (cond_at(p, false, n)) {
      case cond::elif:
      case cond::else_:
        if (depth == 0) return p;
        break;
      case cond::endif:
        if (depth == 0) return p;
        --depth;
        break;
      case cond::if_:
        ++depth;
        break;
      case cond::none:
        n = 1;
        break;
    }
    p += n;
  }
  return nullptr;
}

void report_at(const char* at, std::string_view message, const char* resume) {
  g_scan.cursor = at;
  ORV_ERROR(message);
  g_scan.cursor = resume;
}

// "#if" (and each "#elif" after a false branch): the condition starts at `after`.
void branch_on_condition(const char* directive, const char* after) {
  for (;;) {
    g_scan.cursor = after;
    ++g_directives_off;
    bool truth = g_hooks.eval_truth();
    --g_directives_off;
    if (truth || g_unwinding) return;
    const char* resume = g_scan.cursor;
    const char* d = find_directive(resume);
    if (!d) return report_at(directive, k_msg_no_endif, resume);
    size_t n = 0;
    switch (cond_at(d, true, n)) {
      case cond::elif:
        directive = d;
        after = d + n;
        continue;
      case cond::else_:
      case cond::endif:
        g_scan.cursor = d + n;
        return;
      default:
        return report_at(d, k_msg_lost_directive, d + 1);
    }
  }
}

// Runs the conditional directive at the cursor; false when there is none.
bool conditional_directive() {
  const char* p = g_scan.cursor;
  size_t n = 0;
  cond kind = cond_at(p, true, n);
  if (kind == cond::none) return false;
  const char* saved_start = g_scan.statement_start;
  const char* after = p + n;
  g_scan.cursor = after;
  switch (kind) {
    case cond::if_:
      branch_on_condition(p, after);
      break;
    case cond::else_: {  // the branch before it ran: leave the group
      const char* d = find_directive(after);
      if (!d) {
        report_at(p, k_msg_no_endif, after);
        break;
      }
      size_t m = 0;
      g_scan.cursor = cond_at(d, true, m) == cond::endif ? d + m : d;
      break;
    }
    case cond::elif: {  // an earlier branch ran: pass every later one
      const char* d = after;
      size_t m = 0;
      while ((d = find_directive(d)) && cond_at(d, false, m) != cond::endif) d += m;
      if (!d) {
        report_at(p, k_msg_no_endif, after);
        break;
      }
      g_scan.cursor = d + m;
      break;
    }
    default:
      break;
  }
  g_scan.statement_start = saved_start;
  return true;
}

// ---- tokens and statements ----

void skip_literal(bool multi_line) {
  const char* p = g_scan.cursor;
  const char quote = *p++;
  for (;;) {
    const char c = *p;
    if (!c) break;
    if (c == quote) {
      ++p;
      break;
    }
    if (c == '\\') {  // takes the next byte with it
      if (*++p) ++p;
      continue;
    }
    if (c == '%' && p[1] == '{') {
      if (platform::stack_low()) {  // literals nested in interpolations nested in literals …
        report_at(p, k_msg_too_deep, p + std::strlen(p));
        return;
      }
      g_scan.cursor = p + 2;
      skip_token_run_to("}%");
      p = g_scan.cursor;
      continue;
    }
    if (c == '%' && p[1] == '%') {
      p = past(p + 2, "%%");
      continue;
    }
    if (c == '\n' && !multi_line) report_at(p, k_msg_text_term, p);
    p += char_len(p);
  }
  g_scan.cursor = p;
}

// One token, taking a whole identifier at once.
void skip_word_or_token() {
  const char* p = g_scan.cursor;
  int n = identifier_length(p);
  if (n > 0)
    g_scan.cursor = p + n;
  else
    skip_token();
}

// Skips tokens up to and past `close` ("}%" of an interpolation), or to the end of the text.
void skip_token_run_to(const char* close) {
  for (;;) {
    const char* p = skip_blanks();
    if (!*p) return;
    if (starts_with(p, close)) {
      g_scan.cursor = p + std::strlen(close);
      return;
    }
    skip_word_or_token();
  }
}

result scan_text_block(bool emit);
result scan_tag(bool emit);

void optional_semicolon() {
  const char* p = skip_blanks();
  if (p && *p == ';') g_scan.cursor = p + 1;
}

// Skips statements and blocks. Nesting in the text is kept on a stack of its own rather than
// the machine's, so no depth of braces, "if"s or "do"s can exhaust the machine stack. Every
// block passed is entered in the block cache, so running the blocks later costs no rescans.
class skipper {
 public:
  enum step : uint8_t {
    statement_start,  // a statement at the cursor
    statement_after_block,  // its "{ … }" has been passed
    statement_after_do,     // the body after "do"
    statement_after_then,   // the statement after "if ( … )"
    statement_after_body,   // the statement after "while ( … )", "for ( … )" and the like
    tokens,                 // an expression statement, up to ";" or a closing bracket
    tokens_after_block,     // a "{ … }" inside it
    block_start,  // a block's statements; the cursor just after its "{"
    block_next,
    block_after_statement,
  };

  // Runs from `first` until its frame is done; the extent of the last block finished.
  block_extent run(step first) {
    frames_.push_back({first});
    while (!frames_.empty()) advance();
    return extent_;
  }

 private:
  struct frame {
    step at;
    const char* start = nullptr;       // block: just after its "{"
    const char* statement = nullptr;   // block: where the statement being passed began
    const char* saved_line = nullptr;  // block: the line start to give back
    bool was = false;                  // block: an exception was pending when it began
  };

  void push(step s) { frames_.push_back({s}); }
  void pop() { frames_.pop_back(); }

  // Leaves the block of the top frame with extent e: the cursor goes back to its start, as a
  // look-up of the extent leaves it.
  void finish_block(block_extent e, bool keep) {
    frame& f = frames_.back();
    g_scan.cursor = f.start;
    g_scan.line_start = f.saved_line;
    if (keep) g_block_cache.insert(f.start, e);
    extent_ = e;
    pop();
  }

  // After a nested block (the cursor at its start): past it, reporting a missing "}".
  void pass_block() {
    if (!*extent_.end) report_at(g_scan.cursor - 1, k_msg_unbalanced_brace, extent_.after);
    g_scan.cursor = extent_.after;
  }

  void advance() {
    frame& f = frames_.back();
    switch (f.at) {
      case statement_start: {
        const char* p = skip_blanks();
        if (!p) return pop();
        switch (*p) {
          case 0:
          case '}':
          case ')':
            return pop();
          case '{':
            g_scan.cursor = p + 1;
            f.at = statement_after_block;
            return push(block_start);
          case '(':
            skip_group();
            return pop();
          case '<':
            (void)scan_tag(false);
            return pop();
          case '%':
            if (p[1] == '%' || (p[1] == '<' && p[2] == '<')) {
              (void)scan_text_block(false);
              return pop();
            }
            if (p[1] == '{') {
              g_scan.cursor = p + 2;
              skip_token_run_to("}%");
              return pop();
            }
            break;
          default:
            break;
        }
        if (match_keyword("do")) {
          f.at = statement_after_do;
          return push(statement_start);
        }
        if (match_keyword("if")) {
          if (*skip_blanks() == '(') skip_group();
          f.at = statement_after_then;
          return push(statement_start);
        }
        // A loop or a statement run on behalf of an object ends with its own statement: read
        // as tokens, a body block would carry the skip on into the statement after it.
        if (match_keyword("while") || match_keyword("for") || match_keyword("foreach") ||
            match_keyword("with") || match_keyword("eachof") || match_keyword("switch")) {
          if (*skip_blanks() == '(') {
            skip_group();
            f.at = statement_after_body;
            return push(statement_start);
          }
          f.at = tokens;
          return;
        }
        f.at = tokens;
        return;
      }
      case statement_after_block:
        pass_block();
        optional_semicolon();
        return pop();
      case statement_after_do:
        skip_blanks();
        if (match_keyword("while") && *skip_blanks() == '(') skip_group();
        optional_semicolon();
        return pop();
      case statement_after_body:
        optional_semicolon();
        return pop();
      case statement_after_then:
        optional_semicolon();
        if (match_keyword("else"))
          f.at = statement_start;  // the else branch takes this frame's place
        else
          pop();
        return;
      case tokens_after_block:
        pass_block();
        f.at = tokens;
        return;
      case tokens: {
        const char* p = skip_blanks();
        switch (*p) {
          case 0:
            ORV_ERROR(k_msg_unexpected_eof);
            return pop();
          case ';':
            g_scan.cursor = p + 1;
            return pop();
          case '}':
          case ')':
            return pop();
          case '(':
            skip_group();
            return;
          case '{':
            g_scan.cursor = p + 1;
            f.at = tokens_after_block;
            return push(block_start);
          case '%':
            if (p[1] == '%') {
              (void)scan_text_block(false);
              return;
            }
            if (p[1] == '{') {
              g_scan.cursor = p + 2;
              skip_token_run_to("}%");
              return;
            }
            break;
          default:
            break;
        }
        skip_word_or_token();
        return;
      }
      case block_start: {
        f.start = g_scan.cursor;
        if (const block_extent* hit = g_block_cache.find(f.start)) {
          extent_ = *hit;
          return pop();
        }
        f.saved_line = g_scan.line_start;
        f.was = g_unwinding;
        f.at = block_next;
        return;
      }
      case block_next: {
        const char* p = skip_blanks();
        if (*p == '}') return finish_block({p, p + 1}, true);
        if (!*p) return finish_block({p, p}, true);
        if (*p == ')') {
          report_at(p, k_msg_unbalanced_brace, p);
          return finish_block({p, p}, false);
        }
        f.statement = p;
        f.at = block_after_statement;
        return push(statement_start);
      }
      case block_after_statement: {
        if (failed(f.was)) return finish_block({g_scan.cursor, g_scan.cursor}, false);
        if (g_scan.cursor == f.statement) skip_token();  // never stall on a byte no statement takes
        f.at = block_next;
        return;
      }
    }
  }

  std::vector<frame> frames_;
  block_extent extent_{nullptr, nullptr};
};

// ---- page-mode text ----

// Writes [from, to) to the output document, or appends it to `into`, removing `prefix` after
// every line feed that it follows.
void emit_text(const char* from, const char* to, std::string_view prefix, text* into) {
  auto put = [into](const char* a, const char* b) {
    if (b <= a) return;
    if (into)
      into->append(a, size_t(b - a));
    else
      document::write(a, long(b - a));
  };
  const char* run = from;
  if (!prefix.empty()) {
    const char* q = from;
    while ((q = static_cast<const char*>(std::memchr(q, '\n', size_t(to - q))))) {
      const char* next = q + 1;
      q = next;
      if (size_t(to - next) >= prefix.size() &&
          std::memcmp(next, prefix.data(), prefix.size()) == 0) {
        put(run, next);
        run = q = next + prefix.size();
      }
    }
  }
  put(run, to);
}

// The tab run from line start up to p when that is all the line holds before p.
std::string_view indentation_before(const char* p) {
  const char* line = g_scan.line_start;
  if (!line) return {};
  const char* q = line;
  while (*q == '\t') ++q;
  return q == p ? std::string_view(line, size_t(p - line)) : std::string_view();
}

// The text block or here-document at the cursor. Without `emit` it is only passed over.
result scan_text_block(bool emit) {
  const char* start = g_scan.cursor;
  const char* p;
  std::string_view terminator;
  std::string_view name;
  bool keep_indentation = false;
  const bool here = start[1] == '<';
  if (here) {
    p = start + 3;
    int n = identifier_length(p);
    if (n == 0 && emit) {
      report_at(p, k_msg_syntax, p);
      return status();
    }
    name = std::string_view(p, size_t(n));
    p += n;
    if (emit && g_hooks.body_defines(g_scan.body, name)) {
      report_at(start, k_msg_already_defined, p);
      return status();
    }
    if (*p == ':') ++p;
    terminator = ">>%";
  } else {
    p = start + 2;
    if (*p == '%') {
      ++p;
      keep_indentation = true;
    }
    terminator = "%%";
  }
  std::string_view prefix = keep_indentation ? std::string_view() : indentation_before(start);
  text collected;
  text* into = here ? &collected : nullptr;
  for (;;) {
    const char* q = p;
    if (here) {
      while (*q && !(q[0] == '%' && q[1] == '{') && !starts_with(q, terminator)) ++q;
    } else {
      // Both stops start with "%": jump from one "%" to the next.
      q = std::strchr(p, '%');
      while (q && q[1] != '{' && q[1] != '%') q = std::strchr(q + 1, '%');
      if (!q) q = p + std::strlen(p);
    }
    if (emit) emit_text(p, q, prefix, into);
    if (!*q) {
      g_scan.cursor = q;
      break;
    }
    if (q[1] != '{' || q[0] != '%') {
      g_scan.cursor = q + terminator.size();
      break;
    }
    g_scan.cursor = q + 2;
    if (!emit) {
      skip_token_run_to("}%");
      p = g_scan.cursor;
      continue;
    }
    text value;
    g_hooks.eval_text(value);
    if (g_unwinding) return k_exception;
    if (into)
      into->append(value);
    else
      document::write(value);
    const char* e = skip_blanks();
    if (!starts_with(e, "}%")) {
      ORV_ERROR(k_msg_no_interpolation_end);
      return status();
    }
    p = e + 2;
  }
  if (emit && here) g_hooks.define_text(g_scan.body, name, collected);
  return k_normal;
}

// The expression after "%{" (cursor just after it): write its value, require "}%".
result interpolation_body() {
  text value;
  g_hooks.eval_text(value);
  if (g_unwinding) return k_exception;
  document::write(value);
  const char* p = skip_blanks();
  if (!starts_with(p, "}%")) {
    ORV_ERROR(k_msg_syntax);
    return status();
  }
  g_scan.cursor = p + 2;
  return k_normal;
}

// Executes the statements between `body` and the next "%%", and moves past that "%%".
result run_embedded(const char* body) {
  const char* close = std::strstr(body, "%%");
  const char* stop = close ? close : body + std::strlen(body);
  const char* saved_start = g_scan.statement_start;
  g_scan.cursor = body;
  result r = k_normal;
  for (;;) {
    const char* p = skip_blanks();
    if (p >= stop || !*p) break;
    r = g_hooks.execute_statement();
    if (r != k_normal) break;
  }
  g_scan.statement_start = saved_start;
  if (r == k_normal && close && g_scan.cursor <= close) g_scan.cursor = close + 2;
  return r;
}

// The tag at the cursor. Without `emit` it is only passed over, and a missing ">" is an error.
result scan_tag(bool emit) {
  const char* start = g_scan.cursor;
  const bool comment = starts_with(start, "<!--");
  const char* p = start + 1;
  const char* mark = start;
  char quote = 0;
  for (;;) {
    const char c = *p;
    if (!c) break;
    if (c == '%' && (p[1] == '%' || p[1] == '{')) {
      if (emit) write_range(mark, p);
      if (p[1] == '{') {
        g_scan.cursor = p + 2;
        if (!emit)
          skip_token_run_to("}%");
        else if (result r = interpolation_body(); r != k_normal)
          return r;
      } else if (!emit) {
        g_scan.cursor = past(p + 2, "%%");
      } else if (result r = run_embedded(p + 2); r != k_normal) {
        return r;
      }
      mark = p = g_scan.cursor;
      continue;
    }
    if (c == '\n') {
      if (emit) write_range(mark, p + 1);
      ++p;
      while (*p == '\t') ++p;
      for (; p[0] == '\\' && p[1] == 't'; p += 2)
        if (emit) document::write("\t", 1);
      mark = p;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
    } else if ((c == '"' || c == '\'') && !comment) {
      quote = c;
    } else if (c == '>' && (!comment || (p[-1] == '-' && p[-2] == '-'))) {
      ++p;
      g_scan.cursor = p;
      if (emit) {
        write_range(mark, p);
        if (*p == ';') document::write("\n", 1);
      }
      return k_normal;
    }
    p += char_len(p);
  }
  if (emit) {
    write_range(mark, p);
    g_scan.cursor = p;
    return k_normal;
  }
  report_at(start, k_msg_unbalanced_tag, p);
  return status();
}

}  // namespace

// ---- the primitives ----

char skip_white() {
  const char* p = g_scan.cursor;
  if (!p) return 0;
  for (;; ++p) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c != '\n') break;
    g_scan.line_start = p + 1;
  }
  g_scan.cursor = p;
  return *p;
}

const char* skip_blanks_slow() {
  if (!g_scan.cursor) return nullptr;
  for (;;) {
    do skip_white();
    while (skip_comment());
    const char* p = g_scan.cursor;
    if (*p != '#' || g_directives_off > 0 || !conditional_directive()) return g_scan.cursor;
  }
}

const char* skip_blanks_quiet() {
  ++g_directives_off;
  skip_blanks();
  --g_directives_off;
  return g_scan.cursor;
}

void skip_token(bool multi_line) {
  const char* p = g_scan.cursor;
  if (!p || !*p) return;
  if (*p == '"' || *p == '\'')
    skip_literal(multi_line);
  else
    g_scan.cursor = p + char_len(p);
}

void skip_group() {
  if (!g_scan.cursor || *g_scan.cursor != '(') return;
  int depth = 0;
  for (;;) {
    const char* p = g_scan.cursor;
    if (!*p) return report_at(p, k_msg_unexpected_eof, p);
    if (*p == '(') {
      ++depth;
      g_scan.cursor = p + 1;
    } else if (*p == ')') {
      g_scan.cursor = p + 1;
      if (--depth == 0) return;
    } else {
      skip_word_or_token();
    }
    skip_blanks();
  }
}

void skip_statement() { skipper().run(skipper::statement_start); }

void skip_statement_cached() {
  const char* start = g_scan.cursor;
  if (!start) return;
  if (const char* const* hit = g_skip_cache.find(start)) {
    g_scan.cursor = *hit;
    return;
  }
  const bool was = g_unwinding;
  skip_statement();
  if (!was && !g_unwinding) g_skip_cache.insert(start, g_scan.cursor);
}

block_extent find_block_extent() {
  if (!g_scan.cursor) return {nullptr, nullptr};
  if (const block_extent* hit = g_block_cache.find(g_scan.cursor)) return *hit;  // loops
  return skipper().run(skipper::block_start);
}

void clear_scan_caches() {
  g_block_cache.clear();
  g_skip_cache.clear();
  if (g_clear_position_tables) g_clear_position_tables();
}

size_t scan_cache_inserts() { return g_cache_inserts; }
size_t block_cache_size() { return g_block_cache.size(); }
size_t skip_cache_size() { return g_skip_cache.size(); }

result text_block() {
  const char* p = g_scan.cursor;
  if (!p || !(starts_with(p, "%%") || starts_with(p, "%<<"))) return k_normal;
  return scan_text_block(true);
}

result interpolation() {
  const char* p = g_scan.cursor;
  if (!p || !starts_with(p, "%{")) return k_normal;
  g_scan.cursor = p + 2;
  return interpolation_body();
}

result tag_statement() {
  const char* p = g_scan.cursor;
  if (!p || *p != '<') return k_normal;
  return scan_tag(true);
}

directive_match route_directive(const char* p) {
  if (p)
    for (const auto& row : k_directives)
      if (starts_with(p, row.prefix)) return {row.kind, row.prefix.size()};
  return {directive::none, 0};
}

result directive_statement(directive kind) {
  const char* p = g_scan.cursor;
  if (!p || route_directive(p).kind != kind) return k_normal;
  switch (kind) {
    case directive::scrambled:
      // The loaded text is writable; the plain text replaces the marker and runs from here.
      unscramble(const_cast<char*>(p), -1);
      clear_scan_caches();
      return k_normal;
    case directive::interpreter_line:
      while (*p && *p != '\n') p += char_len(p);
      g_scan.cursor = p;
      return k_normal;
    case directive::eval: {
      g_scan.cursor = p + 5;
      text code;
      if (!g_hooks.eval_text(code)) code.clear();
      if (g_unwinding) return k_exception;
      const char* resume = g_scan.cursor;
      const char* saved_line = g_scan.line_start;
      result r = k_normal;
      if (!code.empty()) {
        transient_text running(code.c_str());  // functions defined in it copy their source
        g_scan.cursor = code.c_str();
        g_scan.line_start = nullptr;
        while (r == k_normal && !at_end()) r = g_hooks.execute_statement();
      }
      clear_scan_caches();  // their positions may lie in the text released above
      g_scan.cursor = resume;
      g_scan.line_start = saved_line;
      return r;
    }
    case directive::charset: {
      g_scan.cursor = p + 8;
      const char* q = skip_blanks();
      if (*q == '=') g_scan.cursor = q + 1;
      skip_blanks();
      text value;
      g_hooks.eval_text(value);
      if (g_unwinding) return k_exception;
      optional_semicolon();
      if (value.view() == k_charset_sjis || value.view() == k_charset_sjis_dash)
        g_kanji_code = k_kanji_sjis;
      else if (value.view() == k_charset_euc)
        g_kanji_code = k_kanji_euc;
      else if (g_warning_level > 0)
        ORV_ERROR(k_msg_charset);
      return status();
    }
    case directive::using_list:
      g_scan.cursor = p + 6;
      g_hooks.set_pending_includes(g_scan.body, skip_blanks());
      skip_statement_cached();
      return status();
    default:
      return k_normal;
  }
}

std::string_view read_name() {
  skip_blanks();
  int n = at_end() ? 0 : identifier_length(g_scan.cursor);
  std::string_view name(g_scan.cursor ? g_scan.cursor : "", size_t(n));
  if (n) g_scan.cursor += n;
  return name;
}

}  // namespace orv
