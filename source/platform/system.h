// Operating-system services the interpreter needs: environment, standard streams, working
// directory, host names, time and code page 932. Only this folder includes system headers.
#ifndef ORV_PLATFORM_SYSTEM_H
#define ORV_PLATFORM_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv::platform {

// The variable's value, or null when it is unset.
const char* env(const char* name);

// Standard streams in binary mode; write errors are ignored.
void out_write(const char* bytes, size_t length);
void out_flush();
void err_write(const char* bytes, size_t length);
// Reads up to n bytes from standard input; returns the number read (0 at end or on error).
size_t in_read(char* buffer, size_t n);

// Changes the working directory; false when it cannot.
bool change_dir(const char* path);
std::string host_name();
// Dotted-decimal IPv4 addresses the name resolves to, separated by single spaces.
std::string resolve_ipv4(const char* name);
// The text of the last system error (errno).
std::string last_error();

[[noreturn]] void exit_process(int status);

struct local_time {
  int year, month, day, weekday;  // month 1-12, weekday 0 = Sunday
  int hour, minute, second, msec;
};
local_time now_local();
double now_ms();

// Appends bytes to a file, creating it; false when it cannot be opened.
bool append_file(const char* path, const char* bytes, size_t length);

// Converts one UTF-16 code unit to code page 932 bytes; returns the byte count (0 when the unit
// has no form there).
int utf16_to_cp932(uint16_t unit, char out[4]);

}  // namespace orv::platform

#endif
