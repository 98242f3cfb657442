// Preset objects: thin bindings of Math, Type, the output document, the response header, the
// request and the standard streams.
//
// Math constants and Type names reach the script through one shared variable under the
// registry's cache whose value is replaced at each access, so reading a constant never makes
// an entity. Reads from standard input are bounded by what arrives, not by the number a script
// asks for, so a large count cannot make a large allocation.
#include "scripter/preset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "document.h"
#include "platform/system.h"
#include "request.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_abort = "ABORT";

constexpr int32_t k_prime_limit = 10000000;
constexpr size_t k_stdout_piece = 60000;
constexpr size_t k_stdin_chunk = 65536;
// readLine keeps at most this many bytes, whatever maximum the script passes.
constexpr int32_t k_read_line_max = 16777216;
// The factorial of anything above this is beyond a double.
constexpr int32_t k_fact_max = 170;

// The variable that carries one Math constant or Type name: one per name, so that two constants
// in one expression (Math.PI + Math.E) do not share what the first one read.
variable* constant_answer(std::string_view name, const variant& v) {
  text key("$constant.");
  key.append(name);
  object* cache = builtin_cache();
  pcbel* found = cache->find_child(key.view());
  variable* answer = found ? found->as_variable() : nullptr;
  if (!answer) {
    answer = new variable(key);
    cache->append_child(answer);
  }
  answer->store(v);
  return answer;
}

// Argument i as a number; false for any other type.
bool number_arg(argument* args, int32_t i, double& d) {
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) {
    d = v.as_int();
    return true;
  }
  if (v.is(vtype::real)) {
    d = v.as_real();
    return true;
  }
  return false;
}

int32_t real_to_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}

bool int_arg(argument* args, int32_t i, int32_t& n) {
  double d;
  if (!number_arg(args, i, d)) return false;
  n = real_to_int(d);
  return true;
}

// ---- Math ----

// abs of the smallest integer wraps to itself, as 32-bit negation does.
variant& math_abs(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (v.is(vtype::integer)) {
    int32_t i = v.as_int();
    return out = variant(i < 0 ? int32_t(0u - uint32_t(i)) : i);
  }
  if (v.is(vtype::real)) return out = variant(std::fabs(v.as_real()));
  return out = variant();
}

variant& math_odd(variant& out, Equipment*, argument* args) {
  int32_t n;
  return out = int_arg(args, 0, n) ? variant((n & 1) != 0) : variant();
}

template <double (*F)(double)>
variant& math_real(variant& out, Equipment*, argument* args) {
  double d;
  return out = number_arg(args, 0, d) ? variant(F(d)) : variant();
}

double c_acos(double d) { return std::acos(d); }
double c_asin(double d) { return std::asin(d); }
double c_atan(double d) { return std::atan(d); }
double c_cos(double d) { return std::cos(d); }
double c_exp(double d) { return std::exp(d); }
double c_log(double d) { return std::log(d); }
double c_sin(double d) { return std::sin(d); }
double c_sqrt(double d) { return std::sqrt(d); }
double c_tan(double d) { return std::tan(d); }

template <double (*F)(double)>
variant& math_to_int(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (v.is(vtype::integer)) return out = v;
  if (v.is(vtype::real)) return out = variant(real_to_int(F(v.as_real())));
  return out = variant();
}

double c_ceil(double d) { return std::ceil(d); }
double c_floor(double d) { return std::floor(d); }

// Half away from zero; anything but a real comes back unchanged.
variant& math_round(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (!v.is(vtype::real)) return out = v;
  double a = std::fabs(v.as_real());
  double whole = std::floor(a);
  if (a - whole >= 0.5) whole += 1;
  return out = variant(real_to_int(v.as_real() < 0 ? -whole : whole));
}

variant& math_random(variant& out, Equipment*, argument*) {
  return out = variant(platform::random15() / 32767.0);
}

// On equality the second argument wins.
template <bool Max>
variant& math_extreme(variant& out, Equipment*, argument* args) {
  variant a = arg_value(args, 0), b = arg_value(args, 1);
  if (!a.is_number() || !b.is_number()) return out = variant();
  bool first;
  if (a.is(vtype::integer) && b.is(vtype::integer))
    first = Max ? a.as_int() > b.as_int() : a.as_int() < b.as_int();
  else {
    double x = a.is(vtype::integer) ? a.as_int() : a.as_real();
    double y = b.is(vtype::integer) ? b.as_int() : b.as_real();
    first = Max ? x > y : x < y;
  }
  return out = first ? a : b;
}

