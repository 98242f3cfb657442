// StringParse: the pattern matcher behind String.parse and String.match.
//
// Matching is ordered and never backtracks into an element that has matched: an alternative
// list takes its first matching alternative, "?" takes its element when it can, and only ".."
// retries, trying the element after it at each character boundary until it matches. Each
// step (an element attempt, a candidate end of "..", a byte examined by a scan) spends one
// unit of a budget fixed from the two lengths, and nesting is limited, so every run ends in
// bounded time and stack; a run that spends its budget fails where it stands. Positions only
// ever move by whole characters and every read checks the end of the text or the pattern.
#include "scripter/stringparse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "scripter/function.h"
#include "scripter/rootobj.h"

namespace orv {

namespace {

constexpr std::string_view k_parser_name = "StringParse";
constexpr int k_max_depth = 32;  // groups, alternatives, "?" and ".." look-ahead, nested
// The budget: 8 units per pair of text and pattern bytes, at least 1M units, and at most 4M
// or 64 units per text byte, whichever is more (a plain pattern over a long text stays
// within it; a pattern that retries at every position of a long text does not).
constexpr uint64_t k_min_budget = 1000000;
constexpr uint64_t k_max_budget = 4000000;
constexpr uint64_t k_max_budget_per_byte = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ends_sequence(char c) { return c == '>' || c == ']' || c == '|'; }
// Bytes that end a literal run in the pattern.
bool is_special(char c) {
  return c == '%' || c == '\'' || c == '<' || c == '>' || c == '[' || c == ']' || c == '|' ||
         c == '?';
}

enum class capture_kind { text, integer, real };

struct range {
  bool has_min = false, has_max = false;
  double min = 0, max = 0;
  bool admits(double v) const { return (!has_min || v >= min) && (!has_max || v <= max); }
};

class matcher {
 public:
  matcher(std::string_view subject, std::string_view pattern)
      : t_(subject), p_(pattern) {
    uint64_t b = 8 * (uint64_t(t_.size()) + 1) * (uint64_t(p_.size()) + 1);
    uint64_t most = std::max(k_max_budget, k_max_budget_per_byte * (uint64_t(t_.size()) + 1));
    budget_ = std::clamp(b, k_min_budget, most);
  }

  std::vector<parse_capture> captures;
  std::vector<capture_kind> kinds;

  // Matches the top-level element at pattern position pi (blanks skipped) from text position
  // ti. On success pi and ti move past it and `piece` is what it captured.
  bool top_element(size_t& pi, size_t& ti, std::string& piece) {
    size_t end;
    size_t start = ti;
    if (!element(pi, ti, end, start, piece, 0)) return false;
    ti = end;
    return true;
  }

  bool spent() const { return budget_ == 0; }

  size_t skip_pattern_blanks(size_t pi) const {
    while (pi < p_.size() && is_blank(p_[pi])) ++pi;
    return pi;
  }

  // The length of the character at text position i (1 or 2, never past the end).
  size_t tstep(size_t i) const {
    if (i >= t_.size()) return 0;
    if (static_cast<unsigned char>(t_[i]) < 0x80 || i + 1 >= t_.size()) return 1;
    char pair[3] = {t_[i], t_[i + 1], 0};
    return char_len(pair) == 2 ? 2 : 1;
  }
  size_t pstep(size_t i) const {
    if (i >= p_.size()) return 0;
    if (static_cast<unsigned char>(p_[i]) < 0x80 || i + 1 >= p_.size()) return 1;
    char pair[3] = {p_[i], p_[i + 1], 0};
    return char_len(pair) == 2 ? 2 : 1;
  }

 private:
  bool spend(uint64_t n = 1) const {
    if (budget_ < n) {
      budget_ = 0;
      return false;
    }
    budget_ -= n;
    return true;
  }

  size_t skip_text_blanks(size_t ti) {
    while (ti < t_.size() && is_blank(t_[ti]) && spend()) ++ti;
    return ti;
  }

