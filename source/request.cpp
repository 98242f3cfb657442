// Request intake: method, query string, urlencoded body, and the request prelude.
#include "request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system.h"
#include "scripter/buffer.h"
#include "scripter/incclass.h"
#include "scripter/serial.h"
#include "scripter/url.h"

namespace orv::request {

namespace {

constexpr std::string_view k_loopback_host = "localhost";
constexpr std::string_view k_loopback_suffix = "!w1 watchdog(30);";
constexpr std::string_view k_production_suffix = "!e+ ;";
// The parameter that names the function an agent request calls.
constexpr std::string_view k_method_parameter = "_METHOD_";

// The statements that hand a multipart form to the script: the fields go into the Query hash
// (by index, so no field name is ever read as script text), then every field whose name is a
// parameter name becomes a global, and the plain fields make the new query text.
constexpr std::string_view k_hash_reset = "Query.setHash({});";
constexpr std::string_view k_hash_entry = "Query.getHash()[";
constexpr std::string_view k_hash_read = "Query.getParameter(";
constexpr std::string_view k_query_set = "Query.setValue(";
constexpr std::string_view k_file_name = "{name:";
constexpr std::string_view k_file_body = ",body:new Buffer(\"";
constexpr std::string_view k_form_data = "multipart/form-data";

struct request_state {
  text query;
  long form_length = 0;
  bool agent = false;
};

request_state& state() {
  static request_state s;
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // digits are taken without validation
}

// Upper-cases ASCII letters, leaving double-byte characters alone.
text upper(const char* s) {
  text t(s);
  if (t.empty()) return t;
  char* p = const_cast<char*>(t.data());
  char* end = p + t.length();
  while (p < end) {
    int n = char_len(p);
    if (n <= 1) {
      if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
      ++p;
    } else {
      p += n;
    }
  }
  return t;
}

// Parses a decimal CONTENT_LENGTH; negative or malformed gives 0.
long parse_length(const char* s) {
  if (!s || !*s) return 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (v <= 0) return 0;
  return v > 0x7FFFFFFFLL ? 0x7FFFFFFFL : long(v);
}

// Reads the post body when it is urlencoded; otherwise records its length for the multipart
// handler and leaves it on standard input.
text read_post_body() {
  std::string body;
  long n = parse_length(platform::env("CONTENT_LENGTH"));
  if (n <= 0) return text();
  const char* type = platform::env("CONTENT_TYPE");
  if (!type || !std::strstr(type, "x-www-form-urlencoded")) {
    state().form_length = n;
    return text();
  }
  // Grows with what actually arrives, not with what the header claims.
  char chunk[8192];
  long left = n;
  while (left > 0) {
    size_t got = platform::in_read(chunk, size_t(left < long(sizeof chunk) ? left : long(sizeof chunk)));
    if (got == 0) break;
    body.append(chunk, got);
    left -= long(got);
  }
  // The text ends where the first zero byte is, as it would in a zeroed buffer.
  return text(body.c_str());
}

text merge(const char* query_string, const text& body) {
  text q(query_string);
  if (!body.empty()) {
    q.append("&", 1);
    q.append(body);
  }
  return q;
}

// Words of the language. A parameter named like one would make the prelude a different statement
// (exit=1 ends the page, if=1 is a syntax error that stops it, true=1 assigns to a literal).
constexpr std::string_view k_reserved_words[] = {
    "if", "else", "while", "do", "foreach", "forindex", "for", "switch", "select", "case",
    "default", "break", "continue", "repeat", "return", "try", "catch", "finally", "throw",
    "with", "eachof", "var", "const", "field", "class", "record", "struct", "function",
    "method", "object", "module", "define", "operator", "intercept", "static", "public",
    "private", "virtual", "abstract", "protected", "override", "composition", "final",
    "create", "delete", "super", "ondelete", "include", "import", "extern", "enum", "exit",
    "lock", "unlock", "true", "false", "null", "new", "typeof", "defined", "thishere",
    "thisblock", "thispart", "entity", "this", "root", "eval", "proxy", "isnull", "isntnull",
    "isblank", "isntblank", "isvalue", "instanceof", "isinstance", "isextend", "inrange", "in",
    "as", "int", "real", "number", "bool", "string", "array", "void", "variant",
};

bool is_reserved_word(std::string_view word) {
  for (std::string_view w : k_reserved_words)
    if (w == word) return true;
  return false;
}

// One parameter: writes its statement (when its name is acceptable) and returns where it ended.
const char* append_parameter(std::string& out, const char* p, const char* end, bool& agent) {
  while (p < end && *p == '&') ++p;
  const char* name_begin = p;
  while (p < end && *p != '=' && *p != ':' && *p != '&') ++p;
  text name;
  url_decode(name, name_begin, p);
  bool raw = false;
  if (p < end && *p == ':') {
    agent = true;
    raw = true;
  }
  if (p < end && (*p == '=' || *p == ':')) ++p;
  const char* value_begin = p;
  while (p < end && *p != '&') ++p;
  if (!is_parameter_name(name.view())) return p;  // stays only in the query text
  text value;
  url_decode(value, value_begin, p);
  // A raw value is read as script text, so it must be a serialised data value: anything that
  // could run code (a call, an assignment, a method or class text) is skipped. A bare name for
  // _METHOD_ is the name as a string; the run decides whether it may be called.
  bool method_name = raw && name.view() == k_method_parameter && is_parameter_name(value.view());
  if (raw && !method_name && !is_data_text(value.view())) return p;
  out.append(name.view());
  out += '=';
  // An empty value is an empty string: "name=;" would be a syntax error that ends the page for
  // every form submitted with an empty field.
  if (raw && !method_name) {
    out.append(value.view());
  } else {
    text quoted = quote_text(value, '"');
    out.append(quoted.view());
  }
  out += ';';
  return p;
}

std::string_view without_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}


bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool contains_ignoring_case(std::string_view s, std::string_view part) {
  for (size_t i = 0; i + part.size() <= s.size(); ++i)
    if (equals_ignoring_case(s.substr(i, part.size()), part)) return true;
  return false;
}

// The value of parameter `key` in a header value such as
//   form-data; name="upload"; filename="a b.txt"
// (quoted or not; a backslash in quotes takes the next byte). False when it is not there.
bool header_parameter(std::string_view header, std::string_view key, std::string& value) {
  size_t p = header.find(';');
  while (p != std::string_view::npos && p < header.size()) {
    ++p;
    while (p < header.size() && (header[p] == ' ' || header[p] == '\t')) ++p;
    size_t eq = p;
    while (eq < header.size() && header[eq] != '=' && header[eq] != ';') ++eq;
    std::string_view name = header.substr(p, eq - p);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string v;
    size_t q = eq;
    if (q < header.size() && header[q] == '=') {
      ++q;
      while (q < header.size() && (header[q] == ' ' || header[q] == '\t')) ++q;
      if (q < header.size() && header[q] == '"') {
        for (++q; q < header.size() && header[q] != '"'; ++q) {
          if (header[q] == '\\' && q + 1 < header.size()) ++q;
          v += header[q];
        }
        if (q < header.size()) ++q;  // the closing quote
      } else {
        while (q < header.size() && header[q] != ';') v += header[q++];
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      }
    }
    if (equals_ignoring_case(name, key)) {
      value = v;
      return true;
    }
    p = header.find(';', q);
  }
  return false;
}

// The line at `p` without its line end; `p` moves past the line end.
std::string_view take_line(std::string_view s, size_t& p) {
  size_t end = s.find('\n', p);
  size_t next = end == std::string_view::npos ? s.size() : end + 1;
  std::string_view line = s.substr(p, (end == std::string_view::npos ? s.size() : end) - p);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  p = next;
  return line;
}

void append_quoted(std::string& out, std::string_view s) {
  text quoted = quote_text(text(s.data(), s.size()), '"');
  out.append(quoted.view());
}

}  // namespace

