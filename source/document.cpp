// Output document, response header and log file.
//
// The header text goes out at most once per process: pending() empties it after producing the
// bytes, so later header changes cannot emit a second header into the same response.
//
// Header lines end only where the header writer ends them. A text a script appends is one line
// (or the rest of one): carriage returns and line feeds inside it are dropped, not refused, so
// a request value with a line break in it neither adds a header line (a Set-Cookie) nor ends
// the page with an error. A whole header text a script sets keeps its lines, but when it goes
// out every line end becomes "\r\n" and lines that are no "Name: value" field (an empty line
// above all) are dropped, so no text can end the header early or put bytes of its own in front
// of the body.
#include "document.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system.h"
#include "scripter/date.h"

namespace orv {

namespace {

constexpr std::string_view k_default_header =
    "Status: 200 OK\r\nX-Powered-By: ORV\r\nContent-Type: text/html; charset=Shift_JIS\r\n"
    "Content-Language: ja\r\nPragma: no-cache\r\nCache-control: no-cache\r\nX-Server-ID: ORV";
constexpr std::string_view k_server_id = "X-Server-ID: ORV";
constexpr std::string_view k_comment_open = "<!-- Powered by ";
constexpr std::string_view k_notice = " (ORV script interpreter)";
constexpr std::string_view k_comment_on = " on [ ";
constexpr std::string_view k_comment_close = " -->\n";
constexpr std::string_view k_log_rule =
    "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";  // 62 carets
constexpr const char* k_stamp_with_weekday = "[$Y/$02M/$02D $W $2h:$02m:$02s]";
constexpr const char* k_stamp_plain = "[$Y/$02M/$02D $2h:$02m:$02s] ";
constexpr size_t k_piece = 60000;
constexpr size_t k_log_path_max = 255;

struct document_state {
  bool buffering = false;
  bool ends_with_lf = true;
  std::vector<text> chunks;
  writer_fn page_writer = nullptr;
  writer_fn diagnostic_writer = nullptr;
  exit_fn exit_hook = nullptr;
};

struct header_state {
  text header{k_default_header};
  bool set_by_script = false;
  text emitted;
};

document_state& doc() {
  static document_state s;
  return s;
}

header_state& head() {
  static header_state s;
  return s;
}

text& log_path_text() {
  static text path("orv.log");
  return path;
}

void rename_charset(text& h) {
  if (!head().set_by_script && g_kanji_code == k_kanji_euc && h.find("Shift_JIS") >= 0)
    h = h.replace_all("Shift_JIS", "EUC-JP");
}

void write_pending_header() {
  if (const text* h = header::pending()) platform::out_write(h->c_str(), h->length());
}

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

text trim_line_ends(const text& t) {
  uint32_t n = t.length();
  while (n > 0 && is_line_break(char(t[n - 1]))) --n;
  return n == 0 ? text() : t.substring(0, n);  // a count of 0 would mean "to the end"
}

// The text as one header line: trailing line ends removed, those inside dropped.
text one_header_line(const text& t) {
  text trimmed = trim_line_ends(t);
  std::string line;
  for (char c : trimmed.view())
    if (!is_line_break(c)) line += c;
  return text(line);
}

// "Name:" at the start of the line, the name a token of visible ASCII without separators.
bool is_header_field(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon))
    if (c <= ' ' || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// The header text as it goes out: its field lines joined by "\r\n"; empty lines and lines
// that are no header field are left out.
text header_lines(const text& t) {
  std::string out;
  std::string_view rest = t.view();
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_line_break(rest[end])) ++end;
    if (is_header_field(rest.substr(0, end))) {
      if (!out.empty()) out += "\r\n";
      out.append(rest.substr(0, end));
    }
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
  }
  return text(out);
}

}  // namespace

// ---- document ----

