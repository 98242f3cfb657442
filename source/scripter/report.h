// The bottom of the reporting layer: the error reporter's entry points, the run-wide flags they
// read (warning level, unwinding) and the statement result codes through which a pending
// exception travels. Every module may include it; it includes nothing of the interpreter, so
// the layers above (object model, scanner, evaluator, statements, library) all point down to it.
#ifndef ORV_SCRIPTER_REPORT_H
#define ORV_SCRIPTER_REPORT_H

#include <source_location>
#include <string_view>

namespace orv {

class text;
class variant;
class pcbel;

// Process-wide warning level 0..3 (the "!w" pragma and `worning`); 0 keeps several checks
// silent.
inline int g_warning_level = 0;
// Set while an exception is pending; statements then return k_exception.
inline bool g_unwinding = false;

// What a statement tells its caller.
enum result : int {
  k_normal = 0,
  k_continue = 1,
  k_break = 2,
  k_return = 3,
  k_exception = 4,  // an exception is pending
};

// The central error report. An error ends the process (exit status 1) unless errors are
// turned into exceptions, in which case it leaves an ErrorException pending and returns.
// `file` and `line` name the interpreter source that raised it.
void report(std::string_view message, bool warning, const char* file, int line);

// When set, every report goes here and nothing is written or ended (unit tests capture
// diagnostics through it).
using report_sink_fn = void (*)(std::string_view message, bool warning);
inline report_sink_fn g_report_sink = nullptr;

// Reports the parts joined into one message, naming the caller's source line.
void report_joined(bool warning, std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d, std::source_location at);
inline void report_warning(std::string_view a, std::string_view b = {}, std::string_view c = {},
                           std::string_view d = {},
                           std::source_location at = std::source_location::current()) {
  report_joined(true, a, b, c, d, at);
}
inline void report_error(std::string_view a, std::string_view b = {}, std::string_view c = {},
                         std::string_view d = {},
                         std::source_location at = std::source_location::current()) {
  report_joined(false, a, b, c, d, at);
}

#define ORV_ERROR(msg) ::orv::report((msg), false, __FILE__, __LINE__)
#define ORV_WARNING(msg) ::orv::report((msg), true, __FILE__, __LINE__)

}  // namespace orv

#endif
