// STAND-IN REPORTER: replaced by the real error reporter (source position, trace, page mode,
// errors as exceptions). Until then a warning is one "Worning: " line on standard output and an
// error writes "Inspect: " and ends the process.
#include "scripter/script.h"

#include <cstdio>
#include <cstdlib>

namespace orv {

void report(std::string_view message, bool warning, const char*, int) {
  if (g_report_sink) {
    g_report_sink(message, warning);
    return;
  }
  std::string_view label = warning ? "Worning: " : "Inspect: ";
  std::fwrite(label.data(), 1, label.size(), stdout);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  if (!warning) {
    std::fflush(stdout);
    std::exit(1);
  }
}

}  // namespace orv
