// Extern calls: the declaration, the request text, the fetch with its redirects and the
// decoding of the reply.
//
// An extern entity keeps copies of everything its declaration said (the parameter list
// included), so it never points into a text that may die before it does. A remote object
// (kind word class, object or module) makes one member entity per method name it is asked
// for; each carries the declaration's settings and the method name.
#include "scripter/extern.h"

#include <cstring>
#include <vector>

#include "platform/system.h"
#include "scripter/array.h"
#include "scripter/buffer.h"
#include "scripter/error.h"
#include "scripter/exec.h"
#include "scripter/function.h"
#include "scripter/http.h"
#include "scripter/scan.h"
#include "scripter/serial.h"
#include "scripter/term.h"
#include "scripter/url.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_syntax = "Syntax Error";
constexpr std::string_view k_msg_empty_url = "Runtime Error: extern URL is empty.";
constexpr std::string_view k_msg_standalone =
    "Runtime Error: extern URL must be absolute on Standalone mode";
constexpr std::string_view k_msg_socket_head = "Socket:";
constexpr std::string_view k_msg_socket_tail = " error";
constexpr std::string_view k_msg_http_head = "HTTP Error:status=";
constexpr std::string_view k_msg_url_open = " [";
constexpr std::string_view k_msg_url_close = "]";
constexpr std::string_view k_msg_not_data = "Runtime Error: extern reply is not data";
constexpr std::string_view k_msg_downgrade = "redirect from HTTPS to HTTP refused";
constexpr std::string_view k_msg_detail_open = " (";
constexpr std::string_view k_msg_detail_close = ")";

constexpr std::string_view k_fail_empty = "Get size=0";
constexpr std::string_view k_fail_open = "Open";
constexpr std::string_view k_fail_write = "Write";
constexpr std::string_view k_fail_read = "Read";
constexpr std::string_view k_fail_other = "Undefined";

constexpr int k_max_fetches = 5;  // the first request and at most 4 redirects

// The kind a declaration gives its entity. It is chosen by an optional word before the name (see
// k_kind_words); without one the kind is function.
enum class form : uint8_t { function = 1, remote = 2, httpd = 3, agent = 4, httpdoc = 5, content = 6 };

struct kind_word {
  std::string_view word;
  form kind;
};
// "function" and "method" both give the function kind, and "class", "object" and "module" all give
// remote.
constexpr kind_word k_kind_words[] = {
    {"function", form::function}, {"method", form::function}, {"class", form::remote},
    {"object", form::remote},     {"module", form::remote},   {"httpd", form::httpd},
    {"agent", form::agent},       {"httpdoc", form::httpdoc}, {"content", form::content},
};

// Filled by extern_declaration and copied whole into each member entity that resolve makes, so a
// member calls with its parent's settings.
struct settings {
  form kind = form::function;
  std::string protocol;  // upper case
  std::string url;
  std::string parameters;  // the parenthesised list, copied; empty without one
  bool throwable = false;
  bool redirect = false;
  variant response, stat, action;
};

class extern_entity : public Ext {
 public:
  explicit extern_entity(text name) : Ext(std::move(name)) {}
  settings config;
  std::string method;  // a remote object's member: the method it calls
  // The status http_fetch returned for the last fetch made. A declaration resets it to 0, and
  // scripts read it through the "status" pseudo-member.
  int status = 0;
  std::string failure;  // why the last call failed; empty after a success

  void call(variant& out, argument* args, object* self) override;
  variable* resolve(std::string_view name, bool climb, bool own_only) override;
  bool member_value(std::string_view name, variant& out) override;
  text description_text() const override { return text(config.url); }
};

// ---- the request text ----

std::string encoded_serial(const variant& v) {
  // The value is serialised and then form-encoded, so the serial text survives inside a query
  // string.
  text s = serialize(v, false, false);
  return std::string(form_encode(s.view()).view());
}

// The declared parameters bound to the arguments as a function's would be, in order, each as
// "name=value" (form values) or "name:serialised value". The values are encoded while the
// binding frame still holds them.
std::string parameter_pairs(const settings& c, argument* args, bool form_values) {
  std::string q;
  if (c.parameters.empty()) return q;
  // A function-kind frame receives the bindings. The cursor is pointed at the copied parameter
  // list only for bind_parameters and restored at once, so later scanning continues in the
  // caller's text.
  auto* frame = new object(text(), k_kind_function);
  keep hold(frame);
  const char* saved = cur();
  cur() = c.parameters.c_str();
  bind_parameters(frame, args, false);
  cur() = saved;
  for (pcbel* p = frame->first_child(); p; p = p->next_sibling()) {
    variable* v = p->as_variable();
    // The automatic "arguments" array, when it is the frame's first child, is not a declared
    // parameter and is left out of the query.
    if (!v || (v == frame->first_child() && v->is_array() && v->name().view() == "arguments")) continue;
    variant value;
    v->get_value(value);
    value = value.referenced();
    if (!q.empty()) q += '&';
    q.append(v->name().view());
    if (form_values) {
      q += '=';
      q.append(form_encode(value.to_text().view()).view());
    } else {
      q += ':';
      q += encoded_serial(value);
    }
  }
  destroy(frame);
  return q;
}

