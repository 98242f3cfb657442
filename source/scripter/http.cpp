// The HTTP client: the request text, the connection (TLS for "https://"), the reply read into
// a string that never grows past k_reply_limit, and the hook that fetches sources by URL.
//
// A "https://" address is never fetched in plain text: when TLS cannot be set up or the peer
// cannot be verified, the fetch fails.
#include "scripter/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "platform/system.h"
#include "scripter/includes.h"
#include "scripter/report.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_bad_url = "malformed URL";
// These texts become the `error` string that http_fetch hands back, or they become parts of the
// warning that fetch_source writes.
constexpr std::string_view k_msg_send_failed = "send failed";
constexpr std::string_view k_msg_receive_failed = "receive failed";
constexpr std::string_view k_msg_timed_out = "timed out";
constexpr std::string_view k_msg_too_large = "reply larger than 64 MiB";
constexpr std::string_view k_msg_not_http = "not an HTTP reply";
// fetch_source joins these pieces into one warning, for example "Fetch failed: " then the URL,
// then " (HTTP status 404)".
constexpr std::string_view k_msg_fetch_failed = "Fetch failed: ";
constexpr std::string_view k_msg_status = "HTTP status ";
constexpr std::string_view k_msg_reason_open = " (";
constexpr std::string_view k_msg_reason_close = ")";

// Every request carries this User-Agent line and the form Content-Type line, whether it is a GET
// or a POST.
constexpr std::string_view k_user_agent = "User-Agent: ORV/4.0 (KRU Corporation)\r\n";
constexpr std::string_view k_form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
// A path of at least this many bytes that holds a "?" is sent as POST, with the query moved into
// the body; a shorter path, or one without a query, stays GET.
constexpr size_t k_post_threshold = 1024;
// A POST body is sent in pieces of this size, and every piece shares the one fetch deadline.
constexpr size_t k_body_piece = 1048576;
// The stack buffer that each receive fills before its bytes are appended to the reply.
constexpr size_t k_receive_block = 32768;

// parse_target fills this and the rest read it: host goes to the TCP connect and the TLS setup,
// host_line to the Host header, and path (query included) to the request line.
struct target {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string host_line;  // as the Host header names it
  std::string path;
};