  // ":name" after an element; empty when there is none. pi moves past it.
  std::string_view name_at(size_t& pi) const {
    if (pi + 1 >= p_.size() || p_[pi] != ':' || !is_name_char(p_[pi + 1])) return {};
    size_t from = ++pi;
    while (pi < p_.size() && is_name_char(p_[pi])) ++pi;
    return p_.substr(from, pi - from);
  }

  void record(std::string_view name, std::string_view piece, capture_kind kind) {
    if (name.empty()) return;
    captures.push_back({text(name), text(piece)});
    kinds.push_back(kind);
  }

  void forget_captures(size_t mark) {
    captures.resize(mark);
    kinds.resize(mark);
  }

  // Where the element at pi ends in the pattern, without matching it.
  // Its bytes are paid for from the budget; with the budget spent it gives the pattern's end.
  size_t skip_element(size_t pi, int depth) const {
    if (pi >= p_.size()) return pi;
    if (depth > k_max_depth || !spend()) return p_.size();
    char c = p_[pi];
    if (c == '.' && pi + 1 < p_.size() && p_[pi + 1] == '.') {
      pi += 2;
      name_at(pi);
      return pi;
    }
    switch (c) {
      case '%': {
        ++pi;
        if (pi < p_.size()) pi += pstep(pi);
        if (pi < p_.size() && p_[pi] == '{') {
          size_t close = p_.find('}', pi);
          pi = close == std::string_view::npos ? p_.size() : close + 1;
        }
        name_at(pi);
        return pi;
      }
      case '\'': {
        ++pi;
        while (pi < p_.size() && p_[pi] != '\'' && spend()) {
          if (p_[pi] == '\\' && pi + 1 < p_.size()) ++pi;
          pi += pstep(pi);
        }
        return std::min(pi + 1, p_.size());
      }
      case '<':
      case '[': {
        char close = c == '<' ? '>' : ']';
        ++pi;
        for (;;) {
          pi = skip_pattern_blanks(pi);
          if (pi >= p_.size()) return pi;
          if (p_[pi] == close) break;
          if (ends_sequence(p_[pi])) {
            ++pi;  // "|" between alternatives, or a stray closer
            continue;
          }
          pi = skip_element(pi, depth + 1);
        }
        ++pi;
        name_at(pi);
        return pi;
      }
      case '?':
        return skip_element(skip_pattern_blanks(pi + 1), depth + 1);
      default:
        return literal_end(pi);
    }
  }

  size_t literal_end(size_t pi) const {
    size_t from = pi;
    while (pi < p_.size() && spend() && !is_blank(p_[pi]) && !is_special(p_[pi]) &&
           !(p_[pi] == '.' && pi + 1 < p_.size() && p_[pi + 1] == '.' && pi > from))
      pi += pstep(pi);
    return pi == from ? pi + pstep(pi) : pi;
  }

  bool bytes_at(size_t ti, std::string_view s) {
    if (!spend(s.size() + 1)) return false;
    return ti + s.size() <= t_.size() && t_.compare(ti, s.size(), s) == 0;
  }

  // Elements up to the end of the sequence (">", "]", "|" or the end of the pattern).
  bool sequence(size_t& pi, size_t ti, size_t& end, int depth) {
    for (;;) {
      pi = skip_pattern_blanks(pi);
      if (pi >= p_.size() || ends_sequence(p_[pi])) {
        end = ti;
        return true;
      }
      size_t start;
      std::string piece;
      if (!element(pi, ti, end, start, piece, depth)) return false;
      ti = end;
    }
  }

