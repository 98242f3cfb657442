// The HTTP client's request text (request line, Host line with a port that is not the
// default, POST for a long query, malformed URLs refused before any connection), the joining
// of redirect locations, and the order of preference of the three reply forms of extern.
#include "scripter/http.h"

#include <gtest/gtest.h>

#include <string>

#include "scripter/extern.h"

using namespace orv;

namespace {

// The fixed lines that every accepted request carries between its request line and its Host line;
// the Referer value is left empty.
constexpr const char* k_fixed =
    "User-Agent: ORV/4.0 (KRU Corporation)\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nReferer: \r\n";

// Rows show the Host line keeping a port only when it differs from the scheme's default: "http" on
// 80 drops it, "https" on 80 keeps it, and a scheme in capitals is still accepted.
TEST(Http, RequestText) {
  struct Row {
    const char* url;
    const char* line;  // null: the URL is refused
    const char* host;
  };
  // Refused rows cover CR or LF anywhere, no "/" after the host, another scheme, an empty host, a
  // port that is not digits or exceeds 65535, and an unclosed IPv6 bracket; spaces are accepted
  // and sent as "%20".
  const Row rows[] = {
      {"http://example.com/", "GET / HTTP/1.0", "example.com"},
      {"HTTP://example.com:80/a?b=1", "GET /a?b=1 HTTP/1.0", "example.com"},
      {"http://example.com:8080/x.orv", "GET /x.orv HTTP/1.0", "example.com:8080"},
      {"https://example.com/", "GET / HTTP/1.0", "example.com"},
      {"https://example.com:8443/", "GET / HTTP/1.0", "example.com:8443"},
      {"https://example.com:80/", "GET / HTTP/1.0", "example.com:80"},
      {"http://[::1]:8080/v6", "GET /v6 HTTP/1.0", "[::1]:8080"},
      {"http://h/a b?c d", "GET /a%20b?c%20d HTTP/1.0", "h"},
      {"http://h/a\r\nX-Injected: 1", nullptr, nullptr},
      {"http://h\n/", nullptr, nullptr},
      {"http://example.com", nullptr, nullptr},  // no "/" after the host
      {"ftp://example.com/", nullptr, nullptr},
      {"http:///path", nullptr, nullptr},
      {"http://example.com:x/", nullptr, nullptr},
      {"http://example.com:70000/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    std::string head, body;
    // A refusal leaves nothing to compare, so the loop moves on; ASSERT stops the test at the
    // first URL whose acceptance is wrong.
    bool made = request_text(r.url, head, body);
    ASSERT_EQ(made, r.line != nullptr) << r.url;
    if (!made) continue;
    // A GET head ends with an empty line and sends no body.
    EXPECT_EQ(head, std::string(r.line) + "\r\n" + k_fixed + "Host: " + r.host + "\r\n\r\n") << r.url;
    EXPECT_EQ(body, "") << r.url;
  }
}

// A long query moves into the body, and Content-Length counts it, here 2 + 2000 = 2002 bytes.
TEST(Http, LongQueryIsPosted) {
  std::string query = "q=" + std::string(2000, 'x');
  std::string head, body;
  ASSERT_TRUE(request_text("http://h/p.orv?" + query, head, body));
  EXPECT_EQ(head, std::string("POST /p.orv HTTP/1.0\r\n") + k_fixed + "Host: h\r\nContent-Length: " +
                      std::to_string(query.size()) + "\r\n\r\n");
  EXPECT_EQ(body, query);
  // A path of 1,024 bytes with its query is posted; one byte less, or no query, stays a GET.
  ASSERT_TRUE(request_text("http://h/" + std::string(1021, 'p') + "?q", head, body));
  EXPECT_EQ(head.substr(0, 5), "POST ");
  EXPECT_EQ(body, "q");
  ASSERT_TRUE(request_text("http://h/" + std::string(1020, 'p') + "?q", head, body));
  EXPECT_EQ(head.substr(0, 4), "GET ");
  // Without a "?" there is nothing to post, so even a 3,001-byte path is sent as a GET.
  ASSERT_TRUE(request_text("http://h/" + std::string(3000, 'p'), head, body));
  EXPECT_EQ(head.substr(0, 4), "GET ");
}

TEST(Http, MalformedUrlFailsWithoutConnecting) {
  std::string reply, error;
  // The URL has no "/" after the host, so request_text refuses it and the fetch reports an open
  // failure without ever trying port 1.
  EXPECT_EQ(http_fetch("http://127.0.0.1:1", reply, error), k_fetch_open_failed);
  EXPECT_EQ(error, "malformed URL");
}

TEST(Http, RedirectLocation) {
  struct Row {
    const char* reply;
    const char* from;
    const char* to;
  };
  // Rows show the rules: an absolute Location is kept whole, the field name matches in any case
  // after leading blanks, "/..." keeps the scheme, host and port, a relative name replaces the
  // last path segment while slashes in the query are ignored, the value stops at a space, and a
  // Location in the body or left empty gives "".
  const Row rows[] = {
      {"HTTP/1.0 302 Found\r\nLocation: http://other/x\r\n\r\n", "http://h/a/b", "http://other/x"},
      {"HTTP/1.0 302 Found\r\nlocation:   /root?q=1\r\n\r\n", "https://h:8443/a/b?z=/y", "https://h:8443/root?q=1"},
      {"HTTP/1.0 302 Found\r\nLocation: next.orv\r\n\r\n", "http://h/a/b.orv?z=/y/w", "http://h/a/next.orv"},
      {"HTTP/1.0 302 Found\r\nLocation: x y\r\n\r\n", "http://h/", "http://h/x"},
      {"HTTP/1.0 302 Found\r\nServer: x\r\n\r\nLocation: /body", "http://h/", ""},
      {"HTTP/1.0 302 Found\r\nLocation:\r\n\r\n", "http://h/", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(redirect_location(r.reply, r.from), r.to) << r.reply;
}

TEST(Extern, ReplyForms) {
  struct Row {
    const char* body;
    const char* value;  // null: none found
    const char* label;
  };
  // Preference: a marker inside an HTML comment (case1) beats a bare "%%ORV:" (case2), which beats
  // <VALUE> (case3); a bare marker with no closing "%%" runs to the end, and an unclosed <VALUE>
  // finds nothing.
  const Row rows[] = {
      {"<SCRIPT>history.back();</SCRIPT>\n<!-- %%ORV:[1,2]%% -->", "[1,2]", "extern/case1"},
      {"x %%ORV:\"a\"%% y", "\"a\"", "extern/case2"},
      {"x %%ORV:7", "7", "extern/case2"},
      {"<VALUE>3</VALUE>", "3", "extern/case3"},
      {"<VALUE>3</VALUE> %%ORV:4%%", "4", "extern/case2"},
      {"<VALUE>3</VALUE> <!-- %%ORV:5%% --> %%ORV:6%%", "5", "extern/case1"},
      {"<VALUE>3", nullptr, nullptr},
      {"plain page", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    std::string_view value, label;
    bool found = find_reply_value(r.body, value, label);
    ASSERT_EQ(found, r.value != nullptr) << r.body;
    if (!found) continue;
    EXPECT_EQ(value, r.value) << r.body;
    EXPECT_EQ(label, r.label) << r.body;
  }
}

}  // namespace
