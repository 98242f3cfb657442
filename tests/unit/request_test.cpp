// Request prelude: URL decoding, the parameter and quoting rules, hostile names.
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// ---- multipart forms ----

std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "") {
  return "Content-Disposition: form-data; " + disposition + "\r\n" + extra_headers + "\r\n" +
         content;
}

std::string multipart_body(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string body;
  for (const std::string& p : parts) body += "--" + boundary + "\r\n" + p + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

std::string describe(const std::vector<orv::request::form_part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string(p.name.view());
    if (p.is_file) out += "<" + std::string(p.file_name.view()) + ">";
    out += "=" + p.content + "|";
  }
  return out;
}

TEST(Request, MultipartParts) {
  const std::string nul("a\0b", 3);
  struct Row {
    std::string content_type;
    std::string body;
    std::string want;
  };
  const std::string ct = "multipart/form-data; boundary=----b-1";
  const Row rows[] = {
      {ct, multipart_body("----b-1", {part("name=\"a\"", "1"), part("name=\"b\"", "x y")}),
       "a=1|b=x y|"},
      // Files keep every byte: zeros, line ends, and text that looks like the boundary.
      {ct,
       multipart_body("----b-1", {part("name=\"f\"; filename=\"x.bin\"", nul + "\r\n--b-1\r\n",
                                       "Content-Type: application/octet-stream\r\n")}),
       "f<x.bin>=" + nul + "\r\n--b-1\r\n|"},
      // The boundary at a line start but followed by more than blanks is content too.
      {ct, multipart_body("----b-1", {part("name=\"t\"", "x\r\n------b-1x\r\n------b-1 y")}),
       "t=x\r\n------b-1x\r\n------b-1 y|"},
      {ct, "------b-1 \t\r\n" + part("name=\"t\"", "z") + "\n------b-1--", "t=z|"},
      {ct, multipart_body("----b-1", {part("name=\"e\"; filename=\"empty.txt\"", "")}),
       "e<empty.txt>=|"},
      // An empty file name (no file chosen) and a nameless part are left out.
      {ct, multipart_body("----b-1", {part("name=\"f\"; filename=\"\"", "zz"), part("x=1", "q"),
                                      part("name=\"\"", "q"), part("name=\"k\"", "v")}),
       "k=v|"},
      // A later part of the same name replaces an earlier one in its place.
      {ct, multipart_body("----b-1", {part("name=\"a\"", "1"), part("name=\"b\"", "2"),
                                      part("name=\"a\"", "3")}),
       "a=3|b=2|"},
      // Quoted boundary, unquoted parameters, header names in any case, LF line ends.
      {"Multipart/Form-Data; boundary=\"q q\"; charset=x",
       "--q q\nCONTENT-DISPOSITION: form-data; name=u; filename = \"a\\\"b\"\n\nbody\n--q q--\n",
       "u<a\"b>=body|"},
      {"multipart/form-data", multipart_body("b", {part("name=\"a\"", "1")}), ""},
      {"multipart/form-data; boundary=zz", multipart_body("b", {part("name=\"a\"", "1")}), ""},
      // A preamble before the first delimiter, and a body cut off inside a part.
      {"multipart/form-data; boundary=b",
       "preamble\r\n" + multipart_body("b", {part("name=\"a\"", "1")}), "a=1|"},
      {"multipart/form-data; boundary=b", "--b\r\n" + part("name=\"a\"", "1") + "\r\n--b\r\n" +
                                              part("name=\"c\"", "never ends"),
       "a=1|"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"",
       ""},
      {"multipart/form-data; boundary=b", "", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(describe(orv::request::parse_multipart(r.content_type, r.body)), r.want)
        << r.body;
}

TEST(Request, MultipartStatementsKeepNamesInLiterals) {
  orv::g_kanji_code = orv::k_kanji_sjis;
  std::vector<orv::request::form_part> parts(6);
  parts[0].name = text("note");
  parts[0].content = "\x82\xA0 \"%{x}\"";
  parts[1].name = text("up");
  parts[1].is_file = true;
  parts[1].file_name = text("a\".bin");
  parts[1].content = std::string("\0\xFF", 2);
  parts[2].name = text("a;system(\"x\")");
  parts[2].content = "1";
  parts[3].name = text("Head");
  parts[3].content = "2";
  parts[4].name = text("exit");
  parts[4].content = "3";
  parts[5].name = text("a.b");
  parts[5].content = "4";
  std::string s(orv::request::multipart_statements(parts).view());
  EXPECT_EQ(s,
            "Query.setHash({});"
            "Query.getHash()[\"note\"]=\"\x82\xA0 \\\"\\%{x}\\\"\";"
            "Query.getHash()[\"up\"]={name:\"a\\\".bin\",body:new Buffer(\"#$AgAAAP8\")};"
            "Query.getHash()[\"a;system(\\\"x\\\")\"]=\"1\";"
            "Query.getHash()[\"Head\"]=\"2\";"
            "Query.getHash()[\"exit\"]=\"3\";"
            "Query.getHash()[\"a.b\"]=\"4\";"
            // Globals only for names a urlencoded form could set.
            "note=Query.getParameter(\"note\");"
            "up=Query.getParameter(\"up\");"
            "a.b=Query.getParameter(\"a.b\");"
            "Query.setValue(\"note=%82%A0+%22%25%7Bx%7D%22&a%3Bsystem%28%22x%22%29=1&Head=2&"
            "exit=3&a%2Eb=4\");");
  EXPECT_EQ(std::string(orv::request::multipart_statements({}).view()), "");
  orv::g_kanji_code = orv::k_kanji_unknown;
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