std::string request_text(const extern_entity& e, argument* args) {
  const settings& c = e.config;
  std::string q;
  if (c.kind == form::remote) {
    // The method name goes as a form value: the intake reads it as the same string.
    q = "_METHOD_=" + std::string(form_encode(e.method).view());
    // Arguments go into an array by position; a null argument leaves its index unwritten. For
    // example, method "get" called with 1 and 2 sends "_METHOD_=get&_ARGS_:" followed by the
    // encoded serial array.
    auto* list = new Array();
    for (int32_t i = 0, n = args ? args->count() : 0; i < n; ++i)
      if (variable* a = args->at(i)) list->write(i, a->value().referenced());
    q += "&_ARGS_:" + encoded_serial(variant(static_cast<variable*>(list)));
    destroy(list);
  } else {
    // Parameters are sent as form values for the CGI protocol or the httpdoc kind, and as
    // serialised "name:value" pairs otherwise.
    q = parameter_pairs(c, args, c.protocol == "CGI" || c.kind == form::httpdoc);
    // The marker keeps its "=" even with no parameters, so a function call with an empty list
    // still sends "_FUNCTION_=".
    if (c.kind == form::function) q += q.empty() ? "_FUNCTION_=" : "&_FUNCTION_=";
    if (c.kind == form::agent) q += q.empty() ? "_AGENT_=" : "&_AGENT_=";
  }
  // The caller's position is sent only when warnings are on and the position hook is installed.
  if (g_warning_level != 0 && g_position_text)
    q += (q.empty() ? "_FROM_:" : "&_FROM_:") + encoded_serial(variant(g_position_text(cur())));
  // A query without "=" is passed to a CGI program as command-line words (Apache does so), which
  // the program would take for its script path.
  if (!q.empty() && q.find('=') == std::string::npos) q += "&_EXTERN_=";
  return q;
}

// ---- the fetch ----

// `prefix` is upper case.
bool starts_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool is_absolute(std::string_view url) {
  return starts_ignoring_case(url, "HTTP://") || starts_ignoring_case(url, "HTTPS://");
}

