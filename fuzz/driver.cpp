// Fuzz driver: one executable for every fuzz target, started by afl-fuzz once per input.
//
//   orv_fuzz <target> <input file>
//
// Why a fresh process per input (the AFL++ fork server) and not an in-process loop: an error
// report ends the process through the exit hook, and the interpreter keeps its state in
// process-wide variables (the request state, registries, installed hooks, the watchdog, pragma
// flags). An in-process loop would need every report to unwind back to the harness and every
// one of those variables reset between inputs; any miss makes a finding depend on the inputs
// run before it, so it would not reproduce. The fork server gives every input a copy of the
// process taken before main(), and the input then runs through the real entry unchanged. A run
// that ends with status 1 after a report is an ordinary run; sanitizer reports (which abort),
// signals and time-outs are findings. A finding reproduces with the same command line.
//
// Every input runs in a sandbox (see sandbox()): scripts under fuzzing can reach system(),
// exec() and STDOUT.open() with arbitrary arguments, and the fuzzer often runs as root.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef ORV_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include "entry.h"
#include "platform/system.h"
#include "scripter/error.h"

namespace {

#ifndef ORV_FUZZ_HARNESS
#error "ORV_FUZZ_HARNESS must name the folder of the harness scripts"
#endif

constexpr size_t k_stack = size_t(48) << 20;  // as the sanitized interpreter
// A script that loops for ever ends with the TimeoutException report instead of costing the
// fuzzer a time-out; a script can still re-arm it, and afl-fuzz -t catches the rest.
constexpr double k_watchdog_seconds = 0.5;

constexpr std::string_view k_usage = "usage: orv_fuzz <target> <input file>\ntargets:";

// CGI variables a request input may set (and every HTTP_* header variable). Nothing else: the
// sanitizer and loader variables must stay as the fuzzer set them.
constexpr std::string_view k_cgi_variables[] = {
    "REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "SERVER_NAME",
    "SERVER_PORT",    "SCRIPT_NAME",  "PATH_INFO",    "REMOTE_ADDR",    "REMOTE_HOST",
};

bool read_input(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  std::fclose(f);
  return true;
}

// Puts `bytes` on standard input (an anonymous file, so any size fits without a writer).
void set_stdin(std::string_view bytes) {
  int fd = int(syscall(SYS_memfd_create, "orv-fuzz-stdin", 0));
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  lseek(fd, 0, SEEK_SET);
  dup2(fd, 0);
  close(fd);
}

bool is_cgi_variable(std::string_view name) {
  if (name.substr(0, 5) == "HTTP_" && name.size() > 5) return true;
  for (std::string_view v : k_cgi_variables)
    if (v == name) return true;
  return false;
}

// Sets CGI variables from the `NAME=value` lines at the start of the input and puts what follows
// the first empty line on standard input as the request body. Lines with another name are
// skipped; values are raw bytes up to the line end (a zero byte ends a value).
void apply_request(std::string_view input) {
  clearenv();
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    if (!is_cgi_variable(name)) continue;
    std::string value(line.substr(eq + 1));
    setenv(name.c_str(), value.c_str(), 1);
  }
  set_stdin(input);
}

// Refuses, with EPERM, starting programs, opening files for writing, changing the file tree and
// opening sockets. Reading stays allowed (scripts include files; reports read /proc).
void sandbox() {
  constexpr unsigned k_write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
  constexpr unsigned k_deny = SECCOMP_RET_ERRNO | 1;  // EPERM
#define ORV_DENY(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, k_deny)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      ORV_DENY(SYS_execve), ORV_DENY(SYS_execveat), ORV_DENY(SYS_creat),
      ORV_DENY(SYS_unlink), ORV_DENY(SYS_unlinkat), ORV_DENY(SYS_rename),
      ORV_DENY(SYS_renameat), ORV_DENY(SYS_renameat2), ORV_DENY(SYS_rmdir),
      ORV_DENY(SYS_mkdir), ORV_DENY(SYS_mkdirat), ORV_DENY(SYS_truncate),
      ORV_DENY(SYS_link), ORV_DENY(SYS_linkat), ORV_DENY(SYS_symlink),
      ORV_DENY(SYS_symlinkat), ORV_DENY(SYS_chmod), ORV_DENY(SYS_fchmodat),
      ORV_DENY(SYS_chown), ORV_DENY(SYS_fchownat), ORV_DENY(SYS_socket),
      ORV_DENY(SYS_kill), ORV_DENY(SYS_tkill),
      // open(path, flags): flags are argument 1; openat(dir, path, flags): argument 2.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k_write_flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, k_deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k_write_flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, k_deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
#undef ORV_DENY
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("orv_fuzz: sandbox");
    std::_Exit(2);  // never fuzz without it
  }
}