variant& math_pow(variant& out, Equipment*, argument* args) {
  double x, y;
  if (!number_arg(args, 0, x) || !number_arg(args, 1, y)) return out = variant();
  return out = variant(std::pow(x, y));
}

variant& math_to_char(variant& out, Equipment*, argument* args) {
  int32_t n;
  if (!int_arg(args, 0, n)) return out = variant();
  return out = variant(text(char(n & 0xFF)));
}

// gcd(a, 0) is |a| and gcd(0, 0) is 0; the result is never negative (gcd of the smallest
// integer with 0 wraps to itself, as abs does).
variant& math_gcd(variant& out, Equipment*, argument* args) {
  int32_t a, b;
  if (!int_arg(args, 0, a) || !int_arg(args, 1, b)) return out = variant();
  int64_t x = a < 0 ? -int64_t(a) : a, y = b < 0 ? -int64_t(b) : b;
  while (y != 0) {
    int64_t r = x % y;
    x = y;
    y = r;
  }
  return out = variant(int32_t(uint32_t(x)));
}

variant& math_prime(variant& out, Equipment*, argument* args) {
  int32_t n;
  if (!int_arg(args, 0, n) || n < 3 || n > k_prime_limit) return out = variant();
  std::vector<int32_t> primes = prime_list(n);
  auto* a = new Array();
  for (size_t i = 0; i < primes.size(); ++i) a->write(int32_t(i), variant(primes[i]));
  return out = variant(static_cast<variable*>(a));
}

// n! as a real: 1 for n <= 1, infinity once it passes the largest double (n > 170).
variant& math_fact(variant& out, Equipment*, argument* args) {
  int32_t n;
  if (!int_arg(args, 0, n)) return out = variant();
  if (n > k_fact_max) return out = variant(std::numeric_limits<double>::infinity());
  double f = 1;
  for (int32_t i = 2; i <= n; ++i) f *= i;
  return out = variant(f);
}

// n! / (n - r)! as the product of its r top factors. There is no way to choose r of n when
// r > n or r < 0: the result is then 0. An overflow gives infinity.
variant& math_perm(variant& out, Equipment*, argument* args) {
  int32_t n, r;
  if (!int_arg(args, 0, n) || !int_arg(args, 1, r)) return out = variant();
  if (r < 0 || r > n) return out = variant(0.0);
  double p = 1;
  for (int32_t i = 0; i < r && std::isfinite(p); ++i) p *= double(n - i);
  return out = variant(p);
}

// n! / (n - r)! / r!, built up one factor at a time so intermediate values stay small; 0 when
// r > n or r < 0.
variant& math_comb(variant& out, Equipment*, argument* args) {
  int32_t n, r;
  if (!int_arg(args, 0, n) || !int_arg(args, 1, r)) return out = variant();
  if (r < 0 || r > n) return out = variant(0.0);
  if (r > n - r) r = n - r;
  double c = 1;
  for (int32_t i = 1; i <= r && std::isfinite(c); ++i) c = c * double(n - r + i) / double(i);
  return out = variant(std::round(c));
}

struct math_constant {
  std::string_view name;
  double value;
};
// PI and E are these decimal values, not the closest doubles to the constants.
constexpr math_constant k_math_constants[] = {
    {"PI", 3.14159265358979},
    {"E", 2.71828182845904},
    {"LN2", 0.693147180559945309417},
    {"LN10", 2.30258509299404568402},
    {"LOG2E", 1.44269504088896340736},
    {"LOG10E", 0.434294481903251827651},
    {"SQRT1_2", 0.707106781186547524401},
    {"SQRT2", 1.41421356237309504880},
};

variable* math_resolve(Equipment*, std::string_view name) {
  for (const auto& c : k_math_constants)
    if (c.name == name) return constant_answer(c.name, variant(c.value));
  return nullptr;
}

// ---- Type ----

struct type_constant {
  std::string_view name;
  const char* value;
};
constexpr type_constant k_type_names[] = {
    {"int", "INT"},         {"real", "REAL"},         {"string", "STRING"},
    {"bool", "BOOL"},       {"array", "ARRAY"},       {"Array", "ARRAY"},
    {"object", "OBJECT"},   {"class", "CLASS"},       {"record", "RECORD"},
    {"method", "METHOD"},   {"function", "FUNCTION"}, {"module", "MODULE"},
    {"null", "NULL"},       {"number", "NUMBER"},     {"undefined", "Unknown"},
};