void url_decode(text& out, const char* begin, const char* end) {
  std::string bytes;
  bytes.reserve(size_t(end - begin));
  for (const char* p = begin; p < end;) {
    char c = *p;
    if (c == '+') {
      bytes += ' ';
      ++p;
    } else if (c == '%' && end - p >= 6 && (p[1] == 'u' || p[1] == 'U')) {
      unsigned unit = 0;
      for (int i = 2; i < 6; ++i) unit = unit * 16 + unsigned(hex_digit(p[i]));
      p += 6;
      if (unit == 0xFEFF || unit == 0xFFFE) continue;
      char mb[4];
      int n = platform::utf16_to_cp932(uint16_t(unit), mb);
      if (n == 0)
        bytes += ' ';
      else
        bytes.append(mb, size_t(n));
    } else if (c == '%' && end - p >= 3) {
      bytes += char(hex_digit(p[1]) * 16 + hex_digit(p[2]));
      p += 3;
    } else {
      bytes += c;
      ++p;
    }
  }
  out.append(bytes.data(), bytes.size());
}

bool is_parameter_name(std::string_view name) {
  if (name.empty()) return false;
  std::string copy(name);  // zero-terminated for the identifier rule
  const char* p = copy.c_str();
  const char* end = p + copy.size();
  for (bool first = true;; first = false) {
    int n = identifier_length(p);
    if (n == 0) return false;
    // The leading name decides what the statement is: a word of the language changes it
    // (exit=1) and a built-in name would be replaced or shadowed (Head=x, print=1).
    std::string_view word(p, size_t(n));
    if (first && (is_reserved_word(word) || is_builtin_name(word))) return false;
    p += n;
    if (p == end) return true;
    if (*p != '.') return false;
    ++p;
  }
}

