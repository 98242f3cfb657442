// The pending exception, the error report and the watchdog.
//
// A report shown in a page carries text from the script and the request (source lines, the
// query, message operands). In the HTML-comment form those pieces are neutralised so they
// cannot close the comment; in the alert form the whole report is escaped so it cannot close
// the string or the script element. Otherwise any request that triggers an error would be a
// reflected script injection.
#include "scripter/error.h"

#include "scripter/class.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "document.h"
#include "platform/system.h"
#include "request.h"
#include "scripter/hooks.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"

namespace orv {

namespace {

constexpr std::string_view k_label_warning = "Worning: ";
constexpr std::string_view k_label_error = "Inspect: ";
constexpr std::string_view k_comment_warning = "<!-- ******* Worning --\n";
constexpr std::string_view k_comment_error = "<!-- ******* Inspect --\n";
constexpr std::string_view k_comment_close = "-->\n";
constexpr std::string_view k_at = " at ";
constexpr std::string_view k_module = " Module: ";
constexpr std::string_view k_module_marker = " <---";
constexpr std::string_view k_rule = "------------------------------------\n";
constexpr std::string_view k_called_at = "called at ";
constexpr std::string_view k_stack_trace = "|stack trace: ";
constexpr std::string_view k_module_nest = "|module nest: ";
constexpr std::string_view k_unnamed = ".|";
constexpr std::string_view k_script_open = "|SCRIPT:[";
constexpr std::string_view k_script_close = "]\n";
constexpr std::string_view k_alert_open = "<SCRIPT> alert(\"";
constexpr std::string_view k_alert_close = "\") </SCRIPT>\n";
constexpr std::string_view k_exit_message = "exit";
constexpr std::string_view k_timeover_open = "WatchDog TimeOver (";
constexpr std::string_view k_timeover_close = "Sec)";

constexpr int32_t k_watchdog_interval = 100;  // the clock is read when the counter passes it

const char* name_of(const pcbel* e) {
  const char* n = e ? g_hooks.entity_name(e) : nullptr;
  return n && *n ? n : nullptr;
}

// Builds the report; `neutralise` is set for the HTML-comment form.
class report_writer {
 public:
  explicit report_writer(bool neutralise) : neutralise_(neutralise) {}

  void fixed(std::string_view s) { out_.append(s); }
  // Text from the script or the request: in the comment form no "--" and no ">" survive.
  void copied(std::string_view s) {
    if (neutralise_)
      append_comment_text(out_, s);
    else
      out_.append(s);
  }
  void copied(const char* from, const char* to) {
    if (to > from) copied(std::string_view(from, size_t(to - from)));
  }
  // A position description, ending with a line feed.
  void position(const char* p, int context_lines) {
    position_parts d = describe_parts(p, context_lines);
    if (!d.unit) {
      fixed(k_undefined_source);
      fixed("\n");
      return;
    }
    if (d.unit->included()) fixed(k_included);
    copied(d.unit->name.view());
    char number[16];
    int n = std::snprintf(number, sizeof number, ":%d", d.line);
    fixed(std::string_view(number, size_t(n)));
    if (context_lines <= 0) {
      fixed("\n");
      return;
    }
    fixed(k_context_rule);
    copied(d.before.view());
    fixed(k_context_marker);
    copied(d.after.view());
    fixed("\n");
  }
  text take() { return std::move(out_); }