bool starts_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// scheme "://" host [":" port] "/" path; an IPv6 host is written in brackets. A control byte
// anywhere is refused (it could end the request line and add header lines); a blank in the
// path is sent encoded.
bool parse_target(std::string_view url, target& t) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  if (starts_ignoring_case(url, "https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (starts_ignoring_case(url, "http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  size_t slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view authority = url.substr(0, slash);
  for (char c : url.substr(slash)) {
    if (c == ' ')
      t.path += "%20";
    else
      t.path += c;
  }
  std::string_view port;
  // For an IPv6 host, the text between the brackets is the host, and only ":port" or nothing may
  // follow "]". For example "[::1]:8080" gives the host "::1" and the port "8080".
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    t.host.assign(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The first colon splits host from port; with no colon, substr(0, npos) takes the whole
    // authority as the host.
    size_t colon = authority.find(':');
    t.host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  int default_port = t.tls ? 443 : 80;
  t.port = default_port;
  // At most five digits are allowed, checked before atoi so that atoi sees digits only. "99999"
  // and "0" pass this check and are refused by the range check below.
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    t.port = std::atoi(std::string(port).c_str());
  }
  // This also refuses an empty host, as in "[]" or ":80".
  if (t.host.empty() || t.port <= 0 || t.port > 65535) return false;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + host + "]".
  bool bracketed = authority.front() == '[';
  if (bracketed) t.host_line += '[';
  t.host_line += t.host;
  if (bracketed) t.host_line += ']';
  if (t.port != default_port) {
    t.host_line += ':';
    t.host_line += std::to_string(t.port);
  }
  return true;
}

// Writes an HTTP/1.0 request head. `body` is left viewing into t.path, so it is valid only while
// `t` lives. For example, a 1500-byte path "/f?x=…" gives "POST /f", with everything after the "?"
// as the body and its Content-Length.
void build_request(const target& t, std::string& head, std::string_view& body) {
  std::string_view path = t.path;
  size_t query = path.find('?');
  bool post = path.size() >= k_post_threshold && query != std::string_view::npos;
  head = post ? "POST " : "GET ";
  head.append(post ? path.substr(0, query) : path);
  head += " HTTP/1.0\r\n";
  head += k_user_agent;
  head += k_form_type;
  // The Referer line is always written; its value is empty when the environment gives no
  // SERVER_NAME.
  head += "Referer: ";
  std::string origin = page_origin();
  if (!origin.empty()) head += origin + page_path();
  head += "\r\nHost: " + t.host_line + "\r\n";
  body = {};
  if (post) {
    body = path.substr(query + 1);
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
}

// One connection, plain or TLS.
class connection {
 public:
  // The TLS session is closed before the socket that carries it.
  ~connection() {
    platform::tls_close(tls_);
    platform::tcp_close(socket_);
  }
  bool open(const target& t, double deadline, std::string& error) {
    // Connecting, the TLS handshake included, may take at most k_connect_timeout_ms and never runs
    // past the whole fetch's deadline.
    double connect_deadline = std::min(deadline, platform::net_now_ms() + k_connect_timeout_ms);
    socket_ = platform::tcp_connect(t.host, t.port, connect_deadline, error);
    if (socket_ < 0) return false;
    if (t.tls) tls_ = platform::tls_connect(socket_, t.host, connect_deadline, error);
    // For https the open fails unless tls_connect gave a session; `error` then holds what the
    // platform layer wrote.
    return !t.tls || tls_;
  }
  // The count sent (all of it), -1 on failure, -2 when the deadline passed.
  long send(std::string_view bytes, double deadline) {
    if (tls_) return platform::tls_send(tls_, bytes.data(), bytes.size(), deadline);
    size_t sent = 0;
    return platform::tcp_send(socket_, bytes.data(), bytes.size(), deadline, sent);
  }
  long receive(char* into, size_t n, double deadline) {
    return tls_ ? platform::tls_receive(tls_, into, n, deadline)
                : platform::tcp_receive(socket_, into, n, deadline);
  }

 private:
  int socket_ = -1;
  platform::tls_session* tls_ = nullptr;
};

// The status a reply's first line gives: 0 for 2xx, else the code; -3 when there is none.
int reply_status(std::string_view reply) {
  // The code is the run of digits (at most four) after the first space of the first line.
  // "HTTP/1.1 204 No Content" gives 0 and "HTTP/1.0 404 Not Found" gives 404. No space before the
  // first newline, or no digits after it, gives k_fetch_receive_failed.
  size_t blank = reply.find(' ');
  size_t line_end = reply.find('\n');
  if (blank == std::string_view::npos || blank > line_end) return k_fetch_receive_failed;
  size_t i = blank + 1;
  int code = 0;
  size_t digits = 0;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9' && digits < 4) code = code * 10 + (reply[i++] - '0'), ++digits;
  if (digits == 0) return k_fetch_receive_failed;
  return code >= 200 && code <= 299 ? 0 : code;
}

bool is_absolute(std::string_view url) {
  return starts_ignoring_case(url, "http://") || starts_ignoring_case(url, "https://");
}

// At a non-zero warning level a failed fetch says why, before the include reports that it
// failed.
bool fetch_source(std::string_view url, std::string& out) {
  // Only status 0 counts as success; a non-2xx code and a negative failure code both make the
  // include fail.
  std::string reply, error;
  int status = http_fetch(url, reply, error);
  if (status != 0) {
    if (g_warning_level != 0) {
      // A positive status is reported as "HTTP status N"; a negative one is reported with the
      // error text that http_fetch set.
      std::string why = status > 0 ? std::string(k_msg_status) + std::to_string(status) : error;
      report_warning(k_msg_fetch_failed, url, k_msg_reason_open, why + std::string(k_msg_reason_close));
    }
    return false;
  }
  // Only the body is kept, and the reply's head is dropped.
  out.assign(reply_body(reply));
  return true;
}

}  // namespace

// ORV_FETCH_TIMEOUT is given in seconds, so "2.5" gives 2500 ms. Unset, empty, zero, negative or
// non-numeric values (atof gives 0) fall back to k_fetch_timeout_ms.
double fetch_timeout_ms() {
  const char* s = platform::env("ORV_FETCH_TIMEOUT");
  double seconds = s && *s ? std::atof(s) : 0;
  return seconds > 0 ? seconds * 1000 : k_fetch_timeout_ms;
}

std::string page_origin() {
  const char* server = platform::env("SERVER_NAME");
  if (!server || !*server) return {};
  const char* https = platform::env("HTTPS");
  bool tls = https && *https && std::strcmp(https, "off") != 0;
  std::string origin = tls ? "https://" : "http://";
  std::string_view name = server;
  bool ipv6 = name.find(':') != std::string_view::npos && name.front() != '[';
  if (ipv6) origin += '[';
  origin += name;
  if (ipv6) origin += ']';
  const char* port = platform::env("SERVER_PORT");
  if (port && *port && std::strcmp(port, tls ? "443" : "80") != 0) {
    origin += ':';
    origin += port;
  }
  return origin;
}

std::string page_path() {
  const char* script = platform::env("SCRIPT_NAME");
  const char* info = platform::env("PATH_INFO");
  std::string_view s = script ? script : "";
  // A page run through an action handler (Apache's mod_actions): SCRIPT_NAME names the
  // handler and PATH_INFO the page.
  if (s.find(".orv") == std::string_view::npos && info && *info) return info;
  return std::string(s);
}

// The body starts after the first blank line, with CRLF searched first. With no blank line the
// body is empty, and reply_head then returns the whole reply.
std::string_view reply_body(std::string_view reply) {
  size_t end = reply.find("\r\n\r\n");
  if (end != std::string_view::npos) return reply.substr(end + 4);
  end = reply.find("\n\n");
  return end == std::string_view::npos ? std::string_view() : reply.substr(end + 2);
}

std::string_view reply_head(std::string_view reply) {
  return reply.substr(0, reply.size() - reply_body(reply).size());
}

bool request_text(std::string_view url, std::string& head, std::string& body) {
  target t;
  if (!parse_target(url, t)) return false;
  std::string_view b;
  build_request(t, head, b);
  body.assign(b);
  return true;
}

std::string redirect_location(std::string_view reply, std::string_view from) {
  std::string_view head = reply_head(reply);
  size_t at = std::string_view::npos;
  for (size_t p = 0; p < head.size();) {
    size_t end = std::min(head.find('\n', p), head.size());
    if (starts_ignoring_case(head.substr(p, end - p), "location:")) {
      at = p + 9;
      break;
    }
    p = end + 1;
  }
  if (at == std::string_view::npos) return {};
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
  std::string_view location = head.substr(at, head.find_first_of(" \r\n", at) - at);
  if (location.empty()) return {};
  if (is_absolute(location)) return std::string(location);
  size_t scheme = from.find("://");
  if (scheme == std::string_view::npos) return {};
  if (location.front() == '/') return std::string(from.substr(0, from.find('/', scheme + 3))) + std::string(location);
  std::string_view base = from.substr(0, from.find('?'));
  return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(location);
}

// Returns 0 for a 2xx reply, the HTTP code for another status, or a negative k_fetch_* code with
// `error` set.
int http_fetch(std::string_view url, std::string& reply, std::string& error, bool headers_only) {
  reply.clear();
  error.clear();
  target t;
  if (!parse_target(url, t)) {
    error = k_msg_bad_url;
    return k_fetch_open_failed;
  }
  // One deadline covers the connect, every send and every receive of this fetch.
  const double deadline = platform::net_now_ms() + fetch_timeout_ms();
  connection c;
  if (!c.open(t, deadline, error)) return k_fetch_open_failed;
  std::string head;
  std::string_view body;
  build_request(t, head, body);
  long sent = c.send(head, deadline);
  // The loop stops at the first piece that fails, and `sent` keeps that result for the check
  // below.
  for (size_t at = 0; sent >= 0 && at < body.size(); at += k_body_piece)
    sent = c.send(body.substr(at, k_body_piece), deadline);
  if (sent < 0) {
    error = sent == -2 ? k_msg_timed_out : k_msg_send_failed;
    return k_fetch_send_failed;
  }
  // Nothing is read, so `reply` stays empty.
  if (headers_only) return 0;
  char block[k_receive_block];
  for (;;) {
    long got = c.receive(block, sizeof block, deadline);
    // The request is HTTP/1.0 and asks for no keep-alive, so the reply ends when the peer closes
    // the connection.
    if (got == 0) break;
    if (got < 0) {
      error = got == -2 ? k_msg_timed_out : k_msg_receive_failed;
      return k_fetch_receive_failed;
    }
    // A block that would take the reply past k_reply_limit fails the whole fetch with the
    // too-large message.
    if (reply.size() + size_t(got) > k_reply_limit) {
      reply.resize(k_reply_limit);
      error = k_msg_too_large;
      return k_fetch_receive_failed;
    }
    reply.append(block, size_t(got));
  }
  // A connection that closes without sending a byte counts as success with an empty reply.
  if (reply.empty()) return 0;
  int status = reply_status(reply);
  // A reply whose first line has no status code is reported as not HTTP.
  if (status == k_fetch_receive_failed) error = k_msg_not_http;
  return status;
}

// Gives fetch_source to the include layer's g_fetch_source hook; until this runs, that hook does
// not fetch through this client.
void install_http() { g_fetch_source = fetch_source; }

}  // namespace orv
