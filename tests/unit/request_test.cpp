// Request prelude: URL decoding, the parameter and quoting rules, hostile names.
#include "request.h"

#include <gtest/gtest.h>

#include <string>

#include "scramble.h"
#include "scripter/serial.h"

namespace {

using orv::text;

std::string prelude(std::string_view query, bool* agent = nullptr) {
  bool a = false;
  text t = orv::request::build_prelude(query, a);
  if (agent) *agent = a;
  return std::string(t.view());
}

TEST(Request, UrlDecoding) {
  orv::g_kanji_code = orv::k_kanji_sjis;
  struct Row { std::string in; std::string want; };
  const Row rows[] = {
      {"%41%u3042+", "A\x82\xA0 "},
      {"a+b%20c", "a b c"},
      {"%uFEFFx%uFFFE", "x"},
      {"%uD800", " "},          // a lone surrogate has no code page 932 form
      {"100%", "100%"},         // too short for an escape: copied
      {"%4", "%4"},
      {"%u30", std::string("\x03", 1) + "0"},  // not a full %u: read as %HH
      {"%e3%81%82", "\xE3\x81\x82"},
  };
  for (const auto& r : rows) {
    text out;
    orv::request::url_decode(out, r.in.data(), r.in.data() + r.in.size());
    EXPECT_EQ(std::string(out.view()), r.want) << r.in;
  }
}

TEST(Request, PreludeStatements) {
  orv::g_kanji_code = orv::k_kanji_sjis;
  struct Row { std::string query; std::string want; };
  const Row rows[] = {
      {"a=1&b=2", "a=\"1\";b=\"2\";"},
      {"a=1&b=x+y", "a=\"1\";b=\"x y\";"},
      {"flag", "flag=\"\";"},
      {"a=&b=2", "a=\"\";b=\"2\";"},  // an empty field is an empty string
      {"a=1&", "a=\"1\";"},                       // a trailing "&" is harmless
      {"&&a=1", "a=\"1\";"},
      {"", ""},
      {"v=%22%5C%0A%25%7B", "v=\"\\\"\\\\\\n\\%{\";"},
      {"obj.field=1", "obj.field=\"1\";"},
      {"%82%A0=1", "\x82\xA0=\"1\";"},             // a double-byte identifier
  };
  for (const auto& r : rows) EXPECT_EQ(prelude(r.query), r.want) << r.query;
}

TEST(Request, HostileNamesAreSkipped) {
  const char* queries[] = {
      "a;print(9);b=1", "a%3Bprint(9)%3Bb=1", "=1", "a b=1", "a(=1", "a[0]=1", "\"x\"=1",
      "a..b=1", ".a=1", "a.=1", "1a=1", "a%00b=1", "a/*=1",
  };
  for (const char* q : queries) EXPECT_EQ(prelude(q), "") << q;
  EXPECT_EQ(prelude("a;print(9);b=1&ok=2"), "ok=\"2\";");
}

// A parameter may not replace a built-in or turn the prelude into another statement; the
// query text keeps it (Query.getParameter still reads it).
TEST(Request, BuiltinAndKeywordNamesAreSkipped) {
  const char* queries[] = {
      "Head=x", "print=1", "exit=1", "Math.PI=1", "Query=1", "STDOUT=1", "Object=1",
      "if=1", "var.x=1", "true=1", "this=1", "new=1", "USER_ID=1",
  };
  for (const char* q : queries) EXPECT_EQ(prelude(q), "") << q;
  EXPECT_EQ(prelude("Head=x&print=1&exit=1&ok=2"), "ok=\"2\";");
  // Only the leading name decides; names that merely contain a built-in or a keyword are
  // ordinary.
  EXPECT_EQ(prelude("a.print=1&a.if=2&exits=3&Heading=4"),
            "a.print=\"1\";a.if=\"2\";exits=\"3\";Heading=\"4\";");
}

TEST(Request, AgentParameters) {
  bool agent = false;
  EXPECT_EQ(prelude("_METHOD_:f&_ARGS_:[1,2]", &agent), "_METHOD_=\"f\";_ARGS_=[1,2];");
  EXPECT_TRUE(agent);
  EXPECT_EQ(prelude("a=1", &agent), "a=\"1\";");
  EXPECT_FALSE(agent);
}

// A raw value becomes a statement only when it is a serialised data value; anything that can
// run code when evaluated is skipped (the parameter still sets agent mode).
TEST(Request, RawValuesMustBeData) {
  struct Row {
    const char* value;  // URL-decoded raw value
    bool accepted;
  };
  const Row rows[] = {
      {"12", true}, {"-1.5e3", true}, {"0x1F", true}, {"\"a;b\\\"c\"", true}, {"'x'", true},
      {"true", true}, {"null", true}, {"%T", true}, {"%IAJaYAA", true}, {"%SAAAAAA", true},
      {"%SBAAAAA" "YWJj", true}, {"%RAAAAAAAA+D8", true},
      {"[1,\"two\",[3]]", true}, {"{a:1,'b':[2]}", true},
      {"object/*def=0x00000001*/{a:1,self=object/*ref=0x00000001*/{},2,,3}", true},
      {"object/*def=0x00000002:instance*/Foo{super _Object:new Object();,x:1}", true},
      {"object/*ref=0x00000001*/{}", true}, {"enum Color.red{0}", true},
      {"new Date(2011, 7, 26)", true}, {"new Buffer(\"AAEC\")", true},
      // code
      {"f", false}, {"system(\"id\")", false}, {"a=1", false}, {"1;system(1)", false},
      {"1 system(1)", false}, {"1system(1)", false}, {"\"%{system(1)}%\"", false},
      {"\"a\" \"b\"", false}, {"[1,f()]", false}, {"{a:1[0]}", false}, {"{a:1 .x}", false}, {"{a:x}", false},
      {"method0x00000001/*def=0x00000001*/(){system(1);}", false},
      {"#%SBAAAAA" "ZigpOw", false}, {"function f(){}", false}, {"class C{}", false},
      {"expat{system(1)}", false}, {"object{a:1}", false},
      {"object/*def=0x00000001:proxy*/{}", false},
      {"object/*def=0x00000001*/{a:method0x00000002/*def=0x00000002*/(){}}", false},
      {"object/*def=0x00000001*/{a:1}.b", false}, {"new Date(x)", false},
      {"new Foo()", false}, {"%SBAAAAA", false}, {"%I12", false}, {"(1)", false},
      {"1/*x*/", false}, {"", false}, {"[1", false}, {"enum E.x{f()}", false},
  };
  for (const auto& r : rows) EXPECT_EQ(orv::is_data_text(r.value), r.accepted) << r.value;

  bool agent = false;
  EXPECT_EQ(prelude("x:system(%22id%22)&y:[1,2]", &agent), "y=[1,2];");
  EXPECT_TRUE(agent);
  // _METHOD_ may also name the function bare; anything else there is a raw value like others.
  EXPECT_EQ(prelude("_METHOD_:a.b"), "_METHOD_=\"a.b\";");
  EXPECT_EQ(prelude("_METHOD_:%22f%22"), "_METHOD_=\"f\";");
  EXPECT_EQ(prelude("_METHOD_:f()"), "");
}

TEST(Request, HugeQueryIsBuiltWhole) {
  std::string q;
  while (q.size() < (1u << 20)) q += "k=" + std::string(100, 'v') + "&";
  std::string p = prelude(q);
  EXPECT_EQ(p.size(), (q.size() / 103) * 105);  // k=v...& becomes k="v...";
}

TEST(Request, ScriptPathRules) {
  struct Row { const char* in; const char* want; };
  const Row rows[] = {
      {"\"page\"", "page.orv"}, {"page", "page.orv"}, {"a.orv", "a.orv"},
      {"\"\"\"dir/x.txt\"", "dir/x.txt"}, {"", ".orv"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(std::string(orv::request::normalise_script_path(r.in).view()), r.want) << r.in;
}

TEST(Request, PreludeSuffixes) {
  EXPECT_EQ(orv::request::prelude_suffix("localhost"), "!w1 watchdog(30);");
  EXPECT_EQ(orv::request::prelude_suffix("www.example.jp"), "!e+ ;");
  EXPECT_EQ(orv::request::prelude_suffix(nullptr), "");
}

TEST(Scramble, RoundTripNeverStoresZero) {
  std::string plain;
  for (int b = 1; b < 256; ++b) plain += char(b);
  for (int key : {1, 0x37, 0x80, 0xFF}) {
    text stored = orv::scramble(plain.data(), plain.size(), static_cast<unsigned char>(key));
    ASSERT_EQ(stored.length(), plain.size());
    EXPECT_EQ(std::string(stored.view()).find('\0'), std::string::npos) << key;
    std::string buf = "#+" + std::string(1, char(key)) + std::string(stored.view()) + '\0';
    char* end = orv::unscramble(buf.data(), -1);
    EXPECT_EQ(std::string(buf.data(), size_t(end - buf.data())), plain) << key;
  }
  std::string empty = "#+";
  empty.push_back('\0');
  EXPECT_EQ(orv::unscramble(empty.data(), -1), empty.data());
}

TEST(Scramble, Compactor) {
  orv::g_kanji_code = orv::k_kanji_sjis;
  struct Row { std::string in; bool cc; std::string want; };
  const Row rows[] = {
      {"a  =\t\t1;\r\n\r\nb=2;", false, "a = 1;\nb=2;"},
      {"s = \"a  /* b */  c\";", false, "s = \"a  /* b */  c\";"},
      {"s = 'it\\'s  x';", false, "s = 'it\\'s  x';"},
      {"s = \"\x95\x5C\";  x", false, "s = \"\x95\x5C\"; x"},
      {"a; /* gone */ b;", false, "a;  b;"},
      {"a; /* open", false, "a; "},
      {"a; /// keep  this\nb", false, "a; // keep  this\nb"},
      {"a; // gone\nb", true, "a; \nb"},
      {"%%  <p>  x  </p>%%  y", false, "%%  <p>  x  </p>%% y"},
      {"<!--  c  -->  x", true, "<!--  c  --> x"},
      {"<!--  c  -->", false, "<!-- c -->"},
  };
  for (const auto& r : rows) {
    text out = orv::compact(r.in.data(), r.in.size(), r.cc);
    EXPECT_EQ(std::string(out.view()), r.want) << r.in;
  }
}

}  // namespace