text build_prelude(std::string_view query, bool& agent) {
  std::string out;  // grows geometrically: a large query must not cost quadratic copying
  if (query.empty()) return text();
  const char* p = query.data();
  const char* end = p + query.size();
  do {
    p = append_parameter(out, p, end, agent);
  } while (p < end && *p == '&');
  return text(out.data(), out.size());
}

const text& query() { return state().query; }
void set_query(const text& q) { state().query = q; }
long form_body_length() { return state().form_length; }
bool agent_mode() { return state().agent; }

std::vector<form_part> parse_multipart(std::string_view content_type, std::string_view body) {
  std::vector<form_part> parts;
  std::string boundary;
  if (!header_parameter(content_type, "boundary", boundary) || boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  // The next delimiter line at or after `from`: "--" and the boundary at a line start, then
  // "--" (the last one) or blanks up to the line end. Content may hold the boundary otherwise.
  auto next_delimiter = [&](size_t from) {
    for (size_t at = from; (at = body.find(delimiter, at)) != std::string_view::npos; ++at) {
      if (at > 0 && body[at - 1] != '\n') continue;
      size_t q = at + delimiter.size();
      if (body.substr(q, 2) == "--") return at;
      while (q < body.size() && (body[q] == ' ' || body[q] == '\t')) ++q;
      if (q == body.size() || body[q] == '\n' || body.substr(q, 2) == "\r\n") return at;
    }
    return std::string_view::npos;
  };
  size_t p = next_delimiter(0);
  if (p == std::string_view::npos) return parts;
  for (;;) {
    p += delimiter.size();
    if (body.substr(p, 2) == "--") break;  // the closing delimiter
    take_line(body, p);                     // the rest of the delimiter line
    std::string name, file_name;
    bool has_name = false, is_file = false;
    for (;;) {  // header lines up to the empty line
      if (p >= body.size()) return parts;
      std::string_view line = take_line(body, p);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equals_ignoring_case(line.substr(0, colon), "Content-Disposition"))
        continue;
      std::string_view value = line.substr(colon + 1);
      has_name = header_parameter(value, "name", name);
      is_file = header_parameter(value, "filename", file_name);
    }
    size_t end = next_delimiter(p);
    if (end == std::string_view::npos) return parts;  // a part that never ends is not taken
    // The content stops before the line end that belongs to the delimiter line.
    size_t content_end = end > p ? end - 1 : end;
    if (content_end > p && body[content_end - 1] == '\r') --content_end;
    if (has_name && !name.empty() && !(is_file && file_name.empty())) {
      form_part part;
      part.name = text(name);
      part.is_file = is_file;
      part.file_name = text(file_name);
      part.content.assign(body.substr(p, content_end - p));
      auto same = std::find_if(parts.begin(), parts.end(),
                               [&](const form_part& q) { return q.name == part.name; });
      if (same != parts.end())
        *same = std::move(part);
      else
        parts.push_back(std::move(part));
    }
    p = end;
  }
  return parts;
}

