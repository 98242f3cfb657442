// POSIX implementation of the platform services.
#include "platform/system.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iconv.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/coroutine.h"

namespace orv::platform {

// A pointer into the environment, or null when the name is not set.
const char* env(const char* name) { return std::getenv(name); }

// Unlocked: the interpreter runs on one thread (script threads are coroutines on it), and a
// page writes its pieces one by one.
void out_write(const char* bytes, size_t length) {
  // `(void)!` discards the result, so a short write goes unreported.
  if (length) (void)!::fwrite_unlocked(bytes, 1, length, stdout);
}

size_t out_put(const char* bytes, size_t length) {
  // Unlike out_write, this returns the count, so the caller can see a short write.
  return length ? std::fwrite(bytes, 1, length, stdout) : 0;
}

void out_flush() { std::fflush(stdout); }

void err_write(const char* bytes, size_t length) {
  if (length) (void)!std::fwrite(bytes, 1, length, stderr);
}

size_t in_read(char* buffer, size_t n) { return std::fread(buffer, 1, n, stdin); }

bool change_dir(const char* path) { return ::chdir(path) == 0; }

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the zero-filled buffer keeps a truncated name terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string resolve_ipv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string out;
  // An empty result means the name did not resolve or was null.
  if (!name || ::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char ip[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip)) continue;
    // Addresses are joined by single spaces, in resolver order.
    if (!out.empty()) out += ' ';
    out += ip;
  }
  ::freeaddrinfo(res);
  return out;
}

// Reads errno as the last failing call left it, so nothing may run between that call and this one.
std::string last_error() { return std::strerror(errno); }

void exit_process(int status) {
  exit_from_coroutine(status);
  std::fflush(stdout);
  std::exit(status);
}

char* zeroed(size_t bytes) {
  // Anonymous private pages come zero-filled, so no memset is needed. release_zeroed must get the
  // same size.
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

void release_zeroed(char* block, size_t bytes) {
  if (block) ::munmap(block, bytes);
}

double now_ms() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // Wall-clock time. Integer division drops the sub-millisecond part: 999 µs adds 0.
  return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec / 1000);
}

bool append_file(const char* path, const char* bytes, size_t length) {
  // Binary append, creating the file if it is missing. True means only that it opened: the write's
  // count is not checked.
  FILE* f = std::fopen(path, "ab");
  if (!f) return false;
  if (length) (void)!std::fwrite(bytes, 1, length, f);
  std::fclose(f);
  return true;
}

int utf16_to_cp932(uint16_t unit, char out[4]) {
  // Opened once for the whole process. If opening fails, every call returns 0.
  static iconv_t cd = ::iconv_open("CP932", "UTF-16LE");
  if (cd == iconv_t(-1)) return 0;
  // UTF-16LE puts the low byte first: unit 0x3042 becomes bytes 42 30.
  char in[2] = {char(unit & 0xFF), char(unit >> 8)};
  char* inp = in;
  size_t inleft = 2;
  char* outp = out;
  size_t outleft = 4;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // A unit with no CP932 form gives 0. Otherwise the result is the byte count written, such as 1
  // or 2.
  if (::iconv(cd, &inp, &inleft, &outp, &outleft) == size_t(-1)) return 0;
  return int(4 - outleft);
}

uint16_t cp932_to_utf16(const char* bytes, int length) {
  static iconv_t cd = ::iconv_open("UTF-16LE", "CP932");
  if (cd == iconv_t(-1) || length < 1 || length > 2) return 0;
  // A one-byte input has its second byte padded, but inleft is 1, so the pad is never read.
  char in[2] = {bytes[0], length > 1 ? bytes[1] : '\0'};
  char* inp = in;
  size_t inleft = size_t(length);
  unsigned char out[4] = {};
  char* outp = reinterpret_cast<char*>(out);
  size_t outleft = sizeof out;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Exactly one UTF-16 unit (2 of the 4 bytes) must come out. Output of none or two units gives 0.
  if (::iconv(cd, &inp, &inleft, &outp, &outleft) == size_t(-1) || outleft != 2) return 0;
  return uint16_t(out[0] | (out[1] << 8));
}

int japanese_to_utf16(const char* bytes, int length, bool euc, uint16_t out[2]) {
  static iconv_t from_cp932 = ::iconv_open("UTF-16LE", "CP932");
  static iconv_t from_euc = ::iconv_open("UTF-16LE", "EUC-JP");
  iconv_t cd = euc ? from_euc : from_cp932;
  // Three bytes are allowed because EUC-JP has three-byte characters.
  if (cd == iconv_t(-1) || length < 1 || length > 3) return 0;
  char in[3];
  std::memcpy(in, bytes, size_t(length));
  char* inp = in;
  size_t inleft = size_t(length);
  unsigned char units[8] = {};
  char* outp = reinterpret_cast<char*>(units);
  size_t outleft = sizeof units;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // A character cut short is no character: iconv leaves such bytes unread without failing.
  if (::iconv(cd, &inp, &inleft, &outp, &outleft) == size_t(-1) || inleft != 0) return 0;
  // The units are counted in byte pairs. Two units are accepted, one character needing a pair, and
  // more are refused.
  int count = int(sizeof units - outleft) / 2;
  if (count < 1 || count > 2) return 0;
  for (int i = 0; i < count; ++i) out[i] = uint16_t(units[2 * i] | (units[2 * i + 1] << 8));
  return count;
}

