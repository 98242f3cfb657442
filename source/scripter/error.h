// The pending exception, the error report and the watchdog.
//
// Script failures never unwind the C++ stack. An exception waits in one process-wide slot
// while g_unwinding is set, and every statement returns k_exception until a catch clears it;
// the first exception raised wins. An error report is written and ends the process with
// status 1, unless the script turned errors into exceptions.
#ifndef ORV_SCRIPTER_ERROR_H
#define ORV_SCRIPTER_ERROR_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "scripter/report.h"
#include "scripter/text.h"

namespace orv {

// Classes of the built-in exception objects.
inline constexpr std::string_view k_error_exception = "ErrorException";
inline constexpr std::string_view k_runtime_exception = "RuntimeException";
inline constexpr std::string_view k_io_exception = "IOException";
inline constexpr std::string_view k_abort_exception = "AbortException";
inline constexpr std::string_view k_exit_exception = "ExitException";
inline constexpr std::string_view k_timeout_exception = "TimeoutException";

// The pending exception. `holder` is the exception variable: its value is the thrown value, and
// for a built-in exception it refers to the exception object (named after its class, kind bit
// 0x8000, its value the message), which the holder keeps alive until the exception is cleared.
// The class name and message of a built-in exception are kept for the final report.
struct pending_exception {
  text class_name;  // of the built-in exception object; empty for a thrown value
  text message;
  const char* position = nullptr;  // the cursor when it was raised
  // The text `position` lies in when that text died before the report: the report's own copy.
  std::shared_ptr<const std::string> position_text;
};
inline pending_exception g_pending;
// Where the last exception that was cleared had been raised (the wrappers' `at`).
inline const char* g_last_exception_position = nullptr;

// Set by the "!e" pragma: error reports raise ErrorException instead of ending the process.
inline bool g_errors_as_exceptions = false;

// Makes a thrown value pending, unless an exception already is (then it is dropped).
void raise_exception(const variant& value);
// The pending value (null when nothing is pending).
variant pending_value();
// True when the pending value is a built-in exception object.
bool pending_is_builtin();
// Makes a built-in exception pending, unless one already is (then it is dropped).
void raise_builtin_exception(std::string_view class_name, std::string_view message);
inline void raise_runtime_exception(std::string_view m) {
  raise_builtin_exception(k_runtime_exception, m);
}
inline void raise_io_exception(std::string_view m) {
  raise_builtin_exception(k_io_exception, m);
}
inline void raise_abort_exception(std::string_view m) {
  raise_builtin_exception(k_abort_exception, m);
}
void raise_exit_exception();
// Empties the slot and clears g_unwinding (catch, and the end of a run).
void clear_exception();

// A text run as script that dies when the run is over (a `#` text, an #eval text, code read
// back from a serialised value). While the guard lives the text is a transient loose text:
// reports show its lines, and functions defined in it copy their source.
class transient_text {
 public:
  explicit transient_text(const char* start);
  ~transient_text();
  transient_text(const transient_text&) = delete;
  transient_text& operator=(const transient_text&) = delete;

 private:
  const char* start_;
  size_t inserts_;
};
// The end of a transient text: a pending exception's position inside it moves to a copy the
// report owns, positions the scanner cached inside it are forgotten, and it stops being loose.
void release_transient_text(const char* start);

// A pending exception set aside while a finally runs, so that the finally's own statements run
// and may throw and catch. Resuming puts it back and drops any exception the finally left
// pending: the first exception wins.
class variable;
struct suspended_exception {
  variable* value = nullptr;  // keeps the exception object alive; null when none was pending
  pending_exception pending;
};
suspended_exception suspend_exception();
void resume_exception(suspended_exception& s);

// What a report depends on besides its message, gathered from the process at report time.
struct report_context {
  bool web = false;   // SERVER_NAME set and not empty
  bool page = false;  // web, and diagnostics do not go to the log file
  int warning_level = 0;
  const char* position = nullptr;  // the cursor
  pcbel* body = nullptr;
  text script_name;
  text query;  // URL-decoded
};
report_context current_report_context();

// The report text. In the HTML-comment form (page, warning level 0) every piece copied from the
// script or the request is written so that it cannot close the comment.
text build_report(const report_context& context, std::string_view message, bool warning,
                  const char* file, int line);
// The report as a script alert; nothing in it can end the string or the script element.
text alert_form(const text& report);

struct watchdog_state {
  double limit_seconds = 0;  // 0: off
  double armed_ms = 0;
  int32_t counter = 0;
};
inline watchdog_state g_watchdog;

// Called at every statement start; reads the clock once every 102 calls. True when it raised
// the TimeoutException.
bool watchdog_tick();
[[nodiscard]] inline bool watchdog_check() { return g_watchdog.limit_seconds != 0 && watchdog_tick(); }
// Seconds since the watchdog was armed.
double watchdog_elapsed();
// Sets the limit and re-arms at the current time.
void watchdog_arm(double seconds);

}  // namespace orv

#endif
