// URL: splitting addresses (with and without port, path, query or protocol) and rebuilding
// them, the part methods on instances and on the class, and the form encoding both ways,
// "%u" units and "%00" included.
#include "scripter/url.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "scripter/error.h"

using namespace orv;

namespace {

std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

TEST(Url, ParsesAndRebuilds) {
  struct Row {
    const char* address;
    const char* protocol;
    const char* host;
    int32_t port;
    const char* path;
    const char* query;
    const char* rebuilt;  // null: the address itself
  };
  const Row rows[] = {
      {"http://example.com:8080/a/b.orv?x=1&y=2", "http", "example.com", 8080, "/a/b.orv",
       "x=1&y=2", nullptr},
      {"http://example.com/a", "http", "example.com", -1, "/a", "", nullptr},
      {"https://h/", "https", "h", -1, "/", "", nullptr},
      {"http://h/p?", "http", "h", -1, "/p", "", "http://h/p"},
      {"http://h/p?a?b", "http", "h", -1, "/p", "a?b", nullptr},
      {"http://h:81", "http", "h", 81, "", "", nullptr},
      {"http://h", "http", "h", -1, "", "", nullptr},
      {"http://h:x/", "http", "h", 0, "/", "", "http://h:0/"},
      {"http://h/a:b", "http", "h", -1, "/a:b", "", nullptr},  // a colon after "/" is path
      {"h:80/p", "", "h", 80, "/p", "", "://h:80/p"},
      {"", "", "", -1, "", "", "://"},
  };
  for (const auto& r : rows) {
    url_data u = parse_url(r.address);
    EXPECT_EQ(str(u.protocol), r.protocol) << r.address;
    EXPECT_EQ(str(u.host), r.host) << r.address;
    EXPECT_EQ(u.port, r.port) << r.address;
    EXPECT_EQ(str(u.path), r.path) << r.address;
    EXPECT_EQ(str(u.query), r.query) << r.address;
    EXPECT_EQ(str(url_text(u)), r.rebuilt ? r.rebuilt : r.address);
  }
}

TEST(Url, FormEncoding) {
  struct Row {
    std::string plain;
    std::string encoded;
  };
  const Row rows[] = {
      {"a b.c", "a+b%2Ec"},
      {"AZaz09@-*_", "AZaz09@-*_"},
      {"+/%&=~", "%2B%2F%25%26%3D%7E"},
      {std::string("\0\x82\xA0\xFF", 4), "%00%82%A0%FF"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(str(form_encode(r.plain)), r.encoded);
    EXPECT_EQ(str(form_decode(r.encoded)), r.plain) << r.encoded;
  }
  // "%u" units decode into the current kanji code, so the same unit gives 0x82 0xA0 under
  // Shift_JIS and 0xA4 0xA2 under EUC-JP.
  g_kanji_code = k_kanji_sjis;
  struct Decode {
    std::string encoded;
    std::string plain;
  };
  const Decode decodes[] = {
      {"%41%u3042+", "A\x82\xA0 "},
      {"%4a%4A", "JJ"},  // either case
      {"a%00b", std::string("a\0b", 3)},  // the zero byte is kept, the text is not cut
      {"%2B+", "+ "},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%u30", "%u30"},
      {"%uZZZZ", "%uZZZZ"},
  };
  for (const auto& d : decodes) EXPECT_EQ(str(form_decode(d.encoded)), d.plain) << d.encoded;
  g_kanji_code = k_kanji_euc;
  EXPECT_EQ(str(form_decode("%u3042")), "\xA4\xA2");
  // Puts the shared code back to unknown so later tests start undecided.
  g_kanji_code = k_kanji_unknown;
}

class UrlMethods : public ::testing::Test {
 protected:
  // The URL and URI classes are looked up by builtin_search, so the builtins are installed before
  // each test.
  void SetUp() override { install_builtins(); }
  static variant call(variable* on, std::string_view name,
                      std::initializer_list<variant> values = {}) {
    // Resolves the method by name on the given object or class, collects the values into an
    // argument list, and returns what the call stores.
    variable* m = on->resolve(name, false, false);
    EXPECT_NE(m, nullptr) << name;
    argument args;
    for (const variant& v : values) args.append(v);
    variant out;
    m->call(out, &args, nullptr);
    return out;
  }
};

TEST_F(UrlMethods, PartsOnInstancesAndTheClass) {
  // URL and URI must behave identically.
  for (const char* cls : {"URL", "URI"}) {
    argument args;
    args.append(variant("http://a.example:81/x?q=1"));
    variable holder;
    // Storing the new instance in a variable keeps it alive while its methods are called.
    holder.store(variant(static_cast<variable*>(builtin_search(cls)->as_object()->new_instance(&args))));
    variable* u = holder.value().entity();
    EXPECT_EQ(str(call(u, "host").as_string()), "a.example");
    EXPECT_EQ(call(u, "port").as_int(), 81);
    // A part method with an argument replaces that part and returns the new value.
    EXPECT_EQ(str(call(u, "host", {variant("b.example")}).as_string()), "b.example");
    EXPECT_EQ(call(u, "port", {variant(int32_t(-1))}).as_int(), -1);
    EXPECT_EQ(str(call(u, "port", {variant("9")}).to_text()), "-1");  // only an int replaces
    call(u, "protocol", {variant("https")});
    call(u, "path", {variant("/y")});
    // An empty query drops the "?", and a missing port is left out of toString.
    call(u, "query", {variant("")});
    EXPECT_EQ(str(call(u, "toString").as_string()), "https://b.example/y");
    EXPECT_EQ(str(call(u, "encode", {variant("a b")}).as_string()), "a+b");
    variable* klass = builtin_search(cls);
    // On the class itself, a part method returns null, while encode and decode still work.
    EXPECT_TRUE(call(klass, "host").is_null());
    EXPECT_EQ(str(call(klass, "decode", {variant("a+b%21")}).as_string()), "a b!");
  }
  argument address;
  address.append(variant("http://c.example:8/z"));
  variable original;
  original.store(variant(static_cast<variable*>(builtin_search("URL")->as_object()->new_instance(&address))));
  variable copy;
  // The clone keeps port 8 after the original's port changes, so the two share no fields.
  copy.store(variant(static_cast<variable*>(original.value().entity()->as_object()->clone_object())));
  call(original.value().entity(), "port", {variant(int32_t(9))});
  EXPECT_EQ(str(call(copy.value().entity(), "toString").as_string()), "http://c.example:8/z");

  variable holder;
  // With no arguments, the instance is empty and rebuilds as "://" with port -1.
  holder.store(variant(static_cast<variable*>(builtin_search("URL")->as_object()->new_instance(nullptr))));
  EXPECT_EQ(str(call(holder.value().entity(), "toString").as_string()), "://");
  EXPECT_EQ(call(holder.value().entity(), "port").as_int(), -1);
}

}  // namespace
