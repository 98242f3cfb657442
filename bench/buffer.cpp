// Buffer throughput on one 10 MiB buffer of varied bytes: CRC-32, MD5, encode64 and decode64
// through the method entities a script reaches. Prints MiB/s for each. Run from a release
// build: orv_bench_buffer [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripter/buffer.h"
#include "scripter/incfunc.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Unlike the array bench, the argument list gets no receiver. The method is resolved by name on
// the entity passed in, called, and its result returned by value.
orv::variant call(orv::variable* on, const char* name, std::initializer_list<orv::variant> args) {
  orv::argument list;
  for (const auto& v : args) list.append(v);
  orv::variant out;
  on->resolve(name, false, false)->call(out, &list, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  orv::install_builtins();
  size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string bytes(mib << 20, '\0');
  // Each byte comes from its index through a fixed multiply and shift, so the content is the same
  // on every run and the decoded copy can be compared byte for byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
  orv::variable holder;
  holder.store(orv::new_buffer_value(bytes.data(), bytes.size(), bytes.size()));
  orv::variable* buffer = holder.value().entity();
  // decode64 is resolved on the Buffer class, not on the instance.
  orv::variable* klass = orv::builtin_search("Buffer");
  // The MiB each measurement processes, for example 10 MiB times 10 rounds gives 100, divided by
  // the seconds for MiB/s.
  double total = double(mib) * rounds;

  auto measure = [&](const char* label, auto&& step) {
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) step();
    double s = seconds_since(start);
    std::printf("%-10s %8.1f MiB/s  (%d x %zu MiB in %.3f s)\n", label, total / s, rounds, mib, s);
  };
  int32_t crc = 0;
  // Each result is folded into crc and printed at the end, so the call's result is used.
  measure("CRC32", [&] { crc ^= call(buffer, "CRC32", {}).as_int(); });
  measure("MD5", [&] { call(buffer, "MD5", {}); });
  orv::text encoded;
  measure("encode64", [&] { encoded = call(buffer, "encode64", {}).as_string(); });
  orv::variable decoded;
  // This must run after encode64, since it decodes the text that encode64 left in encoded.
  measure("decode64", [&] { decoded.store(call(klass, "decode64", {orv::variant(encoded)})); });
  const char* back = nullptr;
  size_t n = 0;
  bool ok = orv::buffer_bytes(decoded.value(), back, n) && n == bytes.size() &&
            std::string(back, n) == bytes;
  std::printf("round trip %s, crc %08x\n", ok ? "ok" : "WRONG", unsigned(crc));
  return ok ? 0 : 1;
}
