// Socket: the class scripts use for TCP, over the platform's network layer.
//
// Failures are silent unless the script turned the class's exception switch on; then each
// raises an IOException with the failure's text. The switch is one flag for the whole process,
// apart from the one of Storage.
#include "scripter/socket.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/system.h"
#include "scripter/buffer.h"
#include "scripter/error.h"
#include "scripter/http.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_open_failed = "Open failed";
constexpr std::string_view k_msg_failed = "Failed";
constexpr std::string_view k_msg_no_class_method = "Runtime Error: Undefined Socket class method";

constexpr const char* k_class_name = "Socket";
constexpr int32_t k_min_backlog = 5;

struct server_record {
  int listener = -1;
  int port = 0;
  std::vector<int> watched;  // the listener first, then the accepted clients
};

// Every socket an instance connected or accepted and has not closed yet, and every server
// record: an instance may close a client another instance accepted.
std::vector<int> g_open;
std::vector<server_record*> g_servers;

int opened(int s) {
  if (s >= 0) g_open.push_back(s);
  return s;
}

int close_socket(int s) {
  g_open.erase(std::remove(g_open.begin(), g_open.end(), s), g_open.end());
  for (server_record* r : g_servers) r->watched.erase(std::remove(r->watched.begin() + 1, r->watched.end(), s), r->watched.end());
  return platform::tcp_close(s);
}

struct socket_data {
  int socket = -1;
  server_record* server = nullptr;
  std::string client_address;
  int client_port = 0;

  ~socket_data() {
    close_current();
    close_server();
  }
  bool close_current() {
    if (socket < 0) return false;
    bool open = std::find(g_open.begin(), g_open.end(), socket) != g_open.end();
    if (open) close_socket(socket);  // else another instance closed it already
    socket = -1;
    return open;
  }
  void close_server() {
    if (!server) return;
    g_servers.erase(std::remove(g_servers.begin(), g_servers.end(), server), g_servers.end());
    platform::tcp_close(server->listener);
    for (size_t i = 1; i < server->watched.size(); ++i)
      if (server->watched[i] != socket) close_socket(server->watched[i]);
    delete server;
    server = nullptr;
  }
};

bool g_raise_errors = false;  // the exception switch

const builtin* socket_record() {
  static const builtin* r = find_record(k_class_table, k_class_name);
  return r;
}

socket_data* data_of(Equipment* method) {
  pcbel* p = method ? method->parent() : nullptr;
  variable* v = p ? p->as_variable() : nullptr;
  for (object* x = v ? v->as_object() : nullptr; x; x = x->super_instance()) {
    auto* e = dynamic_cast<Equipment*>(x);
    if (e && e->is_instance() && e->record() == socket_record() && e->native_data())
      return static_cast<socket_data*>(e->native_data());
  }
  return nullptr;
}

void socket_error(std::string_view m) {
  if (g_raise_errors) raise_io_exception(m);
}

int32_t int_arg(argument* args, int32_t i, int32_t fallback) {
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) return v.as_int();
  if (v.is(vtype::real)) return int32_t(v.as_real());
  return fallback;
}

std::string string_arg(argument* args, int32_t i) {
  variant v = arg_value(args, i);
  return v.is(vtype::string) ? std::string(v.as_string().view()) : std::string();
}

bool connect(socket_data& d, const std::string& host, int32_t port) {
  d.close_current();
  std::string error;
  double deadline = platform::net_now_ms() + k_connect_timeout_ms;
  d.socket = opened(platform::tcp_connect(host, port, deadline, error));
  return d.socket >= 0;
}

// The socket a call works on: argument i when it is an integer, else the current one. Only a
// socket some instance connected or accepted counts, so a script cannot read, write or close
// the process's other descriptors through it; -1 for any other.
int target_socket(const socket_data& d, argument* args, int32_t i) {
  int s = int_arg(args, i, d.socket);
  return s >= 0 && std::find(g_open.begin(), g_open.end(), s) != g_open.end() ? s : -1;
}

// ---- method plumbing ----

using method_fn = variant (*)(socket_data& d, argument* args);

// Runs F on the instance's data; through the class: undefined, an error under strict checking.
template <method_fn F>
variant& method(variant& out, Equipment* self, argument* args) {
  socket_data* d = data_of(self);
  if (!d) {
    if (g_warning_level != 0) report_error(k_msg_no_class_method);
    return out = variant();
  }
  return out = F(*d, args);
}

// ---- client ----

variant open(socket_data& d, argument* args) {
  if (connect(d, string_arg(args, 0), int_arg(args, 1, 0))) return true;
  socket_error(k_msg_open_failed);
  return false;
}

variant close(socket_data& d, argument*) { return d.close_current(); }
variant is_open(socket_data& d, argument*) {
  return d.socket >= 0 && std::find(g_open.begin(), g_open.end(), d.socket) != g_open.end();
}
variant sockfd(socket_data& d, argument*) { return int32_t(d.socket); }

variant get(socket_data& d, argument* args) {
  int32_t size = int_arg(args, 0, k_socket_read_default);
  if (size < 1) size = k_socket_read_default;
  size = std::min(size, k_socket_read_max);
  int s = target_socket(d, args, 1);
  if (s < 0) {
    socket_error(k_msg_failed);
    return variant();
  }
  variant out = new_buffer_value(nullptr, 0, size_t(size));
  buffer_data* b = buffer_of(out);
  if (!b) return variant();
  long got = platform::tcp_receive(s, b->data, size_t(size), platform::net_now_ms() + fetch_timeout_ms());
  if (got < 0) {
    socket_error(k_msg_failed);
    return variant();
  }
  b->length = int32_t(got);
  return out;
}