  // One element at pi (blanks already skipped) from ti. On success pi moves past it, [start,
  // end) is the text it matched and `piece` what it captured.
  bool element(size_t& pi, size_t ti, size_t& end, size_t& start, std::string& piece, int depth) {
    if (depth > k_max_depth || !spend()) return false;
    size_t after = skip_element(pi, depth);
    char c = p_[pi];
    bool lazy = c == '.' && pi + 1 < p_.size() && p_[pi + 1] == '.';
    start = c == '%' && pi + 1 < p_.size() && p_[pi + 1] == 'b' ? ti : skip_text_blanks(ti);
    size_t mark = captures.size();
    bool ok;
    if (lazy) {
      ok = shortest_run(pi, start, end, depth);
      if (ok) {
        piece.assign(t_.substr(start, end - start));
        size_t q = pi + 2;
        record(name_at(q), piece, capture_kind::text);
      }
    } else if (c == '%') {
      ok = conversion(pi, start, end, piece);
    } else if (c == '\'') {
      std::string lit;
      size_t q = pi + 1;
      while (q < p_.size() && p_[q] != '\'') {
        if (p_[q] == '\\' && q + 1 < p_.size()) ++q;
        size_t n = pstep(q);
        lit.append(p_.substr(q, n));
        q += n;
      }
      ok = q < p_.size() && bytes_at(start, lit);
      end = start + lit.size();
      piece = lit;
    } else if (c == '<' || c == '[') {
      ok = group(pi, start, end, depth, c == '[');
      if (ok) {
        piece.assign(t_.substr(start, end - start));
        size_t q = after;
        while (q > pi && is_name_char(p_[q - 1])) --q;
        if (q > pi + 1 && p_[q - 1] == ':') {
          --q;
          record(name_at(q), piece, capture_kind::text);
        }
      }
    } else if (c == '?') {
      size_t inner = skip_pattern_blanks(pi + 1);
      size_t inner_start;
      ok = true;
      if (inner >= p_.size() || !element(inner, ti, end, inner_start, piece, depth + 1)) {
        forget_captures(mark);
        start = end = ti;
        piece.clear();
      } else {
        start = inner_start;
      }
    } else {
      std::string_view lit = p_.substr(pi, literal_end(pi) - pi);
      ok = !ends_sequence(c) && bytes_at(start, lit);
      end = start + lit.size();
      piece.assign(lit);
    }
    if (!ok) {
      forget_captures(mark);
      return false;
    }
    pi = after;
    return true;
  }

  // "..": the shortest run from `start` after which the next element matches; the whole rest
  // of the text when no element follows in this sequence.
  bool shortest_run(size_t pi, size_t start, size_t& end, int depth) {
    size_t next = pi + 2;
    name_at(next);
    next = skip_pattern_blanks(next);
    if (next >= p_.size() || ends_sequence(p_[next])) {
      end = t_.size();
      return true;
    }
    for (size_t q = start;; q += tstep(q)) {
      if (!spend()) return false;
      size_t mark = captures.size();
      size_t trial = next, trial_end, trial_start;
      std::string ignored;
      bool hit = element(trial, q, trial_end, trial_start, ignored, depth + 1);
      forget_captures(mark);
      if (hit) {
        end = q;
        return true;
      }
      if (q >= t_.size()) return false;
    }
  }

  // Past the rest of an alternative list from q: the position of its "]", or the pattern's
  // end when the list is not closed.
  size_t list_close(size_t q, int depth) const {
    for (;;) {
      q = skip_pattern_blanks(q);
      if (q >= p_.size() || p_[q] == ']') return q;
      q = ends_sequence(p_[q]) ? q + 1 : skip_element(q, depth + 1);
    }
  }

  // "<" sequence ">" or "[" alternative "|" ... "]": the first alternative that matches wins.
  bool group(size_t pi, size_t start, size_t& end, int depth, bool alternatives) {
    char close = alternatives ? ']' : '>';
    size_t q = pi + 1;
    for (;;) {
      size_t mark = captures.size();
      size_t e;
      if (sequence(q, start, e, depth + 1) && q < p_.size() &&
          (p_[q] == close || (alternatives && p_[q] == '|' && list_close(q, depth) < p_.size()))) {
        end = e;
        return true;
      }
      forget_captures(mark);
      if (!alternatives) return false;
      // On to the next alternative: past the rest of this one.
      while (q < p_.size() && p_[q] != '|' && p_[q] != close) {
        q = skip_pattern_blanks(q);
        if (q < p_.size() && p_[q] != '|' && p_[q] != close)
          q = ends_sequence(p_[q]) ? q + 1 : skip_element(q, depth + 1);
      }
      if (q >= p_.size() || p_[q] == close) return false;
      ++q;  // "|"
    }
  }