 private:
  bool neutralise_;
  text out_;
};

bool printable(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 126;
}

// The line around a position outside every source unit: the printable run before it and the
// rest of the line after it.
void loose_position(report_writer& w, const char* p) {
  const char* from = p;
  const char* start = p ? loose_text_start(p) : nullptr;
  if (const auto& copy = g_pending.position_text;
      !start && copy && p >= copy->c_str() && p <= copy->c_str() + copy->size())
    start = copy->c_str();
  if (start)
    while (from > start && printable(from[-1])) --from;
  w.copied(from, p);
  w.fixed(k_module_marker);
  const char* to = p;
  while (to && static_cast<unsigned char>(*to) >= 32) ++to;
  w.copied(p, to);
  w.fixed("\n");
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// The exception variable lives for the whole process; it is nobody's child.
variable& exception_holder() {
  static variable* holder = new variable(text("$exception"));
  return *holder;
}

void raise_exception(const variant& value) {
  if (g_unwinding) return;  // the first exception wins
  exception_holder().store(value);
  g_pending.position = g_scan.cursor;
  g_unwinding = true;
}

variant pending_value() {
  variant v;
  exception_holder().get_value(v);
  return v;
}

bool pending_is_builtin() {
  variable* e = exception_holder().target();
  object* o = e ? e->as_object() : nullptr;
  return o && (o->kind() & k_kind_exception);
}

void raise_builtin_exception(std::string_view class_name, std::string_view message) {
  if (g_unwinding) return;
  auto* exception = new Object(text(class_name));
  exception->set_kind(exception->kind() | k_kind_exception);
  exception->variable::store(variant(text(message)));
  raise_exception(variant(static_cast<variable*>(exception)));
  g_pending.class_name = text(class_name);
  g_pending.message = text(message);
}

void raise_exit_exception() { raise_builtin_exception(k_exit_exception, k_exit_message); }

void clear_exception() {
  exception_holder().store(variant());
  if (g_pending.position) g_last_exception_position = g_pending.position;
  g_pending = pending_exception();
  g_unwinding = false;
}

suspended_exception suspend_exception() {
  suspended_exception s;
  if (!g_unwinding) return s;
  s.value = new variable(text("$suspended"));
  s.value->store(pending_value());
  s.pending = g_pending;
  clear_exception();
  return s;
}

void resume_exception(suspended_exception& s) {
  if (!s.value) return;
  if (g_unwinding) clear_exception();
  variant v;
  s.value->get_value(v);
  exception_holder().store(v);
  g_pending = std::move(s.pending);
  g_unwinding = true;
  destroy(s.value);
  s.value = nullptr;
}

transient_text::transient_text(const char* start) : start_(start), inserts_(scan_cache_inserts()) {
  note_loose_text(start, true);
}

transient_text::~transient_text() {
  release_transient_text(start_);
  if (scan_cache_inserts() != inserts_) clear_scan_caches();
}

void release_transient_text(const char* start) {
  if (!start) return;
  const char* p = g_pending.position;
  if (p && loose_text_start(p) == start) {
    auto copy = std::make_shared<const std::string>(start);
    g_pending.position = copy->c_str() + (p - start);
    g_pending.position_text = std::move(copy);
  }
  forget_loose_text(start);
}

report_context current_report_context() {
  report_context c;
  const char* server = platform::env("SERVER_NAME");
  c.web = server && *server;
  c.page = c.web && document::diagnostic_writer() != document::write_log_diagnostic;
  c.warning_level = g_warning_level;
  c.position = g_scan.cursor;
  c.body = g_scan.body;
  if (c.web) {
    c.script_name = text(platform::env("SCRIPT_NAME"));
    const text& q = request::query();
    request::url_decode(c.query, q.c_str(), q.c_str() + q.length());
  }
  return c;
}

text build_report(const report_context& c, std::string_view message, bool warning,
                  const char* file, int line) {
  const bool comment = c.page && c.warning_level == 0;
  const int context_lines = warning || (c.page && c.warning_level > 0) ? 1 : 3;
  report_writer w(comment);
  if (comment)
    w.fixed(warning ? k_comment_warning : k_comment_error);
  else
    w.fixed(warning ? k_label_warning : k_label_error);
  w.copied(message);
  w.fixed(k_at);
  if (find_unit(c.position)) {
    w.position(c.position, context_lines);
  } else {
    w.fixed(k_module);
    if (const char* n = name_of(c.body)) w.copied(n);
    w.fixed("\n");
    loose_position(w, c.position);
  }
  if (const char* call = c.body ? g_hooks.calling_position(c.body) : nullptr) {
    w.fixed(k_rule);
    w.fixed(k_called_at);
    w.position(call, context_lines);
  }
  w.fixed(k_rule);
  w.fixed(k_stack_trace);
  for (const pcbel* b = c.body; b; b = g_hooks.calling_body(b)) {
    const pcbel* named = b;
    while (named && !name_of(named)) named = g_hooks.entity_parent(named);
    if (named) {
      w.copied(name_of(named));
      w.fixed("|");
    } else {
      w.fixed(k_unnamed);
    }
  }
  w.fixed("\n");
  w.fixed(k_module_nest);
  for (const pcbel* b = c.body; b; b = g_hooks.entity_parent(b)) {
    if (const char* n = name_of(b)) {
      w.copied(n);
      w.fixed("|");
    } else {
      w.fixed(k_unnamed);
    }
  }
  w.fixed("\n");
  if (c.web) {
    w.fixed(k_script_open);
    w.copied(c.script_name.view());
    w.fixed("?");
    w.copied(c.query.view());
    w.fixed(k_script_close);
  }
  char where[32];
  int n = std::snprintf(where, sizeof where, ":%d\n", line);
  w.fixed(base_name(file ? file : ""));
  w.fixed(std::string_view(where, size_t(n)));
  if (comment) w.fixed(k_comment_close);
  return w.take();
}

// The report as a JavaScript string in a script element. The string holds only ASCII: every
// other character goes as "\\uXXXX" of its UTF-16 form, converted from the kanji code (code
// page 932 unless the code is EUC-JP), and a pair with no character there as "\\uFFFD". A
// double-byte character copied raw would be read by the browser's own decoder, which may take a
// broken pair's second byte for a backslash that escapes the closing quote.
text alert_form(const text& report) {
  const bool euc = g_kanji_code == k_kanji_euc;
  std::string out(k_alert_open);
  auto unit = [&out](uint16_t u) {
    char digits[4];
    to_hex(static_cast<unsigned char>(u >> 8), digits);
    to_hex(static_cast<unsigned char>(u & 0xFF), digits + 2);
    out += "\\u";
    out.append(digits, 4);
  };
  const char* p = report.c_str();
  const char* end = p + report.length();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      int n = 1;
      if (euc && c == 0x8F && end - p >= 3 && static_cast<unsigned char>(p[1]) >= 0xA1 &&
          static_cast<unsigned char>(p[2]) >= 0xA1)
        n = 3;  // JIS X 0212
      else if (end - p >= 2 && classify(p, euc ? k_kanji_euc : k_kanji_sjis) != 0)
        n = 2;
      uint16_t units[2];
      int count = platform::japanese_to_utf16(p, n, euc, units);
      if (count == 0) units[count++] = 0xFFFD;
      for (int i = 0; i < count; ++i) unit(units[i]);
      p += n;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\x3c"; break;  // no "</SCRIPT>" and no "<!--" in the string
      case '/': out += "\\/"; break;
      default:
        if ((c < 32 && c != '\t') || c == 127)
          unit(c);
        else
          out += char(c);
    }
    ++p;
  }
  out += k_alert_close;
  return text(out);
}

void report(std::string_view message, bool warning, const char* file, int line) {
  if (g_report_sink) {
    g_report_sink(message, warning);
    return;
  }
  if (g_errors_as_exceptions) {
    raise_builtin_exception(k_error_exception, message);
    return;
  }
  report_context c = current_report_context();
  text r = build_report(c, message, warning, file, line);
  const bool alert = c.page && c.warning_level > 0;
  if (!alert) document::line_end_if_needed();
  document::diagnostic_write(alert ? alert_form(r).view() : r.view());
  if (!warning) document::exit(1);  // shell callers and scheduled jobs see the failure
}

void report_joined(bool warning, std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d, std::source_location at) {
  text m(a);
  m.append(b).append(c).append(d);
  report(m.view(), warning, at.file_name(), int(at.line()));
}

bool watchdog_tick() {
  auto& w = g_watchdog;
  if (w.counter++ <= k_watchdog_interval) return false;
  w.counter = 0;
  double elapsed = watchdog_elapsed();
  if (!(w.limit_seconds < elapsed)) return false;
  char seconds[64];
  int n = std::snprintf(seconds, sizeof seconds, "%.10g", elapsed);  // a real's default text
  text message(k_timeover_open);
  message.append(seconds, size_t(n));
  message.append(k_timeover_close);
  raise_builtin_exception(k_timeout_exception, message.view());
  return true;
}

double watchdog_elapsed() { return (platform::now_ms() - g_watchdog.armed_ms) / 1000; }

void watchdog_arm(double seconds) {
  g_watchdog.limit_seconds = seconds;
  g_watchdog.armed_ms = platform::now_ms();
}

}  // namespace orv
