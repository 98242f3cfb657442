// Program entry: intake, working directory, script loading and unscrambling, the options.
#include "entry.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "document.h"
#include "platform/system.h"
#include "request.h"
#include "scramble.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/fastpath.h"
#include "scripter/scan.h"
#include "scripter/srcmgr.h"

namespace orv {

namespace {

constexpr std::string_view k_not_found = "status: 404 No script file\r\n\r\n";
constexpr std::string_view k_not_found_status = "Status: 404 No script file";
constexpr std::string_view k_not_found_type = "Content-Type: text/html; charset=Shift_JIS";
constexpr std::string_view k_no_file = "No file\n";
constexpr std::string_view k_undefined_command = "undefined command: ";
constexpr std::string_view k_fread = "fread";
constexpr std::string_view k_msg_internal_failure = "Runtime Error: internal failure";
constexpr std::string_view k_version_on = " on [ ";
constexpr std::string_view k_version_close = " ]\n";
constexpr unsigned char k_scramble_key = 0x37;
constexpr size_t k_load_chunk = 8192;
constexpr size_t k_spare = 32768;  // zero bytes after the text

// A whole file; false when it cannot be opened.
bool read_file(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char chunk[k_load_chunk];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  std::fclose(f);
  return true;
}

text html_escape(const text& t) {
  text out;
  for (uint32_t i = 0; i < t.length(); ++i) {
    char c = char(t[i]);
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.append(&c, 1);
    }
  }
  return out;
}

// Enters the folders of SCRIPT_NAME's path (its first character skipped, its file name not).
void enter_script_folders() {
  const char* name = platform::env("SCRIPT_NAME");
  if (!name || !*name) return;
  std::string rest(name + 1);
  size_t from = 0;
  for (size_t slash; (slash = rest.find('/', from)) != std::string::npos; from = slash + 1) {
    std::string component = rest.substr(from, slash - from);
    if (!component.empty()) platform::change_dir(component.c_str());
  }
}

std::string_view first_line_if_interpreter(std::string_view s) {
  if (s.substr(0, 2) != "#!") return {};
  size_t lf = s.find('\n');
  return lf == std::string_view::npos ? s : s.substr(0, lf + 1);
}

void option_compact(int argc, char** argv, bool strip_line_comments) {
  std::string src;
  if (argc < 3 || !read_file(argv[2], src)) {
    document::write(k_no_file);
    return;
  }
  std::string_view all(src);
  std::string_view head = first_line_if_interpreter(all);
  std::string_view body = all.substr(head.size());
  text compacted = compact(body.data(), body.size(), strip_line_comments);
  text scrambled = scramble(compacted.c_str(), compacted.length(), k_scramble_key);
  document::write(head);
  document::write("#+");
  char key = char(k_scramble_key);
  document::write(&key, 1);
  document::write(scrambled);
}

void option_restore(int argc, char** argv) {
  std::string src;
  if (argc < 3 || !read_file(argv[2], src)) {
    document::write(k_no_file);
    return;
  }
  size_t skip = first_line_if_interpreter(src).size();
  size_t marker = src.find("#+", skip);
  if (marker == std::string::npos || marker + 2 >= src.size()) {
    document::write(src);  // nothing scrambled: the text as it is
    return;
  }
  long stored = long(src.size() - marker - 3);
  src.push_back('\0');
  char* end = unscramble(src.data() + marker, stored);
  document::write(src.data(), long(end - src.data()));
}

void run_option(int argc, char** argv) {
  const char* opt = argv[1];
  if (std::strncmp(opt, "-c", 2) == 0) {
    option_compact(argc, argv, opt[2] == 'c');
  } else if (std::strncmp(opt, "-r", 2) == 0) {
    option_restore(argc, argv);
  } else if (std::strncmp(opt, "-v", 2) == 0) {
    document::write(version_text());
    document::write(k_version_on);
    document::write(platform::host_name());
    document::write(k_version_close);
  } else {
    document::write(k_undefined_command);
    document::write(opt);
    document::write("\n");
  }
  document::flush();
}

void not_found(const text& path) {
  if (platform::env("SERVER_NAME")) {
    // A missing page is a 404 response, not a 200 with the status in its body.
    header::replace(text(k_not_found_status));
    header::append(text(k_not_found_type));  // the body is an (escaped) HTML text
    document::write(html_escape(path));
  } else {
    document::write(k_not_found);
    document::write(path);
  }
  document::write("\r\n");
  document::flush();
}

// The script text, loaded once and kept in place for the whole run. Its zero bytes come from
// the kernel: the spare pages after the text are never written, so they cost neither time
// nor memory.
struct script_buffer {
  char* bytes = nullptr;
  size_t size = 0;
  char* end = nullptr;  // the terminating zero byte
  script_buffer() = default;
  script_buffer(const script_buffer&) = delete;
  script_buffer& operator=(const script_buffer&) = delete;
  ~script_buffer() { platform::release_zeroed(bytes, size); }
};

bool load_script(const text& path, script_buffer& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  long size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0) size = 0;
  std::fseek(f, 0, SEEK_SET);
  // Read what is there even when the size was wrong: grow instead of trusting it.
  std::string data;
  data.reserve(size_t(size));
  char chunk[k_load_chunk];
  for (;;) {
    size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got == 0) {
      if (std::ferror(f)) {
        std::string msg = std::string(k_fread) + ": " + platform::last_error() + "\n";
        platform::err_write(msg.data(), msg.size());
      }
      break;
    }
    data.append(chunk, got);
  }
  std::fclose(f);
  size_t n = std::strlen(data.c_str());  // the text ends at its first zero byte
  out.bytes = platform::zeroed(n + k_spare);
  if (!out.bytes) throw std::bad_alloc();
  out.size = n + k_spare;
  std::memcpy(out.bytes, data.data(), n);
  out.end = out.bytes + n;
  return true;
}