variant put(socket_data& d, argument* args) {
  variant v = arg_value(args, 0);
  std::string_view bytes;
  if (buffer_data* b = buffer_of(v))
    bytes = std::string_view(b->data, size_t(b->length));
  else if (v.is(vtype::string))
    bytes = v.as_string().view();
  int s = target_socket(d, args, 1);
  size_t sent = 0;
  long r = s < 0 ? -1
                 : platform::tcp_send(s, bytes.data(), bytes.size(),
                                      platform::net_now_ms() + fetch_timeout_ms(), sent);
  if (r < 0) {
    socket_error(k_msg_failed);
    return int32_t(-1);
  }
  return int32_t(r);
}

// ---- server ----

variant server_open(socket_data& d, argument* args) {
  int32_t port = int_arg(args, 0, 0);
  int32_t backlog = std::max(int_arg(args, 1, k_min_backlog), k_min_backlog);
  d.close_server();
  int listener = platform::tcp_listen(port, backlog);
  if (listener < 0) {
    socket_error(k_msg_open_failed);
    return false;
  }
  d.server = new server_record{listener, port, {listener}};
  g_servers.push_back(d.server);
  return true;
}

// 1 when a client was accepted (it becomes the current socket); the socket of an accepted
// client that has data (it becomes the current socket too); -1 on time-out or error.
variant server_stat(socket_data& d, argument* args) {
  if (!d.server) {
    socket_error(k_msg_failed);
    return int32_t(-1);
  }
  int32_t timeout = int_arg(args, 0, 0);
  double deadline = timeout > 0 ? platform::net_now_ms() + timeout : -1;
  int ready = platform::wait_readable(d.server->watched, deadline);
  if (ready < 0) {
    socket_error(k_msg_failed);
    return int32_t(-1);
  }
  if (ready > 0) {
    d.socket = d.server->watched[size_t(ready)];
    return int32_t(d.socket);
  }
  std::string address;
  int port = 0;
  int client = opened(platform::tcp_accept(d.server->listener, address, port));
  if (client < 0) {
    socket_error(k_msg_failed);
    return int32_t(-1);
  }
  if (d.server->watched.size() < k_watch_limit) d.server->watched.push_back(client);
  d.socket = client;
  d.client_address = address;
  d.client_port = port;
  return int32_t(1);
}

variant server_info(socket_data& d, argument* args) {
  switch (int_arg(args, 0, -1)) {
    case 0: return int32_t(d.socket);
    case 1: return text(d.client_address);
    case 2: return int32_t(d.client_port);
    default: return int32_t(-1);
  }
}

variant client_close(socket_data& d, argument* args) {
  int s = target_socket(d, args, 0);
  if (s < 0) return int32_t(-1);
  if (s == d.socket) d.socket = -1;
  return int32_t(close_socket(s));
}

// ---- class methods ----

variant& switch_exceptions(variant& out, bool on) {
  out = variant(g_raise_errors);
  g_raise_errors = on;
  return out;
}
variant& enable_except(variant& out, Equipment*, argument*) { return switch_exceptions(out, true); }
variant& disable_except(variant& out, Equipment*, argument*) {
  return switch_exceptions(out, false);
}

variant& ip_addr(variant& out, Equipment*, argument* args) {
  std::string host = string_arg(args, 0);
  if (host.empty()) host = platform::host_name();
  std::string list = platform::resolve_ipv4(host.c_str());
  return out = variant(text(list));
}

variant& host_name(variant& out, Equipment*, argument* args) {
  std::string host = string_arg(args, 0);
  if (host.empty()) return out = variant(text(platform::host_name()));
  std::string name = platform::canonical_name(host);
  return out = variant(text(name.empty() ? std::string("0") : name));
}

}  // namespace

extern const builtin k_socket_members[] = {
    {.name = "open", .call = method<open>},
    {.name = "close", .call = method<close>},
    {.name = "isOpen", .call = method<is_open>},
    {.name = "sockfd", .call = method<sockfd>},
    {.name = "get", .call = method<get>},
    {.name = "put", .call = method<put>},
    {.name = "enableExcept", .call = enable_except},
    {.name = "disableExcept", .call = disable_except},
    {.name = "ipAddr", .call = ip_addr},
    {.name = "hostName", .call = host_name},
    {.name = "server_open", .call = method<server_open>},
    {.name = "server_stat", .call = method<server_stat>},
    {.name = "server_info", .call = method<server_info>},
    {.name = "client_close", .call = method<client_close>},
    {},
};

// new Socket([host, port[, flag]]): connects when a host and a port above 0 are given.
void* socket_construct(Equipment*, argument* args) {
  auto* d = new socket_data;
  std::string host = string_arg(args, 0);
  int32_t port = int_arg(args, 1, 0);
  if (!host.empty() && port > 0 && !connect(*d, host, port)) socket_error(k_msg_open_failed);
  return d;
}

void socket_release(void* native) { delete static_cast<socket_data*>(native); }

}  // namespace orv
