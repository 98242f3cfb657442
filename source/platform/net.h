// TCP and TLS over POSIX sockets: connecting by name (IPv4 or IPv6, through getaddrinfo) with
// a deadline, one send or receive at a time, listening, accepting and waiting on a set of
// sockets, and the client side of TLS through OpenSSL.
//
// Every wait is bounded by an absolute deadline on the clock of net_now_ms(), so a peer that never
// answers costs at most the time the caller allowed; a negative deadline waits without end.
// A TLS session always verifies the peer's certificate chain and host name: there is no mode
// that accepts an unverified peer.
#ifndef ORV_PLATFORM_NET_H
#define ORV_PLATFORM_NET_H

#include <cstddef>
#include <string>
#include <vector>

namespace orv::platform {

// A monotonic clock in milliseconds, for deadlines.
double net_now_ms();

// Connects to host:port, trying each address the name resolves to until one answers. The
// socket (blocking again once connected), or -1 with the reason in `error`.
int tcp_connect(const std::string& host, int port, double deadline_ms, std::string& error);
// A socket bound to every local address at the port and listening; -1 on failure.
int tcp_listen(int port, int backlog);
// Accepts a waiting client: its socket (or -1), with its address text and port.
int tcp_accept(int listener, std::string& address, int& port);
// Sends all n bytes (never raising SIGPIPE), waiting for room until the deadline: n, -1 on
// error, -2 when the deadline passed first. `sent` tells how many went out.
long tcp_send(int socket, const char* bytes, size_t n, double deadline_ms, size_t& sent);
// One receive: the count (0 when the peer closed), -1 on error, -2 when the deadline passed
// before anything arrived.
long tcp_receive(int socket, char* into, size_t n, double deadline_ms);
// Closes the socket; the system's result (-1 for an invalid one).
int tcp_close(int socket);
// Waits until one of the sockets is readable: its index, -1 when the deadline passed, -2 on
// error.
int wait_readable(const std::vector<int>& sockets, double deadline_ms);
// The resolver's canonical name for the host, or empty when it is unknown.
std::string canonical_name(const std::string& host);

// A TLS session over a connected socket; the socket stays the caller's.
struct tls_session;
// Handshakes as a client of `host` (sent as SNI and checked against the certificate). The
// trust store is the file named by ORV_CA_FILE when that is set, else the system's. Null on
// failure, with the reason (the verification result when that failed) in `error`.
tls_session* tls_connect(int socket, const std::string& host, double deadline_ms,
                         std::string& error);
// Sends all n bytes: n, -1 on failure, -2 when the deadline passed first.
long tls_send(tls_session* s, const char* bytes, size_t n, double deadline_ms);
// As tcp_receive, over the session.
long tls_receive(tls_session* s, char* into, size_t n, double deadline_ms);
void tls_close(tls_session* s);

}  // namespace orv::platform

#endif
