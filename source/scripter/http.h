// The HTTP/1.0 client: one request per connection, over TCP or, for "https://", over TLS with
// the peer's certificate and host name verified. The whole reply, headers included, is read
// into memory up to a bound.
//
// Every fetch is bounded in time: connecting (TLS handshake included) may take at most
// k_connect_timeout_ms, and the whole fetch at most the overall time-out (k_fetch_timeout_ms,
// or ORV_FETCH_TIMEOUT seconds from the environment). A peer that overruns either is a
// failure with the status of the step it was in.
#ifndef ORV_SCRIPTER_HTTP_H
#define ORV_SCRIPTER_HTTP_H

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

inline constexpr double k_connect_timeout_ms = 10000;
inline constexpr double k_fetch_timeout_ms = 30000;
// A reply larger than this is cut off and the fetch fails with k_fetch_receive_failed.
inline constexpr size_t k_reply_limit = size_t(64) << 20;

// Statuses of a fetch besides 0 (a 2xx answer) and the HTTP status of any other answer.
inline constexpr int k_fetch_open_failed = -1;     // URL, name, connection or TLS failure
inline constexpr int k_fetch_send_failed = -2;
inline constexpr int k_fetch_receive_failed = -3;  // also a time-out, or a reply too large

// The overall time-out of one fetch in milliseconds.
double fetch_timeout_ms();

// Fetches `url` ("http://" or "https://", a path required after the host) into `reply`,
// headers included; with `headers_only` nothing is read back. Returns the status; on a
// failure `error` says why. A path of 1,024 bytes or more with a query is sent as a POST of
// the query.
int http_fetch(std::string_view url, std::string& reply, std::string& error,
               bool headers_only = false);

// "http://host[:port]" of the page being served (HTTPS, SERVER_NAME, SERVER_PORT); empty when
// not under a web server.
std::string page_origin();

// The path of the page being served: SCRIPT_NAME, or PATH_INFO when the server ran the page
// through a handler that SCRIPT_NAME names.
std::string page_path();

// The text after the header of a reply ("\r\n\r\n", or "\n\n" from a lax server).
std::string_view reply_body(std::string_view reply);
std::string_view reply_head(std::string_view reply);

// The request `url` is fetched with: its header and its body (empty unless a long query is
// posted). False when the URL is malformed.
bool request_text(std::string_view url, std::string& head, std::string& body);

// Where a redirect answer points: its Location value joined to `from`, the URL that gave it
// (a "/" path to its scheme and host, any other relative one to its folder). Empty when the
// answer names no location.
std::string redirect_location(std::string_view reply, std::string_view from);

// Plugs the fetch into the loading of sources named by URL.
void install_http();

}  // namespace orv

#endif