// ---- targets ----
// Each prepares the process from the input and gives the command line the entry runs.

struct target {
  std::string_view name;
  std::vector<std::string> (*prepare)(const char* input_path, std::string_view input);
};

std::string harness(std::string_view file) { return std::string(ORV_FUZZ_HARNESS "/") += file; }

// The request intake and prelude: CGI variables and body from the input, then a fixed page that
// reads every parameter back.
std::vector<std::string> prepare_request(const char*, std::string_view input) {
  apply_request(input);
  return {"orv", harness("request.orv")};
}

// Arbitrary script text: the input is the script file, run as the command line names it. A
// path without a "." would get ".orv" appended by the entry (crash files are named
// "id:000000,sig:06,..."), so such a path gets a "./" component.
std::vector<std::string> prepare_script(const char* input_path, std::string_view) {
  clearenv();
  set_stdin({});
  std::string path(input_path);
  if (path.find('.') == std::string::npos) path.insert(path[0] == '/' ? 1 : 0, "./");
  return {"orv", path};
}

// The serialised-value readers: the input on standard input, read by a fixed script (its first
// byte picks System.unpack, unpack of Base64 or unpack of plain text).
std::vector<std::string> prepare_unpack(const char*, std::string_view input) {
  clearenv();
  set_stdin(input);
  return {"orv", harness("unpack.orv")};
}

// The DBMAN file reader: the input is the database file, which the harness opens (read-only:
// the sandbox refuses writes) and walks.
std::vector<std::string> prepare_dbman(const char* input_path, std::string_view) {
  clearenv();
  setenv("ORV_FUZZ_INPUT", input_path, 1);
  return {"orv", harness("dbman.orv")};
}

// Targets to add as their readers land, each a row here, a harness script if it needs one, a
// seed set in fuzz/seeds.py and a name in FUZZ_TARGETS of the Makefile:
//   multipart - the multipart handler (a request input already reaches today's handler),
//   sbs       - SBS text,
//   zbuffer   - the compressed-buffer reader.
constexpr target k_targets[] = {
    {"request", prepare_request},
    {"script", prepare_script},
    {"unpack", prepare_unpack},
    {"dbman", prepare_dbman},
};

struct entry_call {
  std::vector<std::string> words;
  std::vector<char*> argv;
};

int run(void* p) {
  auto* call = static_cast<entry_call*>(p);
  return orv::run_entry(int(call->words.size()), call->argv.data());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ORV_SANITIZED
  // With symbolize=1 (reproducing a finding) this starts the symbolizer process now: the sandbox
  // refuses to start it at report time.
  char where[64];
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p", where, sizeof where);
#endif
#ifdef __AFL_HAVE_MANUAL_CONTROL
  __AFL_INIT();  // fork here, after the sanitizer and static set-up that every input shares
#endif
  const target* chosen = nullptr;
  for (const target& t : k_targets)
    if (argc == 3 && t.name == argv[1]) chosen = &t;
  if (!chosen) {
    std::fprintf(stderr, "%.*s", int(k_usage.size()), k_usage.data());
    for (const target& t : k_targets) std::fprintf(stderr, " %.*s", int(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::string input;
  if (!read_input(argv[2], input)) {
    std::perror(argv[2]);
    return 2;
  }
  entry_call call;
  call.words = chosen->prepare(argv[2], input);
  for (std::string& w : call.words) call.argv.push_back(w.data());
  call.argv.push_back(nullptr);
  orv::g_watchdog.limit_seconds = k_watchdog_seconds;
  sandbox();
  return orv::platform::run_with_stack(k_stack, run, &call);
}