namespace document {

void write(const char* bytes, long length) {
  if (!bytes) return;
  size_t n = length < 0 ? std::strlen(bytes) : size_t(length);
  if (n == 0) return;
  auto& d = doc();
  d.ends_with_lf = bytes[n - 1] == '\n';
  if (d.buffering) {
    d.chunks.emplace_back(bytes, n);
    return;
  }
  write_pending_header();
  while (n > k_piece) {
    platform::out_write(bytes, k_piece);
    bytes += k_piece;
    n -= k_piece;
  }
  platform::out_write(bytes, n);
}

void write_line_end() { write("\n", 1); }

void line_end_if_needed() {
  if (!doc().ends_with_lf) write_line_end();
}

bool ends_with_line_feed() { return doc().ends_with_lf; }

size_t buffered_length() {
  size_t n = 0;
  for (const auto& c : doc().chunks) n += c.length();
  return n;
}

void discard() { doc().chunks.clear(); }

text take() {
  auto& chunks = doc().chunks;
  size_t total = buffered_length();
  text out;
  if (total) {
    std::vector<char> all;
    all.reserve(total);
    for (const auto& c : chunks) all.insert(all.end(), c.c_str(), c.c_str() + c.length());
    out = text(all.data(), all.size());
  }
  chunks.clear();
  return out;
}

void flush() {
  write_pending_header();
  auto& d = doc();
  if (d.buffering) {
    for (const auto& c : d.chunks) platform::out_write(c.c_str(), c.length());
    d.chunks.clear();
  }
  platform::out_flush();
}

bool set_buffering(bool on) {
  auto& d = doc();
  bool previous = d.buffering;
  if (!on && !d.chunks.empty()) flush();
  d.buffering = on;
  return previous;
}

bool buffering() { return doc().buffering; }

void set_page_writer(writer_fn fn) { doc().page_writer = fn; }
void set_diagnostic_writer(writer_fn fn) { doc().diagnostic_writer = fn; }
writer_fn diagnostic_writer() { return doc().diagnostic_writer; }
writer_fn page_writer() { return doc().page_writer; }
void set_exit_hook(exit_fn fn) { doc().exit_hook = fn; }

void diagnostic_write(std::string_view s) {
  if (writer_fn w = doc().diagnostic_writer)
    w(s.data(), s.size());
  else
    write(s);
}

void exit(int status) {
  if (exit_fn hook = doc().exit_hook) hook(status);
  platform::exit_process(status);
}

void write_page(const char* bytes, size_t length) {
  write_pending_header();
  if (length) {
    doc().ends_with_lf = bytes[length - 1] == '\n';
    platform::out_write(bytes, length);
  }
  platform::out_flush();
}

void write_log_diagnostic(const char* bytes, size_t length) {
  text stamp = log::stamp(true);
  log::append(stamp.view(), true);
  log::append(std::string_view(bytes, length), false);
  log::append(k_log_rule, false);
}

}  // namespace document

// ---- header ----

namespace header {

const text& get() {
  rename_charset(head().header);
  return head().header;
}

void replace(const text& t) {
  head().header = trim_line_ends(t);
  head().set_by_script = true;
}

void assign(const text& t) {
  if (!t.empty()) head().header = t;
}

void append(const text& line, bool separate) {
  auto& h = head().header;
  if (separate) h.append("\r\n", 2);
  h.append(one_header_line(line));
}

const text* pending() {
  auto& h = head();
  // Once a header has gone out, later changes cannot send a second one into the body.
  if (h.header.empty() || !h.emitted.empty()) return nullptr;
  const char* server = platform::env("SERVER_NAME");
  if (!server) return nullptr;
  rename_charset(h.header);
  text out = header_lines(h.header);
  out.append("\r\n\r\n", 4);
  if (h.header.find(k_server_id.data(), k_server_id.size()) >= 0) {
    out.append(k_comment_open);
    out.append(version_text());
    out.append(k_notice);
    out.append(k_comment_on);
    append_comment_text(out, server);  // the request's own host name, as the client sent it
    out.append(" ] ", 3);
    out.append(platform::resolve_ipv4(server));
    out.append(k_comment_close);
  }
  h.emitted = std::move(out);
  h.header.clear();
  return &h.emitted;
}

const text& emitted() { return head().emitted; }

bool set_by_script() { return head().set_by_script; }

}  // namespace header

// ---- log ----

namespace log {

const text& path() { return log_path_text(); }

void set_path(std::string_view p) {
  log_path_text() = text(p.substr(0, std::min(p.size(), k_log_path_max)));
}

void append(std::string_view s, bool line_end) {
  const text& p = log_path_text();
  if (p.empty()) return;
  if (!line_end) {
    platform::append_file(p.c_str(), s.data(), s.size());
    return;
  }
  text line(s);
  line.append("\n", 1);
  platform::append_file(p.c_str(), line.c_str(), line.length());
}

text stamp(bool with_weekday) {
  platform::local_time t = platform::now_local();
  date_fields d{t.year, t.month, t.day, t.weekday, t.hour, t.minute, t.second, t.msec};
  return format_date_codes(with_weekday ? k_stamp_with_weekday : k_stamp_plain, d);
}

}  // namespace log

const text& version_text() {
  static const text version = [] {
    char buf[128];
    std::snprintf(buf, sizeof buf, "ORV/%.1f/%d/%s/%s/[%s]", 4.0, 20110726, "Standard", "Linux",
                  __DATE__);
    return text(buf);
  }();
  return version;
}

}  // namespace orv