  // "{min,max}" at pi (either bound may be left out; one number is both). False when the brace
  // is not closed.
  bool parse_range(size_t& pi, range& r) const {
    size_t close = p_.find('}', pi);
    if (close == std::string_view::npos) return false;
    std::string inside(p_.substr(pi + 1, close - pi - 1));
    size_t comma = inside.find(',');
    auto bound = [](const std::string& s, bool& has, double& v) {
      size_t i = 0;
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i == s.size()) return;
      has = true;
      v = std::strtod(s.c_str() + i, nullptr);
    };
    if (comma == std::string::npos) {
      bound(inside, r.has_min, r.min);
      r.has_max = r.has_min;
      r.max = r.min;
    } else {
      bound(inside.substr(0, comma), r.has_min, r.min);
      bound(inside.substr(comma + 1), r.has_max, r.max);
    }
    pi = close + 1;
    return true;
  }

  // Digits at ti; their count.
  size_t digits(size_t ti) {
    size_t n = 0;
    while (ti + n < t_.size() && is_digit(t_[ti + n]) && spend()) ++n;
    return n;
  }

  // The text of a number at ti in the form of the conversion; 0 when there is none.
  size_t number_length(size_t ti, char form) {
    size_t i = ti;
    if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
    size_t whole = digits(i);
    i += whole;
    if (form == 'd') return whole ? i - ti : 0;
    size_t fraction = 0;
    if (i < t_.size() && t_[i] == '.') {
      fraction = digits(i + 1);
      if (whole || fraction) i += 1 + fraction;
    }
    if (!whole && !fraction) return 0;
    if (form == 'g' && i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      size_t j = i + 1;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (size_t e = digits(j)) i = j + e;
    }
    return i - ti;
  }

  // "%" conversion at pi from `start`.
  bool conversion(size_t pi, size_t start, size_t& end, std::string& piece) {
    size_t q = pi + 1;
    if (q >= p_.size()) return false;
    char form = p_[q];
    q += pstep(q);
    range r;
    if (q < p_.size() && p_[q] == '{' && !parse_range(q, r)) return false;
    std::string_view name = name_at(q);
    capture_kind kind = capture_kind::text;
    switch (form) {
      case '%':
        if (!bytes_at(start, "%")) return false;
        end = start + 1;
        break;
      case 'b':
        if (start >= t_.size() || (t_[start] != ' ' && t_[start] != '\t')) return false;
        end = start + 1;
        break;
      case 's': {
        size_t i = start, count = 0;
        while (i < t_.size() && !is_blank(t_[i]) && (!r.has_max || double(count) < r.max) && spend()) {
          i += tstep(i);
          ++count;
        }
        if (count == 0 || !r.admits(double(count))) return false;
        end = i;
        break;
      }
      case 'S': {
        if (start >= t_.size() || (t_[start] != '"' && t_[start] != '\'')) return false;
        char quote = t_[start];
        size_t i = start + 1, count = 0;
        while (i < t_.size() && t_[i] != quote && spend()) {
          if (t_[i] == '\\' && i + 1 < t_.size()) ++i;
          i += tstep(i);
          ++count;
        }
        if (i >= t_.size() || !r.admits(double(count))) return false;
        piece.assign(t_.substr(start + 1, i - start - 1));
        end = i + 1;
        record(name, piece, kind);
        return true;
      }
      case 'd':
      case 'f':
      case 'g': {
        size_t n = number_length(start, form);
        if (n == 0) return false;
        std::string number(t_.substr(start, n));
        double v = std::strtod(number.c_str(), nullptr);
        if (!r.admits(v)) return false;
        kind = form == 'd' ? capture_kind::integer : capture_kind::real;
        end = start + n;
        break;
      }
      default:
        return false;
    }
    piece.assign(t_.substr(start, end - start));
    record(name, piece, kind);
    return true;
  }