void unscramble_script(script_buffer& s) {
  char* p = s.bytes;
  if (p[0] == '#' && p[1] == '!') {
    char* lf = std::strchr(p, '\n');
    p = lf ? lf + 1 : s.end;
  } else if (p[0] == '\n') {
    ++p;
  }
  if (p + 2 <= s.end && p[0] == '#' && p[1] == '+') s.end = unscramble(p, long(s.end - p) - 3);
}

// Ends the process with the report of the C++ exception being handled: an allocation failure,
// or a text past its bound. It is not turned into a script exception: the interpreter was left
// mid-operation, so no more of the script may run. Unwinding may have freed the text or the
// body the scanner pointed at, so the report names only a position inside a loaded unit.
[[noreturn]] void report_escaped() {
  std::string_view message = k_msg_internal_failure;
  try {
    throw;
  } catch (const text_too_long&) {
    message = k_msg_text_too_long;
  } catch (const std::bad_alloc&) {
    message = k_msg_out_of_memory;
  } catch (...) {
  }
  if (!find_unit(g_scan.cursor)) g_scan.cursor = nullptr;
  g_scan.body = nullptr;
  g_errors_as_exceptions = false;
  report_error(message);
  document::exit(1);
}

int run_entry_unguarded(int argc, char** argv) {
  if (const char* fast = platform::env("ORV_FAST"); fast && std::string_view(fast) == "0") g_fast = false;
  text path;
  text prelude = request::intake(argc, argv, path);
  document::set_page_writer(document::write_page);
  document::set_diagnostic_writer(document::write_page);
  document::set_exit_hook(platform::exit_process);

  if (argc >= 2 && argv[1][0] == '-') {
    run_option(argc, argv);
    return 0;
  }
  enter_script_folders();
  prelude.append(request::multipart_prelude());
  prelude.append(request::prelude_suffix(platform::env("SERVER_NAME")));
  if (path.empty()) return 0;
  path = request::normalise_script_path(path.view());

  script_buffer script;
  if (!load_script(path, script)) {
    not_found(path);
    return 0;
  }
  unscramble_script(script);
  // The script ends with the call the request names (_METHOD_ with the arguments _ARGS_);
  // the run makes it natively, so that only a function the script defined can be reached.
  g_agent_mode = request::agent_mode();
  register_unit(path.view(), script.bytes, nullptr);
  bool uncaught = false;
  try {  // inside, so that the script text is still there for the report
    uncaught = run(prelude.c_str(), script.bytes);
  } catch (...) {
    report_escaped();
  }
  // The page stays silent about it, but a shell caller must not see success.
  const char* server = platform::env("SERVER_NAME");
  return uncaught && !(server && *server) ? 1 : 0;
}

}  // namespace

int run_entry(int argc, char** argv) {
  // No C++ exception leaves the program: each ends the run with a fatal report.
  try {
    return run_entry_unguarded(argc, argv);
  } catch (...) {
    report_escaped();
  }
}

}  // namespace orv