// Every name is found: one that the list does not hold reads as undefined.
variable* type_resolve(Equipment*, std::string_view name) {
  for (const auto& t : k_type_names)
    if (t.name == name) return constant_answer(t.name, variant(t.value));
  return constant_answer("", variant());  // every unknown name reads as undefined
}

// ---- document ----

variant& document_write(variant& out, Equipment*, argument* args) {
  for (int32_t i = 0; i < arg_count(args); ++i) document::write(arg_value(args, i).to_text());
  return out = variant(text());
}

variant& document_writeln(variant& out, Equipment* self, argument* args) {
  document_write(out, self, args);
  document::write_line_end();
  return out;
}

variant& document_buffer(variant& out, Equipment*, argument* args) {
  return out = variant(document::set_buffering(arg_value(args, 0).truth()));
}

variant& document_length(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(std::min<size_t>(document::buffered_length(), INT32_MAX)));
}

variant& document_avoid(variant& out, Equipment*, argument*) {
  document::discard();
  return out = variant(true);
}

variant& document_pop(variant& out, Equipment*, argument*) {
  return out = variant(document::take());
}

variant& document_flush(variant& out, Equipment*, argument*) {
  document::flush();
  return out = variant();
}

// ---- Head ----

bool write_pending_header() {
  const text* h = header::pending();
  if (!h) return false;
  platform::out_write(h->c_str(), h->length());
  return true;
}

variant& head_write(variant& out, Equipment*, argument*) {
  return out = variant(write_pending_header());
}

variant& head_get_value(variant& out, Equipment*, argument*) {
  return out = variant(header::get());
}

variant& head_put_value(variant& out, Equipment*, argument* args) {
  header::replace(arg_value(args, 0).to_text());
  return out = variant();
}

variant& head_append(variant& out, Equipment*, argument* args) {
  header::append(arg_value(args, 0).to_text(), !arg_false(args, 1));
  return out = variant();
}

variant& head_archive(variant& out, Equipment*, argument*) {
  return out = variant(header::emitted());
}

variant& head_get(variant& out, Equipment*) { return out = variant(header::get()); }

void head_set(Equipment*, const variant& v) {
  const variant& r = v.referenced();
  if (r.is(vtype::string) && !r.as_string().empty()) header::assign(r.as_string());
}

// ---- Query ----

// The parameter hash handed over by setHash (the multipart reader's fields); empty until then.
variable* query_hash_holder() {
  static variable* holder = [] {
    auto* h = new variable(text("$queryHash"));
    builtin_cache()->append_child(h);
    return h;
  }();
  return holder;
}

object* query_hash() {
  const variant& v = query_hash_holder()->value();
  return v.entity() ? v.entity()->as_object() : nullptr;
}

struct parameter {
  text name;
  text value;
};

// Parameters in query order: the name runs to "=", ":" or "&", the value to "&".
std::vector<parameter> parse_query(const text& q) {
  std::vector<parameter> out;
  const char* p = q.c_str();
  const char* end = p + q.length();
  while (p < end) {
    while (p < end && *p == '&') ++p;
    if (p == end) break;
    const char* name_begin = p;
    while (p < end && *p != '=' && *p != ':' && *p != '&') ++p;
    parameter param;
    request::url_decode(param.name, name_begin, p);
    if (p < end && *p != '&') ++p;
    const char* value_begin = p;
    while (p < end && *p != '&') ++p;
    request::url_decode(param.value, value_begin, p);
    out.push_back(std::move(param));
  }
  return out;
}

// A hash of the parameters in order of first appearance; a name given several times holds an
// Array of its values.
object* parameters_as_hash(const text& q) {
  std::vector<std::pair<text, std::vector<text>>> named;
  for (parameter& p : parse_query(q)) {
    auto it = std::find_if(named.begin(), named.end(),
                           [&](const auto& n) { return n.first == p.name; });
    if (it == named.end())
      named.emplace_back(std::move(p.name), std::vector<text>{std::move(p.value)});
    else
      it->second.push_back(std::move(p.value));
  }
  auto* h = new hash();
  for (auto& [name, values] : named) {
    if (values.size() == 1) {
      auto* v = new variable(name);
      v->store(variant(values[0]));
      h->append_child(v);
      continue;
    }
    auto* a = new Array(name);
    for (size_t i = 0; i < values.size(); ++i) a->write(int32_t(i), variant(values[i]));
    h->append_child(a);
  }
  return h;
}

