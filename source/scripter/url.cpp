// URL: the five parts of an address kept apart, and the form encoding.
//
// Parsing never fails: whatever an address lacks stays empty (port -1), and rebuilding writes
// the parts back in their fixed order. The part methods answer undefined when reached through
// the class instead of an instance.
#include "scripter/url.h"

#include "scripter/incfunc.h"

namespace orv {

namespace {

constexpr std::string_view k_separator = "://";

bool is_form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '@' || c == '-' || c == '*' || c == '_';
}

// The decimal number at the start of s (digits only; 0 when there are none).
int32_t leading_number(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return int32_t(n);
}

}  // namespace

url_data parse_url(std::string_view address) {
  url_data u;
  std::string_view rest = address;
  if (size_t sep = address.find(k_separator); sep != std::string_view::npos) {
    u.protocol = text(address.substr(0, sep));
    rest = address.substr(sep + k_separator.size());
  }
  size_t slash = rest.find('/');
  size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, slash);
  if (colon != std::string_view::npos && colon < slash) {
    host = rest.substr(0, colon);
    u.port = leading_number(rest.substr(colon + 1, slash == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : slash - colon - 1));
  }
  u.host = text(host);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (size_t q = path.find('?'); q != std::string_view::npos) {
      u.query = text(path.substr(q + 1));
      path = path.substr(0, q);
    }
    u.path = text(path);
  }
  return u;
}

text url_text(const url_data& u) {
  text t(u.protocol);
  t.append(k_separator);
  t.append(u.host);
  if (u.port != -1) {
    t.append(":");
    t.append(int_to_text(u.port));
  }
  t.append(u.path);
  if (!u.query.empty()) {
    t.append("?");
    t.append(u.query);
  }
  return t;
}

text form_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  char hex[2];
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (is_form_safe(c)) {
      out += ch;
    } else {
      to_hex(c, hex);
      out += '%';
      out.append(hex, 2);
    }
  }
  return text(out.data(), out.size());
}

// The escapes are unescape's; only "+" is the form's own. A "+" made by "%2B" stays a "+",
// since blanks are placed before the escapes are read.
text form_decode(std::string_view s) {
  std::string plain(s);
  for (char& c : plain)
    if (c == '+') c = ' ';
  return unescape_text(text(plain.data(), plain.size()));
}

namespace {

bool is_url_record(const builtin* r) {
  return r && r->members == k_url_members && r->construct == url_construct;
}

url_data* instance_data(Equipment* method) {
  auto* e = method ? dynamic_cast<Equipment*>(method->parent()) : nullptr;
  if (!e || !e->is_instance() || !is_url_record(e->record())) return nullptr;
  return static_cast<url_data*>(e->native_data());
}

text text_arg(argument* args, int32_t i) {
  variant v = arg_value(args, i);
  return v.is(vtype::string) ? v.as_string() : v.is_null() ? text() : v.to_text();
}

// A text part: a string argument replaces it first.
template <text url_data::*Part>
variant& part(variant& out, Equipment* self, argument* args) {
  url_data* u = instance_data(self);
  if (!u) return out = variant();
  if (variant v = arg_value(args, 0); v.is(vtype::string)) u->*Part = v.as_string();
  return out = variant(u->*Part);
}

variant& port(variant& out, Equipment* self, argument* args) {
  url_data* u = instance_data(self);
  if (!u) return out = variant();
  if (variant v = arg_value(args, 0); v.is(vtype::integer)) u->port = v.as_int();
  return out = variant(u->port);
}

variant& to_string(variant& out, Equipment* self, argument*) {
  url_data* u = instance_data(self);
  return out = u ? variant(url_text(*u)) : variant();
}

variant& encode(variant& out, Equipment*, argument* args) {
  return out = variant(form_encode(text_arg(args, 0).view()));
}

variant& decode(variant& out, Equipment*, argument* args) {
  return out = variant(form_decode(text_arg(args, 0).view()));
}

}  // namespace

void* url_construct(Equipment*, argument* args) {
  variant v = arg_value(args, 0);
  return new url_data(v.is(vtype::string) ? parse_url(v.as_string().view()) : url_data{});
}

void url_release(void* native) { delete static_cast<url_data*>(native); }

void* url_copy(const void* native) { return new url_data(*static_cast<const url_data*>(native)); }

constexpr builtin k_url_members[] = {
    {.name = "protocol", .call = part<&url_data::protocol>},
    {.name = "host", .call = part<&url_data::host>},
    {.name = "path", .call = part<&url_data::path>},
    {.name = "query", .call = part<&url_data::query>},
    {.name = "port", .call = port},
    {.name = "toString", .call = to_string},
    {.name = "encode", .call = encode},
    {.name = "decode", .call = decode},
    {},
};

}  // namespace orv