namespace {

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: death by signal 9 reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  // Only EINTR is retried. Any other waitpid failure gives -1.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return exit_status(status);
}

}  // namespace

int run_shell(const char* command) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child runs the command through /bin/sh -c. A failed exec exits with 127, the shell's code
  // for a command not found.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return wait_for(pid);
}

bool run_capture(const char* command, size_t limit, std::string& out) {
  int fds[2];
  // Close-on-exec keeps both ends out of the command. dup2 gives the child a stdout copy that
  // stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char chunk[65536];
  // `out` is appended to, not cleared, and each read is capped so its size never passes `limit`.
  // With limit 100 and out empty, want is 100.
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    ssize_t n = ::read(fds[0], chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, size_t(n));
  }
  ::close(fds[0]);  // a writer still running gets SIGPIPE and ends
  // The command's exit status is discarded: true means only that it was started and read.
  wait_for(pid);
  return true;
}

long spawn(const std::vector<std::string>& words) {
  if (words.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // execvp takes char* const[], so the strings are cast but not changed.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // The child reports a failed exec through a close-on-exec pipe: the parent reads either
  // nothing (the exec closed it) or the child's errno.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::execvp(argv[0], argv.data());
    // errno is captured before write can change it.
    int e = errno;
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // Any bytes read mean the exec failed, and the child is reaped at once. Zero bytes mean the exec
  // closed the pipe, so the caller must reap the child with wait_process.
  if (n > 0) {
    wait_for(pid);
    return -1;
  }
  return long(pid);
}

int wait_process(long handle) {
  if (handle <= 0) return -1;
  return wait_for(pid_t(handle));
}

int process_id() { return int(::getpid()); }

void sleep_ms(double ms) {
  // The negated test also returns for NaN.
  if (!(ms > 0)) return;
  timespec ts;
  double whole = std::floor(ms / 1000.0);
  ts.tv_sec = time_t(whole);
  // For 1500.5 ms, tv_sec is 1 and tv_nsec is 500500000.
  ts.tv_nsec = long((ms - whole * 1000.0) * 1e6);
  // nanosleep writes the time remaining back into ts, so a sleep broken by a signal resumes for
  // only the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A value from 0 to 32767, or 15 bits.
int random15() { return std::rand() % 32768; }

bool reopen_stdin(const char* path) { return std::freopen(path, "r", stdin) != nullptr; }

int close_stdin() { return std::fclose(stdin); }

bool read_line_stdin(std::string& out, int max) {
  // fgets needs room for at least one byte and the terminator.
  if (max < 2) return false;
  std::string buf(size_t(max), '\0');
  // At most max−1 bytes are read, with the newline kept. A longer line continues on the next call.
  if (!std::fgets(buf.data(), max, stdin)) return false;
  // Copying through c_str stops at the first NUL, so a line holding a zero byte is cut there.
  out.assign(buf.c_str());
  return true;
}

bool reopen_stdout(const char* path, const char* mode) {
  return std::freopen(path, mode, stdout) != nullptr;
}

int flush_stdout() { return std::fflush(stdout); }

int close_stdout() { return std::fclose(stdout); }

namespace {

// 2 MiB is kept above the low end of the stack.
constexpr size_t k_stack_margin = size_t(2) << 20;  // room for a report and the sanitizers

struct stack_call {
  int (*fn)(void*);
  void* arg;
  int result;
};

void on_big_stack(void* p) {
  auto* c = static_cast<stack_call*>(p);
  // The result is stored before switching back, so run_with_stack can read it once
  // coroutine_switch returns.
  c->result = c->fn(c->arg);
  coroutine_return_home();
}

void* stack_thread(void* p) {
  auto* c = static_cast<stack_call*>(p);
  c->result = c->fn(c->arg);
  return nullptr;
}

}  // namespace

// A stack switch on the calling thread rather than a thread of its own: no second thread to
// start and wake, and no second malloc arena.
int run_with_stack(size_t bytes, int (*fn)(void*), void* arg) {
  // Both coroutines are static, so they are kept across calls.
  static coroutine home;
  static coroutine big;
  stack_call call{fn, arg, 0};
  if (coroutine_create(big, bytes, on_big_stack, &call)) {
    // The same depth floor as a thread of that size had.
    big.floor = big.low + (big.size > k_stack_margin * 2 ? k_stack_margin : big.size / 2);
    coroutine_enter_home(home);
    coroutine_switch(home, big);
    // `call` lives in this frame, and on_big_stack filled in its result before control came back.
    return call.result;
  }
  pthread_attr_t attr;
  pthread_t thread;
  // When neither a coroutine nor a thread can be had, fn runs on the current stack.
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, bytes) != 0 ||
      ::pthread_create(&thread, &attr, stack_thread, &call) != 0)
    return fn(arg);  // no big stack to be had: run here, stack_low() still guards
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  return call.result;
}

stack_bounds current_stack() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstack(&attr, &addr, &size);
    ::pthread_attr_destroy(&attr);
  }
  // When the attributes cannot be read, this gives a null base and size 0.
  return {static_cast<const char*>(addr), size};
}

bool stack_low_first() {
  auto [low, size] = current_stack();
  // With an 8 MiB stack the floor is 2 MiB above the low end. With 3 MiB, which is not more than
  // twice the margin, it is 1.5 MiB above.
  g_stack_floor = low + (size > k_stack_margin * 2 ? k_stack_margin : size / 2);
  char here;
  // On a stack that grows downward, a local below the floor means less than the margin is left.
  return &here < g_stack_floor;
}

}  // namespace orv::platform