// The absolute URL of a declared one; empty (reported) when it cannot be made.
std::string absolute_url(const std::string& url) {
  // The comma form reports the error and then returns the empty string the caller tests for.
  if (url.empty()) return report_error(k_msg_empty_url), std::string();
  if (is_absolute(url)) return url;
  std::string origin = page_origin();
  // An empty origin means there is no page to resolve a relative URL against.
  if (origin.empty()) return report_error(k_msg_standalone), std::string();
  std::string out = origin;
  // A URL without a leading slash is resolved against the page's directory. With page
  // "/app/index.cgi" and URL "api.cgi" the result is origin + "/app/api.cgi", and with a page path
  // that has no slash it is origin + "/api.cgi".
  if (url[0] != '/') {
    std::string page = page_path();
    size_t slash = page.rfind('/');
    out.append(slash == std::string::npos ? std::string("/") : page.substr(0, slash + 1));
  }
  return out + url;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Status 0 with an empty body is the empty-reply failure. The other words come from the fetch
// failure codes, and any unmatched code gives "Undefined".
std::string_view failure_word(int status, bool empty) {
  if (status == 0 && empty) return k_fail_empty;
  if (status == k_fetch_open_failed) return k_fail_open;
  if (status == k_fetch_send_failed) return k_fail_write;
  if (status == k_fetch_receive_failed) return k_fail_read;
  return k_fail_other;
}

// ---- the reply ----

variant httpdoc_value(std::string_view reply) {
  std::string_view body = reply_body(reply);
  auto* doc = new hash(text("httpdoc"));
  auto* head = new variable(text("HEAD"));
  head->store(variant(text(reply_head(reply))));
  doc->append_child(head);
  auto* b = new variable(text("BODY"));
  b->set_value(new_buffer_value(body.data(), body.size(), body.size()));
  doc->append_child(b);
  hold_call_result(doc);
  return variant(static_cast<variable*>(doc));
}

// The object of the running body when it has one, otherwise the root object; read_serial builds
// the reply value in this context.
object* calling_context() {
  variable* v = g_scan.body ? g_scan.body->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  return o ? o : g_root_object;
}

void extern_entity::call(variant& out, argument* args, object*) {
  out = variant();
  std::string url = absolute_url(config.url);
  if (url.empty()) return;
  std::string query = request_text(*this, args);
  // The query joins with "?" unless the declared URL already carries one, in which case it joins
  // with "&".
  if (!query.empty()) url += (url.find('?') == std::string::npos ? '?' : '&') + query;
  std::string reply, error;
  for (int fetch = 0; fetch < k_max_fetches; ++fetch) {
    status = http_fetch(url, reply, error);
    // Without the redirect option the first reply is final, and a 3xx reply then fails below as an
    // HTTP error because its status is not 0.
    if (!config.redirect || !is_redirect(status)) break;
    std::string next = redirect_location(reply, url);
    // A redirect still pending on the fifth fetch stops the loop. Its 3xx status then stays, so
    // the call fails as "HTTP Error:status=302 [url]".
    if (next.empty() || fetch + 1 == k_max_fetches) break;
    // Leaving HTTPS for any other scheme stops the loop. The redirect status remains and the
    // refusal goes into the failure text as its parenthesised detail.
    if (starts_ignoring_case(url, "HTTPS:") && !starts_ignoring_case(next, "HTTPS:")) {
      error = k_msg_downgrade;
      break;
    }
    url = std::move(next);
  }
  std::string_view body = reply_body(reply);
  // Only status 0 with a non-empty body counts as a reply. A positive status is reported as an
  // HTTP error, and any other status as a socket failure.
  if (status != 0 || body.empty()) {
    text m;
    if (status > 0) {
      m.append(k_msg_http_head);
      m.append(std::to_string(status));
      m.append(k_msg_url_open);
      m.append(url);
      m.append(k_msg_url_close);
    } else {
      m.append(k_msg_socket_head);
      m.append(failure_word(status, body.empty()));
      m.append(k_msg_socket_tail);
    }
    if (!error.empty()) {
      m.append(k_msg_detail_open);
      m.append(error);
      m.append(k_msg_detail_close);
    }
    // The failure text is kept for the "error" pseudo-member whether or not anything is raised.
    failure.assign(m.view());
    // A non-throwable extern only warns, and only when warnings are on; its result stays null. A
    // throwable one raises RuntimeException for an HTTP status and IOException for a socket
    // failure.
    if (!config.throwable) {
      if (g_warning_level != 0) report_warning(m.view());
    } else if (status > 0) {
      raise_runtime_exception(m.view());
    } else {
      raise_io_exception(m.view());
    }
    return;
  }
  failure.clear();
  // The httpd and httpdoc kinds and the HTTPDOC protocol return the whole reply as a hash of head
  // and body, with no marker search.
  if (config.kind == form::httpd || config.kind == form::httpdoc || config.protocol == "HTTPDOC") {
    out = httpdoc_value(reply);
    return;
  }
  if (config.kind == form::content) {
    out = new_buffer_value(body.data(), body.size(), body.size());
    return;
  }
  // The VOID protocol discards the reply, and a reply with no marker also gives null without
  // setting a failure.
  if (config.protocol == "VOID") return;
  std::string_view value, label;
  if (!find_reply_value(body, value, label)) return;
  // The LIB protocol skips the data-text check on the marked value.
  if (config.protocol != "LIB" && !is_data_text(value)) {
    failure = std::string(k_msg_not_data) + std::string(k_msg_url_open) + url + std::string(k_msg_url_close);
    if (config.throwable)
      raise_runtime_exception(failure);
    else if (g_warning_level != 0)
      report_warning(failure);
    return;
  }
  out = read_serial(value, label, calling_context());
}

variable* extern_entity::resolve(std::string_view name, bool climb, bool own_only) {
  // Only the remote object itself makes members; a member already has a method name and resolves
  // through Ext like any entity.
  if (config.kind != form::remote || !method.empty()) return Ext::resolve(name, climb, own_only);
  // A name asked for again finds the member made earlier instead of making a second one.
  if (pcbel* c = find_child(name)) return c->as_variable();
  auto* m = new extern_entity(text(name));
  m->config = config;
  m->config.kind = form::remote;
  m->method.assign(name);
  append_child(m);
  return m;
}

bool extern_entity::member_value(std::string_view name, variant& out) {
  // The two pseudo-members are answered before the entity's own names.
  if (name == "status") return out = variant(int32_t(status)), true;
  if (name == "error") return out = variant(text(failure)), true;
  return Ext::member_value(name, out);
}

// ---- the declaration ----

bool read_options(object* body, settings& c) {
  for (;;) {
    char ch = peek();
    if (ch == ',') {
      ++cur();
      continue;
    }
    if (ch == ';' || ch == '\0' || ch == '}') return true;
    std::string_view word = read_name();
    if (word == "throwable") {
      c.throwable = true;
    } else if (word == "redirect") {
      c.redirect = true;
    } else if (word == "noredirect") {
      c.redirect = false;
    } else if (word == "response" || word == "stat" || word == "action") {
      if (peek() != '=') return false;
      ++cur();
      variant v = evaluate_value(body);
      if (g_unwinding) return false;
      (word == "response" ? c.response : word == "stat" ? c.stat : c.action) = v;
    } else {
      return false;
    }
  }
}

// The syntax is: an optional kind word, the name, an optional parenthesised parameter list, ":",
// the protocol, the URL expression, options, and an optional ";".
result extern_declaration(object* body, uint32_t) {
  settings c;
  std::string_view name = read_name();
  // A kind word counts only when another name follows it. Thus "extern class Foo : …" makes a
  // remote entity named Foo, while "extern class : …" names the entity "class".
  for (const kind_word& k : k_kind_words) {
    if (name != k.word) continue;
    const char* after = cur();
    std::string_view next = read_name();
    if (next.empty()) {
      cur() = after;
    } else {
      c.kind = k.kind;
      name = next;
    }
    break;
  }
  if (name.empty()) return report_error(k_msg_syntax), k_exception;
  text entity_name(name);
  if (peek() == '(') {
    const char* from = cur();
    // The copied list keeps its parentheses, as bind_parameters reads it from the opening one.
    skip_group();
    c.parameters.assign(from, size_t(cur() - from));
  }
  if (peek() != ':') return report_error(k_msg_syntax), k_exception;
  ++cur();
  std::string_view protocol = read_name();
  if (protocol.empty()) return report_error(k_msg_syntax), k_exception;
  for (char ch : protocol) c.protocol += char(std::toupper(static_cast<unsigned char>(ch)));
  // The httpdoc kind forces the HTTPDOC protocol whatever word was written.
  if (c.kind == form::httpdoc) c.protocol = "HTTPDOC";
  variant url = evaluate_value(body);
  if (g_unwinding) return k_exception;
  // A null URL is stored as empty and is reported only when the entity is called.
  c.url = url.is_null() ? std::string() : std::string(url.to_text().view());
  // When an exception made the options fail, no syntax error is reported on top of it.
  if (!read_options(body, c)) return g_unwinding ? k_exception : (report_error(k_msg_syntax), k_exception);
  if (peek() == ';') ++cur();

  extern_entity* e = nullptr;
  // Redeclaring an extern reuses the existing entity. A child of that name that is not an extern
  // entity is left alone, and a new entity is appended beside it.
  if (pcbel* old = body->find_child(entity_name.view())) e = dynamic_cast<extern_entity*>(old);
  if (!e) {
    e = new extern_entity(entity_name);
    body->append_child(e);
  }
  while (pcbel* member = e->first_child()) destroy(member);  // made under the old settings
  e->config = std::move(c);
  // The new settings start without the previous call's status or failure text.
  e->status = 0;
  e->failure.clear();
  return k_normal;
}

}  // namespace

