// POSIX sockets and OpenSSL behind the network layer.
//
// Sockets connect and hand-shake non-blocking, so the deadline bounds them; afterwards a plain
// socket is blocking again and each receive first polls until its deadline. TLS sockets stay
// non-blocking and every OpenSSL call that wants to wait polls for the direction it names.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/openssl.h"

namespace orv::platform {

namespace {

constexpr const char* k_msg_unknown_host = "unknown host ";
// tcp_connect compares `error` with this text to stop trying further addresses, so no other
// message may have the same text.
constexpr const char* k_msg_timed_out = "connection timed out";
constexpr const char* k_msg_refused = "connection failed: ";
constexpr const char* k_msg_tls_setup = "TLS set-up failed";
constexpr const char* k_msg_tls_timed_out = "TLS handshake timed out";
constexpr const char* k_msg_certificate = "certificate verification failed: ";
constexpr const char* k_msg_handshake = "TLS handshake failed: ";
constexpr const char* k_ca_variable = "ORV_CA_FILE";

// Milliseconds left before the deadline for poll: -1 without a deadline, 0 once it passed.
int poll_timeout(double deadline_ms) {
  if (deadline_ms < 0) return -1;
  double left = deadline_ms - net_now_ms();
  // A negative deadline means no limit. Rounding up keeps a short remainder from becoming a zero
  // poll that spins: 0.2 ms left gives a 1 ms wait.
  return left <= 0 ? 0 : int(std::ceil(left));
}

// Waits for `events` on the socket: 1 ready, 0 deadline passed, -1 error.
int wait_for(int socket, short events, double deadline_ms) {
  pollfd p{socket, events, 0};
  for (;;) {
    // The timeout is worked out again on each pass, so a wait cut short by a signal still ends at
    // the original deadline.
    int r = ::poll(&p, 1, poll_timeout(deadline_ms));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void set_blocking(int socket, bool on) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  // When the flags cannot be read, the socket is left in its current mode and no error is
  // reported.
  if (flags < 0) return;
  ::fcntl(socket, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// One address: a connected socket, or -1 with `error` set.
int connect_one(const addrinfo* a, double deadline_ms, std::string& error) {
  // Close-on-exec keeps the socket out of commands that spawn or run_shell start.
  int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (s < 0) {
    error = std::string(k_msg_refused) + std::strerror(errno);
    return -1;
  }
  // Non-blocking, so connect returns EINPROGRESS at once and the deadline bounds the wait, not the
  // kernel's own connect timeout.
  set_blocking(s, false);
  int r = ::connect(s, a->ai_addr, a->ai_addrlen);
  // Any other failure, such as an immediate refusal, skips this block and keeps its errno for the
  // message below.
  if (r != 0 && errno == EINPROGRESS) {
    int w = wait_for(s, POLLOUT, deadline_ms);
    if (w == 0) {
      error = k_msg_timed_out;
      ::close(s);
      return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // The outcome of a pending connect is read from SO_ERROR. When poll or getsockopt itself
    // fails, that call's errno is reported.
    if (w < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    r = so_error == 0 ? 0 : -1;
    // errno is set so the shared message below describes the connect outcome.
    errno = so_error;
  }
  if (r != 0) {
    error = std::string(k_msg_refused) + std::strerror(errno);
    ::close(s);
    return -1;
  }
  // Blocking again: tcp_receive polls first and then calls recv, and tcp_send passes MSG_DONTWAIT
  // on each send.
  set_blocking(s, true);
  return s;
}

// ---- TLS ----

// OpenSSL's entry points; only called once client_context has loaded them.
const openssl_api& tls() { return *openssl(); }

SSL_CTX* client_context(std::string& error) {
  // Built once and shared by every session, and never freed. After a failure it stays null, so the
  // next call tries again.
  static SSL_CTX* context = nullptr;
  if (context) return context;
  const char* why = nullptr;
  if (!openssl(&why)) {
    error = why;
    return nullptr;
  }
  // Ignoring SIGPIPE applies to the whole process, not only to TLS sockets.
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(): a closed peer must not kill us
  SSL_CTX* c = tls().SSL_CTX_new(tls().TLS_client_method());
  if (!c) {
    error = k_msg_tls_setup;
    return nullptr;
  }
  // Handshakes older than TLS 1.2 are refused.
  tls().SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // With SSL_VERIFY_PEER and no callback, a chain that does not verify makes SSL_connect fail.
  tls().SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  const char* ca = std::getenv(k_ca_variable);
  // An empty ORV_CA_FILE counts as unset and the system's trust store is used.
  bool trusted = ca && *ca ? tls().SSL_CTX_load_verify_locations(c, ca, nullptr) == 1
                           : tls().SSL_CTX_set_default_verify_paths(c) == 1;
  if (!trusted) {
    // For example, an unreadable ORV_CA_FILE=/x.pem gives "TLS set-up failed: cannot read /x.pem".
    error = std::string(k_msg_tls_setup) + (ca && *ca ? std::string(": cannot read ") + ca : "");
    tls().SSL_CTX_free(c);
    return nullptr;
  }
  context = c;
  return context;
}

bool is_ip_literal(const std::string& host) {
  // The buffer is sized for IPv6, the larger of the two address forms.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits for what the last OpenSSL call asked: 1 ready, 0 deadline passed, -1 failure.
int wait_tls(SSL* ssl, int socket, int r, double deadline_ms) {
  int e = tls().SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ) return wait_for(socket, POLLIN, deadline_ms);
  if (e == SSL_ERROR_WANT_WRITE) return wait_for(socket, POLLOUT, deadline_ms);
  // SSL_ERROR_SYSCALL, SSL_ERROR_SSL and every other code count as failure.
  return -1;
}

std::string openssl_reason() {
  // Takes the oldest queued error and drops the rest. An empty queue means the peer went away
  // without a reported error.
  unsigned long e = tls().ERR_get_error();
  tls().ERR_clear_error();
  if (!e) return "connection closed";
  char buf[256];
  tls().ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

double net_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic, so a change to the wall clock does not move a deadline. Unlike now_ms in
  // system.cpp, this is not time since 1970.
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

int tcp_connect(const std::string& host, int port, double deadline_ms, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A port outside 1 to 65535 is reported with the same unknown-host message as a name that does
  // not resolve.
  if (host.empty() || port <= 0 || port > 65535 ||
      ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) {
    error = std::string(k_msg_unknown_host) + host;
    return -1;
  }
  int s = -1;
  // Addresses are tried in resolver order. Each failure overwrites `error`, so the reason given is
  // the last address's.
  for (addrinfo* a = res; a && s < 0; a = a->ai_next) {
    s = connect_one(a, deadline_ms, error);
    // After a timeout the shared deadline has passed, so later addresses could only get a zero
    // wait.
    if (error == k_msg_timed_out) break;
  }
  ::freeaddrinfo(res);
  // Clears reasons left by addresses that failed before one connected.
  if (s >= 0) error.clear();
  return s;
}

int tcp_listen(int port, int backlog) {
  // IPv4 only: IPv6 clients cannot reach this listener.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int tcp_accept(int listener, std::string& address, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int s;
  do {
    // Only EINTR is retried. accept4 sets close-on-exec in the same call that creates the socket.
    s = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return -1;
  // For any family other than IPv4 or IPv6, the address stays empty and the port 0.
  char ip[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    port = ntohs(in->sin6_port);
  }
  address = ip;
  return s;
}

long tcp_send(int socket, const char* bytes, size_t n, double deadline_ms, size_t& sent) {
  sent = 0;
  while (sent < n) {
    // A poll before every send bounds the whole transfer by the deadline, even though the socket
    // is blocking.
    int w = wait_for(socket, POLLOUT, deadline_ms);
    if (w == 0) return -2;
    if (w < 0) return -1;
    // MSG_DONTWAIT keeps one send from blocking past the deadline. MSG_NOSIGNAL turns a closed
    // peer into EPIPE instead of SIGPIPE.
    ssize_t r = ::send(socket, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += size_t(r);
      continue;
    }
    // EAGAIN after poll reported room goes back to poll. A zero return counts as failure.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return -1;
  }
  return long(n);
}

long tcp_receive(int socket, char* into, size_t n, double deadline_ms) {
  // Only the wait before recv is bounded. After poll reports readable, recv returns whatever has
  // arrived.
  int w = wait_for(socket, POLLIN, deadline_ms);
  if (w == 0) return -2;
  if (w < 0) return -1;
  ssize_t r;
  do {
    r = ::recv(socket, into, n, 0);
  } while (r < 0 && errno == EINTR);
  return long(r);
}

int tcp_close(int socket) { return socket < 0 ? -1 : ::close(socket); }

int wait_readable(const std::vector<int>& sockets, double deadline_ms) {
  std::vector<pollfd> set;
  set.reserve(sockets.size());
  // poll also sets revents for hang-up or error, so a closed socket is reported as readable. Its
  // recv then gives 0 or -1.
  for (int s : sockets) set.push_back(pollfd{s, POLLIN, 0});
  for (;;) {
    int r = ::poll(set.data(), set.size(), poll_timeout(deadline_ms));
    if (r == 0) return -1;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    // The lowest ready index wins, so sockets earlier in the list are favoured when several are
    // ready.
    for (size_t i = 0; i < set.size(); ++i)
      if (set[i].revents) return int(i);
    return -2;
  }
}

std::string canonical_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // No service is given: only the canonical name is wanted.
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  // Falls back to the host as given when the resolver returns no canonical name.
  std::string name = res && res->ai_canonname ? res->ai_canonname : host;
  ::freeaddrinfo(res);
  return name;
}

// ---- TLS ----

struct tls_session {
  SSL* ssl = nullptr;
  int socket = -1;
};

tls_session* tls_connect(int socket, const std::string& host, double deadline_ms,
                         std::string& error) {
  SSL_CTX* c = client_context(error);
  if (!c) return nullptr;
  SSL* ssl = tls().SSL_new(c);
  if (!ssl) {
    error = k_msg_tls_setup;
    return nullptr;
  }
  // An IP literal is not sent as SNI and is matched against the certificate's IP addresses. A name
  // is sent as SNI and matched by SSL_set1_host.
  bool ip = is_ip_literal(host);
  bool named = ip ? tls().X509_VERIFY_PARAM_set1_ip_asc(tls().SSL_get0_param(ssl), host.c_str()) == 1
                  : tls().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                   const_cast<char*>(host.c_str())) == 1 &&
                        tls().SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named || tls().SSL_set_fd(ssl, socket) != 1) {
    error = k_msg_tls_setup;
    tls().SSL_free(ssl);
    return nullptr;
  }
  // The socket stays non-blocking for the whole session, which tls_send and tls_receive rely on
  // when they wait through wait_tls.
  set_blocking(socket, false);
  // Clearing the queue first leaves only this handshake's errors for openssl_reason.
  tls().ERR_clear_error();
  for (;;) {
    int r = tls().SSL_connect(ssl);
    if (r == 1) break;
    int w = wait_tls(ssl, socket, r, deadline_ms);
    if (w > 0) continue;
    // The verification result is checked before the generic reason, so a rejected certificate gets
    // its own message.
    long verified = tls().SSL_get_verify_result(ssl);
    if (w == 0)
      error = k_msg_tls_timed_out;
    else if (verified != X509_V_OK)
      error = std::string(k_msg_certificate) + tls().X509_verify_cert_error_string(verified);
    else
      error = std::string(k_msg_handshake) + openssl_reason();
    tls().ERR_clear_error();
    tls().SSL_free(ssl);
    return nullptr;
  }
  // The caller owns the session and releases it with tls_close, which leaves the socket open.
  return new tls_session{ssl, socket};
}

long tls_send(tls_session* s, const char* bytes, size_t n, double deadline_ms) {
  size_t done = 0;
  while (done < n) {
    size_t written = 0;
    int r = tls().SSL_write_ex(s->ssl, bytes + done, n - done, &written);
    if (r == 1) {
      // A short write only advances `done`, and the loop sends the rest.
      done += written;
      continue;
    }
    // A write may need to read as well as write, so wait_tls polls for whichever direction OpenSSL
    // names.
    int w = wait_tls(s->ssl, s->socket, r, deadline_ms);
    if (w <= 0) {
      tls().ERR_clear_error();
      return w == 0 ? -2 : -1;
    }
  }
  return long(n);
}

long tls_receive(tls_session* s, char* into, size_t n, double deadline_ms) {
  for (;;) {
    size_t got = 0;
    int r = tls().SSL_read_ex(s->ssl, into, n, &got);
    // `got` may be less than n: this is one read, as with tcp_receive.
    if (r == 1) return long(got);
    int e = tls().SSL_get_error(s->ssl, r);
    // A peer that closes without close_notify is treated as a clean end, as HTTP/1.0 servers do.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SSL && ERR_GET_REASON(tls().ERR_peek_error()) ==
                                                                 SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      tls().ERR_clear_error();
      return 0;
    }
    // A read can need the socket to be writable, so both directions are handled here.
    int w = wait_tls(s->ssl, s->socket, r, deadline_ms);
    if (w == 0) return -2;
    if (w < 0) {
      tls().ERR_clear_error();
      return -1;
    }
  }
}

void tls_close(tls_session* s) {
  if (!s) return;
  // A single SSL_shutdown sends close_notify without waiting for the peer's reply. Its result is
  // ignored.
  tls().SSL_shutdown(s->ssl);
  tls().SSL_free(s->ssl);
  tls().ERR_clear_error();
  delete s;
}

}  // namespace orv::platform