variant& query_get_value(variant& out, Equipment*, argument*) {
  return out = variant(request::query());
}

variant& query_get_hash(variant& out, Equipment*, argument*) {
  if (object* h = query_hash()) return out = variant(static_cast<variable*>(h));
  return out = variant(static_cast<variable*>(parameters_as_hash(request::query())));
}

// The handed-over hash answers first; the query text otherwise.
variant& query_get_parameter(variant& out, Equipment*, argument* args) {
  text name = arg_value(args, 0).to_text();
  if (object* h = query_hash()) {
    pcbel* c = h->find_child(name.view());
    variable* m = c ? c->as_variable() : nullptr;
    if (m) {
      m->get_value(out);
      return out;
    }
  }
  text value;
  return out = query_parameter(request::query(), name.view(), value) ? variant(value) : variant();
}

variant& query_set_hash(variant& out, Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  if (v.entity() && v.entity()->as_object())
    query_hash_holder()->store(v);
  else
    query_hash_holder()->store(variant());
  return out = variant();
}

variant& query_set_value(variant& out, Equipment*, argument* args) {
  request::set_query(arg_value(args, 0).to_text());
  return out = variant();
}

variant& query_get(variant& out, Equipment*) { return out = variant(request::query()); }

// ---- STDIN ----

variant& stdin_length(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(std::min<long>(request::form_body_length(), INT32_MAX)));
}

variant& stdin_get(variant& out, Equipment*, argument* args) {
  int32_t n;
  long want = int_arg(args, 0, n) ? n : request::form_body_length();
  std::string bytes;
  char chunk[k_stdin_chunk];
  while (want > 0) {
    size_t got = platform::in_read(chunk, std::min<size_t>(sizeof chunk, size_t(want)));
    if (got == 0) break;
    bytes.append(chunk, got);
    want -= long(got);
  }
  return out = bytes_value(bytes.data(), bytes.size(), bytes.size());
}

variant& stdin_read_line(variant& out, Equipment*, argument* args) {
  int32_t max;
  if (!int_arg(args, 0, max) || max <= 0) return out = variant();
  std::string line;
  if (!platform::read_line_stdin(line, std::min(max, k_read_line_max))) return out = variant();
  return out = variant(text(line.data(), line.size()));
}

variant& stdin_open(variant& out, Equipment*, argument* args) {
  return out = variant(platform::reopen_stdin(arg_value(args, 0).to_text().c_str()));
}

variant& stdin_close(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(platform::close_stdin()));
}

// ---- STDOUT ----

variant& stdout_put(variant& out, Equipment*, argument* args) {
  write_pending_header();
  variant v = arg_value(args, 0);
  const char* bytes = nullptr;
  size_t length = 0;
  if (v.is(vtype::string)) {
    const text& s = v.as_string();
    return out = variant(int32_t(platform::out_put(s.c_str(), s.length())));
  }
  if (!buffer_bytes(v, bytes, length)) return out = variant(int32_t(0));
  size_t written = 0;
  while (written < length) {
    size_t piece = std::min(k_stdout_piece, length - written);
    size_t n = platform::out_put(bytes + written, piece);
    written += n;
    if (n != piece) break;
  }
  return out = variant(int32_t(std::min<size_t>(written, INT32_MAX)));
}

variant& stdout_open(variant& out, Equipment*, argument* args) {
  variant mode = arg_value(args, 1);
  text m = mode.is(vtype::string) ? mode.as_string() : text("a+b");
  return out = variant(platform::reopen_stdout(arg_value(args, 0).to_text().c_str(), m.c_str()));
}

variant& stdout_flush(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(platform::flush_stdout()));
}

variant& stdout_close(variant& out, Equipment*, argument*) {
  return out = variant(int32_t(platform::close_stdout()));
}

// ---- ABORT ----

variant& abort_get(variant& out, Equipment*) {
  if (g_warning_level > 0) raise_abort_exception(k_msg_abort);
  return out = variant();
}

// ---- tables ----