// Three reply forms are tried in this order: "<!-- %%ORV:…%% -->", then a bare "%%ORV:", then
// "<VALUE>…</VALUE". Only the bare form succeeds without a closing mark: it then takes the rest of
// the body. For example, "<!-- %%ORV:abc" has no comment close, so the bare form finds "%%ORV:"
// inside it and returns "abc" to the end of the body. The label names the form for read_serial.
bool find_reply_value(std::string_view body, std::string_view& value, std::string_view& label) {
  constexpr std::string_view comment_open = "<!-- %%ORV:", comment_close = "%% -->";
  constexpr std::string_view bare_open = "%%ORV:", bare_close = "%%";
  constexpr std::string_view tag_open = "<VALUE>", tag_close = "</VALUE";
  if (size_t a = body.find(comment_open); a != std::string_view::npos) {
    size_t from = a + comment_open.size();
    size_t to = body.find(comment_close, from);
    if (to != std::string_view::npos) {
      value = body.substr(from, to - from);
      label = "extern/case1";
      return true;
    }
  }
  if (size_t a = body.find(bare_open); a != std::string_view::npos) {
    size_t from = a + bare_open.size();
    size_t to = body.find(bare_close, from);
    value = body.substr(from, to == std::string_view::npos ? to : to - from);
    label = "extern/case2";
    return true;
  }
  if (size_t a = body.find(tag_open); a != std::string_view::npos) {
    size_t from = a + tag_open.size();
    size_t to = body.find(tag_close, from);
    if (to != std::string_view::npos) {
      value = body.substr(from, to - from);
      label = "extern/case3";
      return true;
    }
  }
  return false;
}

// The HTTP layer is installed before the declaration hook is registered.
void install_externs() {
  install_http();
  g_statements.extern_declaration = extern_declaration;
}

}  // namespace orv
