// POSIX implementation of the platform services.
#include "platform/system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iconv.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

namespace orv::platform {

const char* env(const char* name) { return std::getenv(name); }

void out_write(const char* bytes, size_t length) {
  if (length) (void)!std::fwrite(bytes, 1, length, stdout);
}

void out_flush() { std::fflush(stdout); }

void err_write(const char* bytes, size_t length) {
  if (length) (void)!std::fwrite(bytes, 1, length, stderr);
}

size_t in_read(char* buffer, size_t n) { return std::fread(buffer, 1, n, stdin); }

bool change_dir(const char* path) { return ::chdir(path) == 0; }

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string resolve_ipv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string out;
  if (!name || ::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char ip[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip)) continue;
    if (!out.empty()) out += ' ';
    out += ip;
  }
  ::freeaddrinfo(res);
  return out;
}

std::string last_error() { return std::strerror(errno); }

void exit_process(int status) {
  std::fflush(stdout);
  std::exit(status);
}

local_time now_local() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  tm parts{};
  ::localtime_r(&t, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
          parts.tm_hour, parts.tm_min, parts.tm_sec, int(tv.tv_usec / 1000)};
}

double now_ms() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec / 1000);
}

bool append_file(const char* path, const char* bytes, size_t length) {
  FILE* f = std::fopen(path, "ab");
  if (!f) return false;
  if (length) (void)!std::fwrite(bytes, 1, length, f);
  std::fclose(f);
  return true;
}

int utf16_to_cp932(uint16_t unit, char out[4]) {
  static iconv_t cd = ::iconv_open("CP932", "UTF-16LE");
  if (cd == iconv_t(-1)) return 0;
  char in[2] = {char(unit & 0xFF), char(unit >> 8)};
  char* inp = in;
  size_t inleft = 2;
  char* outp = out;
  size_t outleft = 4;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (::iconv(cd, &inp, &inleft, &outp, &outleft) == size_t(-1)) return 0;
  return int(4 - outleft);
}

}  // namespace orv::platform