  std::string_view t_;
  std::string_view p_;
  mutable uint64_t budget_;
};

variant capture_value(const parse_capture& c, capture_kind kind) {
  switch (kind) {
    case capture_kind::integer: return variant(text_to_int(c.piece.view()));
    case capture_kind::real: return variant(text_to_real(c.piece.view()));
    default: return variant(c.piece);
  }
}

// Runs the pattern from text position `from` on a matcher whose budget may already be part
// spent; the kinds of the captures go beside the outcome.
parse_outcome run_from(matcher& m, std::string_view subject, std::string_view pattern, size_t from,
                       std::vector<capture_kind>* kinds) {
  parse_outcome out;
  std::string parsed;
  size_t pi = 0, ti = from;
  m.captures.clear();
  m.kinds.clear();
  for (;;) {
    pi = m.skip_pattern_blanks(pi);
    if (pi >= pattern.size()) {
      out.result = true;
      break;
    }
    std::string piece;
    size_t at = pi;
    if (!m.top_element(pi, ti, piece)) {
      out.specify = text(pattern.substr(at));
      break;
    }
    parsed += piece;
  }
  out.parsed = text(parsed);
  out.remain = text(subject.substr(ti));
  out.captures = std::move(m.captures);
  if (kinds) *kinds = std::move(m.kinds);
  return out;
}

parse_outcome run(std::string_view subject, std::string_view pattern,
                  std::vector<capture_kind>* kinds) {
  matcher m(subject, pattern);
  return run_from(m, subject, pattern, 0, kinds);
}

void set_member(object* parser, std::string_view name, const variant& v) {
  variable* slot = nullptr;
  if (pcbel* c = parser->find_child(name)) slot = c->as_variable();
  if (!slot) {
    slot = new variable(text(name));
    parser->append_child(slot);
  }
  slot->store(v);
}

}  // namespace

parse_outcome string_parse_run(std::string_view subject, std::string_view pattern) {
  return run(subject, pattern, nullptr);
}

text string_parse_match(const text& subject, const text& pattern) {
  std::string_view p = pattern.view();
  bool anchored = !p.empty() && p[0] == '^';
  if (anchored) p.remove_prefix(1);
  std::string_view t = subject.view();
  // One budget for all starts: a search costs no more than a single run.
  matcher m(t, p);
  for (size_t start = 0; start <= t.size() && !m.spent();) {
    parse_outcome o = run_from(m, t, p, start, nullptr);
    if (o.result) {
      size_t end = t.size() - o.remain.length();
      while (start < end && is_blank(t[start])) ++start;
      return text(t.substr(start, end - start));
    }
    if (anchored || start >= t.size()) break;
    start += m.tstep(start);
  }
  return text();
}

variant string_parse_new(argument* args) {
  auto* parser = new object(text(k_parser_name), k_kind_data);
  hold_call_result(parser);
  variant a = arg_value(args, 0), b = arg_value(args, 1);
  text subject = a.is(vtype::string) ? a.as_string() : text();
  text pattern = b.is(vtype::string) ? b.as_string() : text();
  parse_outcome o;
  o.remain = subject;
  o.specify = pattern;
  if (arg_count(args) >= 2) {
    std::vector<capture_kind> kinds;
    o = run(subject.view(), pattern.view(), &kinds);
    for (size_t i = 0; i < o.captures.size(); ++i)
      set_member(parser, o.captures[i].name.view(), capture_value(o.captures[i], kinds[i]));
  }
  set_member(parser, "parsed", variant(o.parsed));
  set_member(parser, "remain", variant(o.remain));
  set_member(parser, "specify", variant(o.specify));
  set_member(parser, "result", variant(o.result));
  return variant(static_cast<variable*>(parser));
}

}  // namespace orv