text multipart_statements(const std::vector<form_part>& parts) {
  if (parts.empty()) return text();
  std::string out(k_hash_reset);
  std::string query;
  for (const form_part& part : parts) {
    out.append(k_hash_entry);
    append_quoted(out, part.name.view());
    out += "]=";
    if (part.is_file) {
      out.append(k_file_name);
      append_quoted(out, part.file_name.view());
      buffer_data bytes;
      bytes.capacity = int32_t(std::min<size_t>(part.content.size(), k_buffer_max_capacity));
      bytes.length = bytes.capacity;
      bytes.data = const_cast<char*>(part.content.data());
      out.append(k_file_body);
      out.append(buffer_serial_text(bytes));
      out += "\")}";
    } else {
      append_quoted(out, part.content);
      if (!query.empty()) query += '&';
      query.append(form_encode(part.name.view()).view());
      query += '=';
      query.append(form_encode(part.content).view());
    }
    out += ';';
  }
  // The globals: only names a urlencoded form could set, so a part name never becomes code.
  for (const form_part& part : parts) {
    if (!is_parameter_name(part.name.view())) continue;
    out.append(part.name.view());
    out += '=';
    out.append(k_hash_read);
    append_quoted(out, part.name.view());
    out += ");";
  }
  out.append(k_query_set);
  append_quoted(out, query);
  out += ");";
  return text(out.data(), out.size());
}

text multipart_prelude() {
  const char* type = platform::env("CONTENT_TYPE");
  long n = state().form_length;
  if (!type || n <= 0 || !contains_ignoring_case(type, k_form_data)) return text();
  std::string body;
  char chunk[8192];
  while (n > 0) {
    size_t got = platform::in_read(chunk, size_t(std::min<long>(n, long(sizeof chunk))));
    if (got == 0) break;
    body.append(chunk, got);
    n -= long(got);
  }
  return multipart_statements(parse_multipart(type, body));
}

std::string_view prelude_suffix(const char* server_name) {
  if (!server_name) return {};
  return k_loopback_host == server_name ? k_loopback_suffix : k_production_suffix;
}

namespace {

// An argument with the backslashes a server puts before shell characters (Apache) taken out.
std::string without_shell_escapes(const char* arg) {
  std::string out;
  for (const char* p = arg; *p; ++p) {
    if (*p == '\\' && p[1]) ++p;
    out += *p;
  }
  return out;
}

// True when argv[1..] are the "+"-separated, decoded words of a query without "=".
bool query_words_are_arguments(const char* query, int argc, char** argv) {
  if (!query || !*query || std::strchr(query, '=') || argc < 2) return false;
  int index = 1;
  for (const char* p = query;; ++index) {
    const char* end = std::strchr(p, '+');
    if (!end) end = p + std::strlen(p);
    text word;
    url_decode(word, p, end);
    if (index >= argc || (word.view() != argv[index] && word.view() != without_shell_escapes(argv[index])))
      return false;
    if (!*end) break;
    p = end + 1;
  }
  return index == argc - 1;
}

}  // namespace

text intake(int argc, char** argv, text& script_path) {
  auto& s = state();
  const char* method_env = platform::env("REQUEST_METHOD");
  const char* query_string = platform::env("QUERY_STRING");
  script_path.clear();
  // For a query without "=" some CGI servers (Apache) also pass the query's words as arguments:
  // they are not a script path, the page is in PATH_TRANSLATED then.
  if (method_env && query_words_are_arguments(query_string, argc, argv)) argc = 1;
  if (argc >= 2) {
    if (!method_env) {
      const char* q = std::strchr(argv[1], '?');
      s.query = q ? text(q + 1) : text();
    } else {
      text method = upper(method_env);
      if (method == "GET") {
        s.query = text(query_string);
      } else if (method == "POST") {
        text body = read_post_body();
        s.query = query_string ? merge(query_string, body) : body;
      }
    }
    const char* path = argv[1];
    if (path[0] == '\r' && argc >= 3) path = argv[2];
    if (path[0] != '-') {
      const char* q = std::strchr(path, '?');
      script_path = q ? text(path, q) : text(path);
    }
  } else {
    if (method_env) {
      text method = upper(method_env);
      if (method == "GET") {
        s.query = text(query_string);
      } else {
        text body = read_post_body();
        s.query = (query_string && *query_string) ? merge(query_string, body) : body;
      }
    }
    if (const char* translated = platform::env("PATH_TRANSLATED")) {
      text path(translated);
      int at = path.find(".orv");
      script_path = at >= 0 ? path.substring(0, uint32_t(at) + 4) : path;
    }
  }
  return build_prelude(s.query.view(), s.agent);
}

text normalise_script_path(std::string_view raw) {
  std::string_view s = without_quotes(raw);
  text path(s);
  if (s.find('.') == std::string_view::npos) path.append(".orv");
  return path;
}

}  // namespace orv::request
