// Operating-system services the interpreter needs: environment, standard streams, working
// directory, host names, time and code page 932. Only this folder includes system headers.
#ifndef ORV_PLATFORM_SYSTEM_H
#define ORV_PLATFORM_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::platform {

// The variable's value, or null when it is unset.
const char* env(const char* name);

// Standard streams in binary mode; write errors are ignored.
void out_write(const char* bytes, size_t length);
// As out_write; the number of bytes written.
size_t out_put(const char* bytes, size_t length);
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

// A block of `bytes` zero bytes mapped from the kernel (pages never written stay unbacked), or
// null; given back with release_zeroed and the same size.
char* zeroed(size_t bytes);
void release_zeroed(char* block, size_t bytes);

double now_ms();

// Appends bytes to a file, creating it; false when it cannot be opened.
bool append_file(const char* path, const char* bytes, size_t length);

// Converts one UTF-16 code unit to code page 932 bytes; returns the byte count (0 when the unit
// has no form there).
int utf16_to_cp932(uint16_t unit, char out[4]);

// The UTF-16 code unit of one code page 932 character (one or two bytes), 0 when it has none.
uint16_t cp932_to_utf16(const char* bytes, int length);

// The UTF-16 code units of one character of `length` bytes (1 to 3) in code page 932, or in
// EUC-JP with `euc`: writes them to out and returns their count (1 or 2), 0 when the bytes are
// no assigned character in that code.
int japanese_to_utf16(const char* bytes, int length, bool euc, uint16_t out[2]);

// ---- processes ----
// Children inherit the standard streams; stdout is flushed before every fork so buffered bytes
// are not written twice.

// Runs the command through /bin/sh and waits; the exit status, or -1 when it cannot start.
int run_shell(const char* command);
// Runs the command through /bin/sh with its standard output on a pipe and appends at most
// `limit` bytes of that output; the rest is not read. False when the pipe or the process
// cannot be made.
bool run_capture(const char* command, size_t limit, std::string& out);
// Starts the program named by words[0] (searched on PATH) with those words as its arguments,
// without waiting. The process handle, or -1 when it could not be started.
long spawn(const std::vector<std::string>& words);
// Waits for a process started by spawn; its exit status, or -1 when the wait fails.
int wait_process(long handle);
int process_id();

void sleep_ms(double ms);
// A pseudo-random number from 0 to 32767.
int random15();

// ---- standard streams as files ----
bool reopen_stdin(const char* path);
int close_stdin();
// Reads one line of at most max - 1 bytes (the line end kept when it fits); false at the end.
bool read_line_stdin(std::string& out, int max);
bool reopen_stdout(const char* path, const char* mode);
int flush_stdout();
int close_stdout();

// Runs fn(arg) on a thread with a stack of `bytes` and returns its result: deep script
// recursion then has room, and stack_low() still stops it before the end.
int run_with_stack(size_t bytes, int (*fn)(void*), void* arg);
// True when less than a safety margin of the current thread's stack remains. Checked on every
// nesting step, so the common case is one comparison.
inline thread_local const char* g_stack_floor = nullptr;
bool stack_low_first();
// The lowest address and the size of the calling thread's stack (null and 0 when unknown).
struct stack_bounds {
  const char* low = nullptr;
  size_t size = 0;
};
stack_bounds current_stack();
inline bool stack_low() {
  char here;
  if (!g_stack_floor) return stack_low_first();
  return &here < g_stack_floor;
}

}  // namespace orv::platform

#endif