constexpr builtin k_math_members[] = {
    {.name = "abs", .call = math_abs},
    {.name = "odd", .call = math_odd},
    {.name = "acos", .call = math_real<c_acos>},
    {.name = "asin", .call = math_real<c_asin>},
    {.name = "atan", .call = math_real<c_atan>},
    {.name = "ceil", .call = math_to_int<c_ceil>},
    {.name = "cos", .call = math_real<c_cos>},
    {.name = "exp", .call = math_real<c_exp>},
    {.name = "random", .call = math_random},
    {.name = "floor", .call = math_to_int<c_floor>},
    {.name = "log", .call = math_real<c_log>},
    {.name = "max", .call = math_extreme<true>},
    {.name = "min", .call = math_extreme<false>},
    {.name = "pow", .call = math_pow},
    {.name = "round", .call = math_round},
    {.name = "sin", .call = math_real<c_sin>},
    {.name = "sqrt", .call = math_real<c_sqrt>},
    {.name = "tan", .call = math_real<c_tan>},
    {.name = "toChar", .call = math_to_char},
    {.name = "gcd", .call = math_gcd},
    {.name = "prime", .call = math_prime},
    {.name = "fact", .call = math_fact},
    {.name = "perm", .call = math_perm},
    {.name = "comb", .call = math_comb},
    {},
};

constexpr builtin k_document_members[] = {
    {.name = "write", .call = document_write},
    {.name = "writeln", .call = document_writeln},
    {.name = "print", .call = document_write},
    {.name = "println", .call = document_writeln},
    {.name = "buffer", .call = document_buffer},
    {.name = "length", .call = document_length},
    {.name = "avoid", .call = document_avoid},
    {.name = "pop", .call = document_pop},
    {.name = "flush", .call = document_flush},
    {.name = "close", .call = document_flush},
    {.name = "worning", .call = worning_handler},
    {},
};

constexpr builtin k_head_members[] = {
    {.name = "write", .call = head_write},
    {.name = "output", .call = head_write},
    {.name = "getValue", .call = head_get_value},
    {.name = "putValue", .call = head_put_value},
    {.name = "append", .call = head_append},
    {.name = "archive", .call = head_archive},
    {},
};

constexpr builtin k_query_members[] = {
    {.name = "getValue", .call = query_get_value},
    {.name = "getHash", .call = query_get_hash},
    {.name = "toHash", .call = query_get_hash},
    {.name = "getParameter", .call = query_get_parameter},
    {.name = "setHash", .call = query_set_hash},
    {.name = "setValue", .call = query_set_value},
    {},
};

constexpr builtin k_stdin_members[] = {
    {.name = "get", .call = stdin_get},
    {.name = "length", .call = stdin_length},
    {.name = "open", .call = stdin_open},
    {.name = "close", .call = stdin_close},
    {.name = "readLine", .call = stdin_read_line},
    {},
};

constexpr builtin k_stdout_members[] = {
    {.name = "put", .call = stdout_put},
    {.name = "flush", .call = stdout_flush},
    {.name = "open", .call = stdout_open},
    {.name = "close", .call = stdout_close},
    {},
};

}  // namespace

constexpr builtin k_preset_objects[] = {
    {.name = "Math", .resolve = math_resolve, .members = k_math_members},
    {.name = "System", .members = k_value_members},
    {.name = "SYSTEM", .members = k_process_members},
    {.name = "Type", .resolve = type_resolve},
    {.name = "Util", .members = k_global_functions},
    {.name = "document", .members = k_document_members},
    {.name = "Document", .members = k_document_members},
    {.name = "Head", .members = k_head_members, .get = head_get, .set = head_set},
    {.name = "Query", .members = k_query_members, .get = query_get},
    {.name = "STDIN", .members = k_stdin_members},
    {.name = "STDOUT", .members = k_stdout_members},
    {.name = "ABORT", .get = abort_get},
    {},
};

bool query_parameter(const text& query, std::string_view name, text& value) {
  for (parameter& p : parse_query(query))
    if (p.name.view() == name) {
      value = std::move(p.value);
      return true;
    }
  return false;
}

// The list trial division by the odd primes up to each candidate's square root yields, made
// with a sieve over the odd numbers: trial division takes most of a second at the top of the
// range, the sieve a few milliseconds.
std::vector<int32_t> prime_list(int32_t n) {
  std::vector<int32_t> out;
  if (n < 3 || n > k_prime_limit) return out;
  out = {1, 2, 3};
  // composite[i] stands for the odd number 2i + 1.
  std::vector<bool> composite(size_t(n / 2 + 1), false);
  for (uint32_t p = 3; p * p < uint32_t(n); p += 2) {
    if (composite[p / 2]) continue;
    for (uint32_t m = p * p; m < uint32_t(n); m += 2 * p) composite[m / 2] = true;
  }
  for (uint32_t c = 5; c < uint32_t(n); c += 2)
    if (!composite[c / 2]) out.push_back(int32_t(c));
  return out;
}

}  // namespace orv
