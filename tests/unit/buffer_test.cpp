// Buffer: construction, the getters and setters with their bounds (a refused access changes
// nothing), strings and hexadecimal patterns, filling, inserting and removing with positions
// out of range, searches, checksums, bits, code conversions, Base64 with "@" runs and the SBS
// form with hostile counts. Each table row is one call on a fresh buffer made from its bytes.
#include "scripter/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "document.h"
#include "scripter/array.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"

using namespace orv;

namespace {

// Collects every text the document diagnostic writer receives. It is cleared in SetUp and again
// before each Setters row, then compared whole against lists such as {"Type mismatch"} or {"No
// enough Buffer memorys"}.
std::vector<std::string> g_diagnostics;
// Collects every message sent to g_report_sink; the sink's bool argument is ignored. Tests expect
// it to stay empty unless a row is meant to report.
std::vector<std::string> g_reports;

// Builds the std::string from pointer and length, so zero bytes inside a text are kept rather than
// ending the copy.
std::string str(const text& t) { return std::string(t.c_str(), t.length()); }

// "TYPE:value" with strings quoted: one comparable text for a result.
std::string show(const variant& v) {
  // A value that holds a Buffer is shown as "BUFFER" and never turned into text. Any other value
  // becomes its upper-case type name, a colon, and to_text with strings quoted. For example, the
  // string ab plus a newline shows as STRING:"ab\n".
  if (buffer_of(v)) return "BUFFER";
  return str(v.upper_type_name()) + ":" + str(v.to_text(nullptr, true));
}

// Passing true gives the spaced form, such as "61 41", which every byte comparison here expects;
// an empty input gives "". The getHexPtn rows show the unspaced form "0AFF" that the method itself
// returns without its third argument.
std::string hex(std::string_view bytes) {
  return hex_pattern_text(bytes.data(), bytes.size(), true);
}

// A Buffer instance kept alive by its holder for the length of one test step.
struct held {
  // Storing the value in a variable keeps the instance referenced for as long as this helper
  // lives.
  variable holder;
  explicit held(const variant& v) { holder.store(v); }
  // Makes a fresh Buffer holding exactly these bytes, with the given capacity, through
  // new_buffer_value.
  held(std::string_view bytes, int32_t capacity)
      : held(new_buffer_value(bytes.data(), bytes.size(), size_t(capacity))) {}
  variant value() const { return holder.value(); }
  // Dereferences buffer_of without checking it, so b(), bytes() and shape() may only be used while
  // the held value is a Buffer.
  buffer_data& b() const { return *buffer_of(holder.value()); }
  // Copies exactly length bytes, so the zero tail up to the capacity is never part of the
  // comparison.
  std::string bytes() const { return std::string(b().data, size_t(b().length)); }
  // "length/index/capacity"
  std::string shape() const {
    // For example, "3/2/50" means length 3, index 2 and capacity 50.
    return std::to_string(b().length) + "/" + std::to_string(b().index) + "/" +
           std::to_string(b().capacity);
  }
  // Resolves the method by name on the instance's own entity, builds the argument list in the
  // order given, and calls it. A missing method records a test failure and returns a null variant
  // instead of calling through a null pointer.
  variant call(std::string_view name, std::initializer_list<variant> values = {}) const {
    variable* m = holder.value().entity()->resolve(name, false, false);
    EXPECT_NE(m, nullptr) << name;
    if (!m) return variant();
    argument args;
    for (const variant& v : values) args.append(v);
    variant out;
    m->call(out, &args, nullptr);
    return out;
  }
};

// The same call, resolved on the Buffer class found by builtin_search. It is used for class-level
// functions such as decode64, encode64 and toUTF8, which take their input as arguments rather than
// from an instance.
variant call_class(std::string_view name, std::initializer_list<variant> values) {
  variable* m = builtin_search("Buffer")->resolve(name, false, false);
  EXPECT_NE(m, nullptr) << name;
  argument args;
  for (const variant& v : values) args.append(v);
  variant out;
  m->call(out, &args, nullptr);
  return out;
}

// Runs the class constructor through new_instance. The caller wraps the result in held so the
// instance stays referenced.
variant construct(std::initializer_list<variant> values) {
  argument args;
  for (const variant& v : values) args.append(v);
  object* inst = builtin_search("Buffer")->as_object()->new_instance(&args);
  return variant(static_cast<variable*>(inst));
}

// Builds the text with an explicit length, so zero bytes and high bytes such as 0xFF are part of
// it.
variant bytes_text(std::string_view s) { return variant(text(s.data(), s.size())); }

class Buffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builtins are installed before every test so builtin_search("Buffer") can find the class.
    install_builtins();
    g_diagnostics.clear();
    g_reports.clear();
    g_report_sink = [](std::string_view m, bool) { g_reports.emplace_back(m); };
    document::set_diagnostic_writer(
        [](const char* b, size_t n) { g_diagnostics.emplace_back(b, n); });
    // The conversion rows assume Shift_JIS texts. CodeConversions switches to EUC-JP near its end,
    // and TearDown resets the code so no test inherits it.
    g_kanji_code = k_kanji_sjis;
    // A pending exception left by an earlier test would otherwise make the first call of this one
    // look refused.
    clear_exception();
  }
  void TearDown() override {
    g_report_sink = nullptr;
    document::set_diagnostic_writer(nullptr);
    g_kanji_code = k_kanji_unknown;
    clear_exception();
  }
  // Formats the pending exception as "class:message", for example "RuntimeException:OutOfBounds",
  // and clears it, so the next call starts with nothing pending.
  static std::string pending() {
    std::string p = str(g_pending.class_name) + ":" + str(g_pending.message);
    clear_exception();
    return p;
  }
};

// ---- construction ----

TEST_F(Buffer, Construction) {
  struct Row {
    std::vector<variant> args;
    std::string shape;  // length/index/capacity
    std::string bytes;
  };
  const std::string run(48, '\0');  // "@A8": symbol A, count 8 + 4 = 60 + 4 groups of zeros
  // A number argument sets the capacity: real values are truncated (10.9 gives 10), while zero,
  // negative, bool and null all fall back to 1024. A plain string is decoded as Base64, and in
  // these rows the capacity equals the text's length ("QUJD" gives 4, "QU JD==" gives 7), except
  // the run row, which sizes to its 48 decoded bytes. Strings starting "#$" are read as the
  // serialised form, which carries its own capacity.
  const Row rows[] = {
      {{}, "0/0/1024", ""},
      {{int32_t(0)}, "0/0/1024", ""},
      {{int32_t(-5)}, "0/0/1024", ""},
      {{int32_t(10)}, "0/0/10", ""},
      {{10.9}, "0/0/10", ""},
      {{true}, "0/0/1024", ""},  // no size: the default, not an error
      {{variant()}, "0/0/1024", ""},
      {{variant("QUJD")}, "3/0/4", "ABC"},
      {{variant("QU JD==")}, "3/0/7", "ABC"},  // other characters are skipped
      {{variant("@A8")}, "48/0/48", run},      // sized from what it decodes to
      {{variant("#$AAQAQUJD")}, "3/0/1024", "ABC"},  // the serialised form: capacity first
      {{variant("#$AAQA")}, "0/0/1024", ""},
      {{variant("#$AAEAQUJD")}, "3/0/256", "ABC"},
      {{variant("#$AAAAQUJD")}, "3/0/3", "ABC"},  // no capacity asked: the content's size
  };
  // Each row constructs through new_instance directly, and none of them may send a report.
  for (const auto& r : rows) {
    argument args;
    for (const variant& v : r.args) args.append(v);
    held h(variant(static_cast<variable*>(builtin_search("Buffer")->as_object()->new_instance(&args))));
    EXPECT_EQ(h.shape(), r.shape) << r.shape << " " << r.bytes;
    EXPECT_EQ(h.bytes(), r.bytes);
  }
  EXPECT_TRUE(g_reports.empty());

  // Constructing from another Buffer copies its length, index and capacity. The index is set by
  // hand to 2 so the copy can be seen to keep it.
  held source("xyz", 50);
  source.b().index = 2;
  held copy(construct({source.value()}));
  EXPECT_EQ(copy.shape(), "3/2/50");
  EXPECT_EQ(copy.bytes(), "xyz");
  // Writing into the copy at position 0 must leave the source's bytes as they were.
  copy.call("putByte", {int32_t('X'), int32_t(0)});
  EXPECT_EQ(source.bytes(), "xyz");  // a copy, not a view

  held array(variant(static_cast<variable*>(new Array())));
  // Any object that is not a Buffer is refused with exactly one report.
  held refused(construct({array.value()}));
  EXPECT_EQ(g_reports, std::vector<std::string>{"Argument is not a Buffer object"});
}

// Round-trips the serialised form three ways: buffer_serial_text writes it, buffer_text_content
// returns the content and sets capacity through its out parameter, and the constructor rebuilds an
// equal Buffer from it. The rows cover empty content, zero and 0xFF bytes, a run of 0x5C bytes,
// and capacities up to 0xFFFFFF.
TEST_F(Buffer, SerialisedFormReadsBackCapacityAndContent) {
  struct Row {
    std::string bytes;
    int32_t capacity;
  };
  const Row rows[] = {
      {"", 1024}, {"a", 1}, {"ab", 5000}, {std::string("\0\xFF\x80 z", 5), 70000},
      {std::string(300, '\x5C'), 0xFFFFFF},
  };
  for (const auto& r : rows) {
    held h(r.bytes, r.capacity);
    std::string form = buffer_serial_text(h.b());
    int64_t capacity = 0;
    EXPECT_EQ(buffer_text_content(form, capacity), r.bytes);
    EXPECT_EQ(capacity, r.capacity);
    held back(construct({bytes_text(form)}));
    EXPECT_EQ(back.bytes(), r.bytes);
    EXPECT_EQ(back.b().capacity, r.capacity);
  }
}

// ---- getters and setters ----

TEST_F(Buffer, Getters) {
  struct Row {
    std::string bytes;
    const char* method;
    std::vector<variant> args;
    std::string want;  // show() of the result; "OOB" for OutOfBounds
    int32_t index_after;
  };
  const std::string ff4("\xFF\xFF\xFF\xFF", 4);
  // With no usable position argument (none, a negative number or a string), a getter reads at the
  // current index. An integer position reads there instead. Either way the index moves just past
  // the bytes read, so getByte at 1 leaves it at 2. Values are little-endian: "\xFF\x7F" gives
  // 0x7FFF = 32767, and bytes 02 03 at position 1 give 0x0302 = 770. getUINT32R returns a REAL,
  // because 4294967295 does not fit an INT.
  const Row rows[] = {
      {"\x7F\x80", "getByte", {}, "INT:127", 1},
      {"\x7F\x80", "getByte", {int32_t(1)}, "INT:128", 2},
      {"\x7F\x80", "getByte", {int32_t(2)}, "OOB", 0},
      {"\x7F\x80", "getByte", {int32_t(-1)}, "INT:127", 1},  // negative: the index stays
      {"\x7F\x80", "getByte", {"1"}, "INT:127", 1},          // another type: the same
      {"", "getByte", {}, "OOB", 0},
      {"\xFF\x7F", "getShort", {}, "INT:32767", 2},
      {std::string("\x00\x80", 2), "getShort", {}, "INT:-32768", 2},
      {std::string("\x00\x80", 2), "getUINT16", {}, "INT:32768", 2},
      {"\xFF", "getShort", {}, "OOB", 0},
      {"\x01\x02\x03", "getShort", {int32_t(2)}, "OOB", 0},
      {"\x01\x02\x03", "getUINT16", {int32_t(1)}, "INT:770", 3},
      {ff4, "getLong", {}, "INT:-1", 4},
      {ff4, "getUINT32R", {}, "REAL:4294967295", 4},
      {ff4, "getUINT32R", {int32_t(1)}, "OOB", 0},  // bounded like every getter
      {"\xFF\xFF\xFF", "getUINT32R", {}, "OOB", 0},
      {ff4, "getLong", {int32_t(1)}, "OOB", 0},
      {std::string("\x00\x00\xC0\x3F", 4), "getFloat", {}, "REAL:1.5", 4},
      {std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8), "getDouble", {}, "REAL:1.5", 8},
      {std::string("\x00\x00\x00\x00\x00\x00\xF8", 7), "getDouble", {}, "OOB", 0},
      // Positions far out of range are refused, not wrapped.
      {ff4, "getLong", {int32_t(INT32_MAX)}, "OOB", 0},
      {ff4, "getDouble", {int32_t(INT32_MAX - 3)}, "OOB", 0},
  };
  // Each row runs on a fresh buffer with capacity 16 and index 0. That is why refused rows expect
  // the index to stay at 0.
  for (const auto& r : rows) {
    held h(r.bytes, 16);
    variant v;
    {
      argument args;
      for (const variant& a : r.args) args.append(a);
      variable* m = h.value().entity()->resolve(r.method, false, false);
      m->call(v, &args, nullptr);
    }
    // An out-of-bounds read shows up as g_unwinding. The comma expression calls pending() only to
    // clear the exception, and yields "OOB"; a refused getter must also return null.
    std::string got = g_unwinding ? (pending(), "OOB") : show(v);
    if (got == "OOB") {
      EXPECT_TRUE(v.is_null());
    }
    EXPECT_EQ(got, r.want) << r.method << " " << hex(r.bytes);
    EXPECT_EQ(h.b().index, r.index_after) << r.method << " " << hex(r.bytes);
    // No getter, refused or not, may change the content.
    EXPECT_EQ(h.bytes(), r.bytes);
  }
}

TEST_F(Buffer, OutOfBoundsIsARuntimeException) {
  // The buffer is empty, so even getByte at index 0 is out of bounds; the refusal is a
  // RuntimeException whose message is OutOfBounds.
  held h("", 4);
  h.call("getByte");
  EXPECT_EQ(pending(), "RuntimeException:OutOfBounds");
}

TEST_F(Buffer, Setters) {
  struct Row {
    int32_t capacity;
    std::string bytes;
    const char* method;
    std::vector<variant> args;
    std::string want_bytes;  // hex, spaced
    std::string shape;       // length/index/capacity after
    bool refused;            // OutOfBounds, nothing changed
    bool mismatch;           // "Type mismatch" written
  };
  // putByte keeps only the low eight bits, so 0x1FF writes FF. A bool, real or string value writes
  // "Type mismatch" and still writes a byte: 01 for true, 00 for 2.7 and "9". putShort of -2
  // writes FE FF, low byte first. Any write that would end past the capacity is refused and the
  // index stays at 0: putShort at 3 needs bytes 3 and 4 of a capacity-4 buffer, and putLong needs
  // 4 bytes, which a capacity-3 buffer lacks.
  const Row rows[] = {
      {4, "", "putByte", {int32_t(0x1FF)}, "FF", "1/1/4", false, false},
      {4, "ab", "putByte", {int32_t(0x41), int32_t(1)}, "61 41", "2/2/4", false, false},
      // Past the length: the gap is zeros and the length follows.
      {4, "", "putByte", {int32_t(7), int32_t(2)}, "00 00 07", "3/3/4", false, false},
      // At the capacity: refused before anything moves; the buffer does not grow.
      {4, "ab", "putByte", {int32_t(7), int32_t(4)}, "61 62", "2/0/4", true, false},
      {4, "ab", "putByte", {int32_t(7), int32_t(INT32_MAX)}, "61 62", "2/0/4", true, false},
      {4, "", "putByte", {true}, "01", "1/1/4", false, true},
      {4, "", "putByte", {2.7}, "00", "1/1/4", false, true},
      {4, "", "putByte", {"9"}, "00", "1/1/4", false, true},
      {4, "", "putShort", {int32_t(-2)}, "FE FF", "2/2/4", false, false},
      {4, "", "putShort", {int32_t(1), int32_t(3)}, "", "0/0/4", true, false},
      {4, "", "putShort", {int32_t(0x0102), int32_t(2)}, "00 00 02 01", "4/4/4", false, false},
      {4, "", "putLong", {int32_t(0x01020304)}, "04 03 02 01", "4/4/4", false, false},
      {4, "", "putLong", {int32_t(1), int32_t(1)}, "", "0/0/4", true, false},
      {3, "", "putLong", {int32_t(1)}, "", "0/0/3", true, false},
      {8, "", "putFloat", {1.5}, "00 00 C0 3F", "4/4/8", false, false},
      {8, "", "putFloat", {int32_t(3)}, "00 00 00 00", "4/4/8", false, true},
      {8, "", "putDouble", {1.5}, "00 00 00 00 00 00 F8 3F", "8/8/8", false, false},
      {8, "", "putDouble", {1.5, int32_t(1)}, "", "0/0/8", true, false},
  };
  for (const auto& r : rows) {
    held h(r.bytes, r.capacity);
    g_diagnostics.clear();
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    // The refusal flag is captured before clear_exception runs, so each row is judged by its own
    // call alone.
    bool refused = g_unwinding;
    clear_exception();
    std::string label = std::string(r.method) + " -> " + r.want_bytes;
    EXPECT_EQ(refused, r.refused) << label;
    // A successful setter returns the buffer itself (the same entity), while a refused one returns
    // null.
    EXPECT_EQ(refused ? v.is_null() : v.entity() == h.value().entity(), true) << label;
    EXPECT_EQ(hex(h.bytes()), r.want_bytes) << label;
    EXPECT_EQ(h.shape(), r.shape) << label;
    EXPECT_EQ(g_diagnostics, r.mismatch ? std::vector<std::string>{"Type mismatch"}
                                        : std::vector<std::string>{})
        << label;
  }
}

TEST_F(Buffer, IndexLengthAndResolvedMembers) {
  held h("abc", 10);
  // With an argument, index returns the index as it was before the call. Only 0 to the capacity is
  // accepted: 11 and -1 leave it at 10, and a non-number sets it to 0.
  EXPECT_EQ(show(h.call("index", {int32_t(10)})), "INT:0");
  EXPECT_EQ(show(h.call("index", {int32_t(11)})), "INT:10");  // past the capacity: unchanged
  EXPECT_EQ(show(h.call("index", {int32_t(-1)})), "INT:10");
  EXPECT_EQ(show(h.call("index", {"x"})), "INT:10");  // another type sets 0
  EXPECT_EQ(show(h.call("index")), "INT:0");
  EXPECT_EQ(show(h.call("length")), "INT:3");
  EXPECT_EQ(show(h.call("maxLength")), "INT:10");
  // The text form lists index, length and maxLength, in that order.
  EXPECT_EQ(show(h.call("toString")), "STRING:\"instance Buffer{index=0,length=3,maxLength=10}\"");
  variant v;
  // limit is read as a property through get_value rather than called, and gives the length.
  h.value().entity()->resolve("limit", false, false)->get_value(v);
  EXPECT_EQ(show(v), "INT:3");
  // An unknown name resolves to nullptr instead of failing.
  EXPECT_EQ(h.value().entity()->resolve("nosuch", false, false), nullptr);
  // expand adds its argument to the capacity (10 + 5 = 15) and returns true.
  EXPECT_EQ(show(h.call("expand", {int32_t(5)})), "BOOL:true");
  EXPECT_EQ(h.shape(), "3/0/15");
  // Zero, negative, real and null amounts, and an amount of k_buffer_max_capacity, all return
  // false and leave the capacity at 15.
  for (variant bad : {variant(int32_t(0)), variant(int32_t(-3)), variant(2.0), variant(),
                      variant(int32_t(k_buffer_max_capacity))})
    EXPECT_EQ(show(h.call("expand", {bad})), "BOOL:false");
  EXPECT_EQ(h.shape(), "3/0/15");
}

TEST_F(Buffer, GrowsInWholeSteps) {
  held h("", 1024);
  // The index is put exactly at the capacity so the first write starts at the end and must grow
  // the buffer.
  h.b().index = 1024;
  h.call("putString", {"x"});
  // One byte past 1024 takes the capacity to 5120 = 1024 + 4096. The next 5000 bytes end at 6025,
  // and the capacity becomes 9216 = 5120 + 4096. The fill, insert and replace rows below show the
  // same 4096 step, such as 4 becoming 4100.
  EXPECT_EQ(h.shape(), "1025/1025/5120");
  h.call("putString", {variant(text(std::string(5000, 'y').c_str()))});
  EXPECT_EQ(h.shape(), "6025/6025/9216");
  // The skipped bytes before the written one read back as zeros.
  EXPECT_EQ(h.bytes().substr(0, 1024), std::string(1024, '\0'));
  EXPECT_EQ(h.bytes()[1024], 'x');
  // A write that would pass the maximum is refused whole.
  held small("ab", 8);
  // Writing at k_buffer_max_capacity would pass the maximum, so nothing is written, the shape
  // stays "2/0/8", and the diagnostic is the code's own text.
  small.call("putString", {"z", int32_t(k_buffer_max_capacity)});
  EXPECT_EQ(small.shape(), "2/0/8");
  EXPECT_EQ(g_diagnostics, std::vector<std::string>{"No enough Buffer memorys"});
}

// ---- strings, characters and hexadecimal patterns ----

TEST_F(Buffer, StringsAndPatterns) {
  struct Row {
    std::string bytes;
    const char* method;
    std::vector<variant> args;
    std::string want;        // show() of the result ("BUFFER" for the buffer itself)
    std::string want_bytes;  // content after
    int32_t index_after;
  };
  const std::string lf("ab\ncd");
  const std::string nul("ab\0cd", 5);
  // Without arguments, getString reads from the index through the first newline (index 3) or up to
  // a zero byte, which it does not include. A third argument of true reads past the newline. A
  // length is clamped to the content, and a negative one gives "" with the index at the start.
  // putString clamps a negative position to 0, pads a gap with zeros, and writes a number as its
  // text ("42"). putHexPtn pairs adjacent hex digits and treats a lone digit between other
  // characters as its own byte: "abC-d=g7" gives AB 0C 0D 07, and "xyz" writes nothing.
  const Row rows[] = {
      {lf, "getString", {}, "STRING:\"ab\\n\"", lf, 3},
      {lf, "getString", {int32_t(0), int32_t(99), true}, "STRING:\"ab\\ncd\"", lf, 5},
      {lf, "getString", {int32_t(3)}, "STRING:\"cd\"", lf, 5},
      {lf, "getString", {int32_t(1), int32_t(1)}, "STRING:\"b\"", lf, 2},
      {lf, "getString", {int32_t(1), int32_t(-4)}, "STRING:\"\"", lf, 1},
      {lf, "getString", {int32_t(40)}, "STRING:\"\"", lf, 5},  // clamped to the length
      {nul, "getString", {}, "STRING:\"ab\"", nul, 2},           // stops before the zero
      {"", "getString", {}, "STRING:\"\"", "", 0},
      {"ab", "putString", {"XYZ", int32_t(1)}, "BUFFER", "aXYZ", 4},
      {"ab", "putString", {"Q", int32_t(-9)}, "BUFFER", "Qb", 1},  // negative becomes 0
      {"ab", "putString", {"Q", int32_t(4)}, "BUFFER", std::string("ab\0\0Q", 5), 5},
      {"ab", "putString", {int32_t(42)}, "BUFFER", "42", 2},
      {"\x0A\xFF", "getHexPtn", {}, "STRING:\"0AFF\"", "\x0A\xFF", 2},
      {"\x0A\xFF\x01", "getHexPtn", {int32_t(1), int32_t(9), true},
       "STRING:\"FF 01\"", "\x0A\xFF\x01", 3},
      {"\x0A\xFF\x01", "getHexPtn", {int32_t(0), int32_t(2), int32_t(1)},
       "STRING:\"0A FF\"", "\x0A\xFF\x01", 2},
      {"\x0A\xFF\x01", "getHexPtn", {int32_t(7)}, "STRING:\"\"", "\x0A\xFF\x01", 3},
      {"", "putHexPtn", {"0A 1"}, "BUFFER", "\x0A\x01", 2},
      {"", "putHexPtn", {"abC-d=g7"}, "BUFFER", "\xAB\x0C\x0D\x07", 4},
      {"zz", "putHexPtn", {"41", int32_t(-1)}, "BUFFER", "Az", 1},
      {"", "putHexPtn", {"xyz"}, "BUFFER", "", 0},
      // A two-byte character is read whole, but never across the length.
      {"\x82\xA0z", "getChar", {}, "STRING:\"\x82\xA0\"", "\x82\xA0z", 2},
      {"\x82\xA0z", "getChar", {int32_t(2)}, "STRING:\"z\"", "\x82\xA0z", 3},
      {"z\x82", "getChar", {int32_t(1)}, "STRING:\"\x82\"", "z\x82", 2},
      {"z", "getChar", {int32_t(1)}, "STRING:\"\"", "z", 0},
      {"a\0b", "getText", {}, "STRING:\"a\"", "a", 0},
      {std::string("a\0b", 3), "getText", {}, "STRING:\"a\\x00b\"", std::string("a\0b", 3), 0},
  };
  // The capacity is only 4, so the putString row at position 4 (five bytes) also exercises growth.
  for (const auto& r : rows) {
    held h(r.bytes, 4);
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    std::string label = std::string(r.method) + " on " + hex(r.bytes);
    // Methods that return the buffer are matched by identity, because show() would only say
    // "BUFFER" for any Buffer.
    EXPECT_EQ(v.entity() == h.value().entity() ? "BUFFER" : show(v), r.want) << label;
    EXPECT_EQ(hex(h.bytes()), hex(r.want_bytes)) << label;
    EXPECT_EQ(h.b().index, r.index_after) << label;
  }
}

// ---- filling, inserting, removing and replacing ----

TEST_F(Buffer, EditsClampTheirPositions) {
  struct Row {
    std::string bytes;
    int32_t capacity;
    const char* method;
    std::vector<variant> args;
    std::string want;        // show() of the result, "BUFFER" for the buffer itself
    std::string want_bytes;  // content after
    std::string shape;       // length/index/capacity after
  };
  const std::string abcd("abcd");
  // fill(value, count, start) sets the index to start + count ({'z', 2, 1} gives azzd with index
  // 3). A negative start becomes 0, a non-number count fills to the end, and a negative count
  // fills nothing but still moves the index. ZeroFill(count, start) returns how many bytes it
  // zeroed: 20 at 2 is clipped to the capacity and gives 6. delete(start, count) clamps both ends.
  // Even INT32_MAX for both changes nothing, with no overflow, and leaves the index at the length.
  // insert moves the index past what it inserted and truncates a real position (2.9 gives 2).
  const Row rows[] = {
      {abcd, 8, "fill", {int32_t('z'), int32_t(2), int32_t(1)}, "BUFFER", "azzd", "4/3/8"},
      {abcd, 8, "Fill", {int32_t('z'), int32_t(6), int32_t(-3)}, "BUFFER", "zzzzzz", "6/6/8"},
      {abcd, 8, "fill", {int32_t('z'), "x", int32_t(1)}, "BUFFER", "azzz", "4/4/8"},
      {abcd, 8, "fill", {int32_t('z'), int32_t(-5), int32_t(1)}, "BUFFER", "abcd", "4/1/8"},
      {abcd, 8, "fill", {"q", int32_t(2)}, "BUFFER", std::string("\0\0cd", 4), "4/2/8"},
      {abcd, 8, "fill", {int32_t('z')}, "BUFFER", "abcd", "4/0/8"},  // needs two arguments
      {abcd, 4, "fill", {int32_t('z'), int32_t(3), int32_t(3)}, "BUFFER", "abczzz", "6/6/4100"},
      {abcd, 8, "ZeroFill", {int32_t(2), int32_t(1)}, "INT:2", std::string("a\0\0d", 4), "4/3/8"},
      {abcd, 8, "ZeroFill", {int32_t(20), int32_t(2)}, "INT:6", std::string("ab\0\0\0\0\0\0", 8), "8/8/8"},
      {abcd, 8, "ZeroFill", {int32_t(-2), int32_t(1)}, "INT:0", abcd, "4/1/8"},
      {abcd, 8, "ZeroFill", {int32_t(2), int32_t(9)}, "INT:0", abcd, "4/0/8"},  // past the capacity
      {abcd, 8, "ZeroFill", {int32_t(2), int32_t(-7)}, "INT:2", std::string("\0\0cd", 4), "4/2/8"},
      {abcd, 8, "delete", {int32_t(1), int32_t(2)}, "BUFFER", "ad", "2/1/8"},
      {abcd, 8, "delete", {int32_t(2)}, "BUFFER", "ab", "2/2/8"},
      {abcd, 8, "delete", {int32_t(-2), int32_t(1)}, "BUFFER", "bcd", "3/0/8"},
      {abcd, 8, "delete", {int32_t(1), int32_t(99)}, "BUFFER", "a", "1/1/8"},
      {abcd, 8, "delete", {int32_t(1), int32_t(-3)}, "BUFFER", abcd, "4/1/8"},
      {abcd, 8, "delete", {int32_t(9), int32_t(2)}, "BUFFER", abcd, "4/4/8"},
      {abcd, 8, "delete", {int32_t(INT32_MAX), int32_t(INT32_MAX)}, "BUFFER", abcd, "4/4/8"},
      {abcd, 8, "insert", {"XY", int32_t(1)}, "BUFFER", "aXYbcd", "6/6/8"},
      {abcd, 8, "insert", {"XY", 2.9}, "BUFFER", "abXYcd", "6/6/8"},
      {abcd, 8, "insert", {"XY", int32_t(-1)}, "BUFFER", "XYabcd", "6/6/8"},  // index stays 0
      {abcd, 8, "insert", {"XY", int32_t(6)}, "BUFFER", std::string("abcd\0\0XY", 8), "8/8/8"},
      {abcd, 4, "insert", {"XY", int32_t(4)}, "BUFFER", "abcdXY", "6/6/4100"},
      {abcd, 8, "insert", {int32_t(5)}, "BUFFER", abcd, "4/0/8"},
      {abcd, 8, "replace", {"XY"}, "BUFFER", abcd, "4/0/8"},  // only a Buffer replaces
  };
  for (const auto& r : rows) {
    held h(r.bytes, r.capacity);
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    std::string label = std::string(r.method) + " -> " + hex(r.want_bytes);
    EXPECT_EQ(v.entity() == h.value().entity() ? "BUFFER" : show(v), r.want) << label;
    EXPECT_EQ(hex(h.bytes()), hex(r.want_bytes)) << label;
    EXPECT_EQ(h.shape(), r.shape) << label;
    // Bytes past the length stay zero whatever moved.
    EXPECT_EQ(std::string(h.b().data + h.b().length, size_t(h.b().capacity - h.b().length + 1)),
              std::string(size_t(h.b().capacity - h.b().length + 1), '\0'))
        << label;
  }
}

TEST_F(Buffer, ReplaceAndInsertWithBuffers) {
  held h("abcdef", 8);
  held other("XY", 4);
  // replace overwrites in place without changing the length, and leaves the index just past the
  // copied bytes: 1 + 2 = 3.
  h.call("replace", {other.value(), int32_t(1)});
  EXPECT_EQ(h.bytes(), "aXYdef");
  EXPECT_EQ(h.b().index, 3);
  h.call("copy", {other.value(), int32_t(5)});  // runs past the end: the buffer extends
  EXPECT_EQ(h.bytes(), "aXYdeXY");
  EXPECT_EQ(h.shape(), "7/7/8");
  // A position beyond the length pads the gap with zeros, and the end at 12 grows the capacity
  // from 8 to 4104.
  h.call("replace", {other.value(), int32_t(10)});
  EXPECT_EQ(h.bytes(), std::string("aXYdeXY\0\0\0XY", 12));
  EXPECT_EQ(h.shape(), "12/12/4104");
  // The source is read as it was before the write: all 12 bytes land at position 2 after "aX",
  // giving 14 bytes. Inserting a buffer into itself works the same way, so "ab" at 1 gives "a" +
  // "ab" + "b".
  h.call("replace", {h.value(), int32_t(2)});  // itself
  EXPECT_EQ(h.bytes(), std::string("aXaXYdeXY\0\0\0XY", 14));
  held i("ab", 2);
  i.call("insert", {i.value(), int32_t(1)});
  EXPECT_EQ(i.bytes(), "aabb");
  held refused("ab", 8);
  // A position at k_buffer_max_capacity is refused whole, with the same diagnostic as putString.
  refused.call("replace", {other.value(), int32_t(k_buffer_max_capacity)});
  EXPECT_EQ(refused.shape(), "2/0/8");
  EXPECT_EQ(g_diagnostics, std::vector<std::string>{"No enough Buffer memorys"});
}

TEST_F(Buffer, CopiesAndSubsets) {
  held h("abcdef", 20);
  h.b().index = 2;
  // duplicate and clone both keep the length, the index and the capacity.
  held d(h.call("duplicate"));
  EXPECT_EQ(d.shape(), "6/2/20");
  EXPECT_EQ(d.bytes(), "abcdef");
  held c(h.call("clone"));
  EXPECT_EQ(c.shape(), "6/2/20");
  // The object model's own copy (object merges and copies) keeps the bytes as well.
  held e(variant(static_cast<variable*>(h.value().entity()->as_object()->clone_object())));
  EXPECT_EQ(e.shape(), "6/2/20");
  EXPECT_EQ(e.bytes(), "abcdef");
  // The object-model copy has its own byte block, not a pointer to the original's.
  EXPECT_NE(e.b().data, h.b().data);
  struct Row {
    std::vector<variant> args;
    std::string want;
  };
  // subset(start, length) starts at the index (2) when no start is given, so "cdef". It clamps a
  // negative start to 0 and a long length to the content. A start past the end or a negative
  // length gives an empty Buffer.
  const Row rows[] = {
      {{}, "cdef"},
      {{int32_t(1), int32_t(2)}, "bc"},
      {{int32_t(4), int32_t(99)}, "ef"},
      {{int32_t(-3), int32_t(2)}, "ab"},
      {{int32_t(9)}, ""},
      {{int32_t(1), int32_t(-1)}, ""},
  };
  for (const auto& r : rows) {
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve("subset", false, false)->call(v, &args, nullptr);
    held s(v);
    EXPECT_EQ(s.bytes(), r.want);
    // Every subset starts with index 0, and the source's index stays 2.
    EXPECT_EQ(s.b().index, 0);
  }
  EXPECT_EQ(h.b().index, 2);
}

// ---- search ----

TEST_F(Buffer, Searches) {
  held h("abcabcab", 10);
  h.b().index = 5;
  held pattern("ca", 4);
  struct Row {
    const char* method;
    std::vector<variant> args;
    int32_t want;
  };
  // In "abcabcab", "bc" sits at 1 and 4, and "ca" at 2 and 5. indexOf starts at 0 unless given a
  // start, not at the index, and a negative start becomes 0. A number pattern never matches, and
  // an empty one matches at the start. lastIndexOf needs the whole match to end at or before its
  // limit, which defaults to the index (5). So "ab" at 3 is found, "ab" at 6 needs 8, and a limit
  // of 1 finds nothing.
  const Row rows[] = {
      {"indexOf", {"bc"}, 1},
      {"indexOf", {"bc", int32_t(2)}, 4},
      {"indexOf", {"bc", int32_t(-9)}, 1},
      {"indexOf", {"bc", int32_t(5)}, -1},
      {"indexOf", {"ab", int32_t(6)}, 6},
      {"indexOf", {"ab", int32_t(99)}, -1},
      {"indexOf", {pattern.value()}, 2},
      {"indexOf", {int32_t(1)}, -1},
      {"indexOf", {"", int32_t(3)}, 3},
      {"lastIndexOf", {"ab"}, 3},  // only bytes before the index
      {"lastIndexOf", {"ab", int32_t(8)}, 6},
      {"lastIndexOf", {"ab", int32_t(99)}, 6},
      {"lastIndexOf", {"ab", int32_t(1)}, -1},
      {"lastIndexOf", {"ab", int32_t(-1)}, -1},
      {"lastIndexOf", {pattern.value(), int32_t(8)}, 5},
  };
  for (const auto& r : rows) {
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    EXPECT_EQ(show(v), "INT:" + std::to_string(r.want)) << r.method << " " << r.want;
  }
  EXPECT_EQ(h.b().index, 5);

  // The raw pointer is used only to fill the array, while keep holds it referenced for the rest of
  // the test.
  auto* list = new Array();
  held keep(variant(static_cast<variable*>(list)));
  list->write(0, variant("zz"));
  list->write(1, variant(""));  // empty strings are no pattern
  list->write(2, pattern.value());
  list->write(3, variant("bca"));
  list->write(4, variant(int32_t(7)));
  struct Range {
    std::vector<variant> args;
    int32_t want;
  };
  // search returns the earliest position of any pattern in the list, skipping the empty string and
  // the number. From 0, "bca" at 1 beats "ca" at 2. A match must end within the end argument, so
  // an end of 3 fits neither pattern.
  const Range ranges[] = {
      {{keep.value()}, 5},  // from the index
      {{keep.value(), int32_t(0)}, 1},
      {{keep.value(), int32_t(-4), int32_t(3)}, -1},  // "bca" would need 4 bytes
      {{keep.value(), int32_t(0), int32_t(4)}, 1},
      {{keep.value(), int32_t(6), int32_t(2)}, -1},   // the end is at least the start
      {{keep.value(), int32_t(99)}, -1},
  };
  for (const auto& r : ranges) {
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve("search", false, false)->call(v, &args, nullptr);
    EXPECT_EQ(show(v), "INT:" + std::to_string(r.want));
  }
  EXPECT_TRUE(g_reports.empty());
  // A non-array first argument returns a report and no search takes place.
  h.call("search", {"ab"});
  EXPECT_EQ(g_reports, std::vector<std::string>{"1'st argument must be Array"});
}

// ---- checksums and bits ----

TEST_F(Buffer, Checksums) {
  held h("123456789", 16);
  struct Row {
    const char* method;
    std::vector<variant> args;
    std::string want;
  };
  // With no arguments, a checksum covers the whole content. The CRC results are INT values, so the
  // CRC-32 appears as a negative number. A zero or negative length, or a start at or past the end,
  // gives 0 for the CRCs and, for MD5, the well-known digest of empty input. A negative start
  // becomes 0.
  const Row rows[] = {
      {"CRC16", {}, "INT:8585"},  // 0x2189, the CRC-16/KERMIT check value
      {"CRC", {}, "INT:8585"},
      {"CRC32", {}, "INT:-873187034"},  // 0xCBF43926
      {"MD5", {}, "STRING:\"25f9e794323b453885f5181f1b624d0b\""},
      {"CRC16", {int32_t(0), int32_t(0)}, "INT:0"},
      {"CRC16", {int32_t(3), int32_t(-1)}, "INT:0"},
      {"CRC16", {int32_t(99)}, "INT:0"},
      {"CRC32", {int32_t(9)}, "INT:0"},
      {"MD5", {int32_t(9)}, "STRING:\"d41d8cd98f00b204e9800998ecf8427e\""},
      // The range "345": from 2 for 3 bytes, the same when the length runs past the end.
      {"MD5", {int32_t(2), int32_t(3)}, "STRING:\"d81f9c1be2e08964bf9f24b15f0e4900\""},
      {"CRC32", {int32_t(6), int32_t(50)}, "INT:" + std::to_string(int32_t(crc32_of("789", 3)))},
      {"CRC32", {int32_t(-6), int32_t(3)}, "INT:" + std::to_string(int32_t(crc32_of("123", 3)))},
  };
  for (const auto& r : rows) {
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    EXPECT_EQ(show(v), r.want) << r.method;
  }
  // Checks the raw CRC-32 routine against the widely published value for this phrase.
  EXPECT_EQ(crc32_of("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST_F(Buffer, BitsAndOperations) {
  held h("\x01\x80", 4);
  // Bit n counts from the lowest bit of byte 0, so bit 15 is the top bit of 0x80. A real position
  // is truncated.
  EXPECT_EQ(show(h.call("BIT", {int32_t(0)})), "BOOL:true");
  EXPECT_EQ(show(h.call("BIT", {int32_t(15)})), "BOOL:true");
  EXPECT_EQ(show(h.call("BIT", {15.9})), "BOOL:true");
  EXPECT_EQ(show(h.call("BIT", {int32_t(-4)})), "BOOL:true");  // negative counts as 0
  // With a bool second argument, BIT returns the old bit and then sets it. This sets bit 1 (01
  // becomes 03); the next call clears bit 0 (03 becomes 02), which is why the bytes end as 02 80.
  EXPECT_EQ(show(h.call("BIT", {int32_t(1), true})), "BOOL:false");
  EXPECT_EQ(show(h.call("BIT", {int32_t(0), false})), "BOOL:true");
  EXPECT_EQ(show(h.call("BIT", {int32_t(9), int32_t(1)})), "BOOL:false");  // only a bool sets
  EXPECT_EQ(hex(h.bytes()), "02 80");
  // Bit 16 lies outside the 16 bits of a two-byte buffer, so it is refused as OutOfBounds and
  // leaves the bytes as they were.
  EXPECT_TRUE(h.call("BIT", {int32_t(16), true}).is_null());
  EXPECT_EQ(pending(), "RuntimeException:OutOfBounds");
  EXPECT_EQ(hex(h.bytes()), "02 80");

  struct Row {
    const char* op;
    std::string want;
  };
  // Only the first two bytes are combined, and the third, F0, stays. "+xyz" adds with wrap-around:
  // 0F + FF = 0x10E keeps 0E. "-" gives F0 - 0F = E1 and 0F - FF wrapping to 10. An unknown or
  // empty operator leaves the bytes unchanged.
  const Row rows[] = {
      {"&", "00 0F F0"}, {"|", "FF FF F0"}, {"^", "FF F0 F0"}, {"+xyz", "FF 0E F0"},
      {"-", "E1 10 F0"}, {"?", "F0 0F F0"}, {"", "F0 0F F0"},
  };
  for (const auto& r : rows) {
    held a("\xF0\x0F\xF0", 4);
    held b("\x0F\xFF", 4);  // the shorter length decides
    a.call("operate", {b.value(), r.op});
    EXPECT_EQ(hex(a.bytes()), r.want) << r.op;
  }
  held a("ab", 4);
  // A plain string as the other operand changes nothing.
  a.call("operate", {"xx", "|"});
  EXPECT_EQ(a.bytes(), "ab");
}

// ---- conversions ----

TEST_F(Buffer, CodeConversions) {
  // "あ" (82 A0), "表" (95 5C), "①" (87 40, a Windows extension), half-width "ｱ" (B1), "~".
  const std::string sjis("\x82\xA0\x95\x5C\x87\x40\xB1~", 8);
  const std::string utf8("\xE3\x81\x82\xE8\xA1\xA8\xE2\x91\xA0\xEF\xBD\xB1~");
  // The little- and big-endian forms hold the same five units, with the two bytes of each unit
  // swapped.
  const std::string utf16le("\x42\x30\x68\x88\x60\x24\x71\xFF\x7E\x00", 10);
  const std::string utf16be("\x30\x42\x88\x68\x24\x60\xFF\x71\x00\x7E", 10);
  struct Row {
    const char* method;
    std::vector<variant> args;
    std::string want;
  };
  // toUTF8 prepends EF BB BF unless its second argument is false. toUTF16 writes little-endian
  // with FF FE by default; true selects big-endian with FE FF, and a third false drops the mark.
  // Each call returns a new Buffer.
  const Row rows[] = {
      {"toUTF8", {bytes_text(sjis)}, "\xEF\xBB\xBF" + utf8},
      {"toUTF8", {bytes_text(sjis), false}, utf8},
      {"toUTF8", {variant("")}, "\xEF\xBB\xBF"},
      {"toUTF16", {bytes_text(sjis)}, "\xFF\xFE" + utf16le},
      {"toUTF16", {bytes_text(sjis), true}, "\xFE\xFF" + utf16be},
      {"toUTF16", {bytes_text(sjis), true, false}, utf16be},
      {"toUTF16", {bytes_text(sjis), int32_t(1), false}, utf16le},  // only a true bool
      {"toEUC", {bytes_text("\x82\xA0z")}, "\xA4\xA2z"},
  };
  for (const auto& r : rows) {
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    builtin_search("Buffer")->resolve(r.method, false, false)->call(v, &args, nullptr);
    held h(v);
    EXPECT_EQ(hex(h.bytes()), hex(r.want)) << r.method;
  }

  struct Back {
    std::string bytes;
    const char* method;
    std::vector<variant> args;
    std::string want;
  };
  // A leading mark is dropped, and in UTF-16 it overrides the big-endian argument. An odd last
  // byte is ignored. Each bad or unmappable sequence becomes one "?", so the four-byte UTF-16 pair
  // gives a single "?", not one per unit.
  const Back backs[] = {
      {utf8, "getUTF8Text", {}, sjis},
      {"\xEF\xBB\xBF" + utf8, "getUTF8Text", {}, sjis},
      {utf16le, "getUTF16Text", {}, sjis},
      {utf16be, "getUTF16Text", {true}, sjis},
      {"\xFF\xFE" + utf16le, "getUTF16Text", {true}, sjis},  // the mark wins
      {"\xFE\xFF" + utf16be, "getUTF16Text", {}, sjis},
      {utf16le + "\x41", "getUTF16Text", {}, sjis},  // an odd last byte is not a unit
      {"\xA4\xA2z", "getEUCText", {}, "\x82\xA0z"},
      // No form in code page 932, or not UTF-8 at all: one "?" each, and the rest goes on.
      {"a\xF0\x9F\x98\x80" "b", "getUTF8Text", {}, "a?b"},
      {"a\xFF" "b", "getUTF8Text", {}, "a?b"},
      {"a\xE3\x81", "getUTF8Text", {}, "a?"},
      {std::string("\x3D\xD8\x00\xDE", 4), "getUTF16Text", {}, "?"},
      {"", "getUTF16Text", {}, ""},
  };
  for (const auto& r : backs) {
    held h(r.bytes, 4);
    argument args;
    for (const variant& a : r.args) args.append(a);
    variant v;
    h.value().entity()->resolve(r.method, false, false)->call(v, &args, nullptr);
    EXPECT_EQ(hex(v.as_string().view()), hex(r.want)) << r.method << " " << hex(r.bytes);
  }

  // Under the EUC-JP kanji code, texts arrive and leave in EUC-JP.
  g_kanji_code = k_kanji_euc;
  // Under EUC-JP, toUTF8 takes its input as EUC-JP and getUTF8Text hands EUC-JP back. getEUCText
  // then returns the bytes as they are.
  held e(call_class("toUTF8", {bytes_text("\xA4\xA2"), false}));
  EXPECT_EQ(hex(e.bytes()), "E3 81 82");
  EXPECT_EQ(hex(e.call("getUTF8Text").as_string().view()), "A4 A2");
  held raw("\xA4\xA2", 4);
  EXPECT_EQ(hex(raw.call("getEUCText").as_string().view()), "A4 A2");
}

// ---- Base64 ----

TEST_F(Buffer, Base64WithRuns) {
  struct Row {
    std::string text;
    std::string bytes;
  };
  // Padding, spaces and newlines are skipped, and unpadded "QUI" still gives two bytes. "@" takes
  // a symbol and a count: with "A" the count is four groups, and "@A8" gives 60 + 4, so the count
  // is the count character's value plus 4.
  const Row rows[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI", "AB"},
      {"Q U\nI=", "AB"},
      {"@/A", "\xFF\xFF\xFF"},  // four groups of 63: three bytes
      {"@/AQQ", "\xFF\xFF\xFF\x41"},
      {"@", ""},     // a run cut short is skipped
      {"@/", ""},
      {"@*A", ""},   // a symbol outside the alphabet emits nothing
  };
  for (const auto& r : rows) {
    held h(call_class("decode64", {bytes_text(r.text)}));
    EXPECT_EQ(hex(h.bytes()), hex(r.bytes)) << r.text;
    // Whatever the decoding, the capacity must hold the decoded length.
    EXPECT_GE(h.b().capacity, h.b().length);
  }
  // Three characters make up to 67 groups: 10,000 of them far outgrow the text they came from.
  std::string runs;
  for (int i = 0; i < 10000; ++i) runs += "@//";
  held big(call_class("decode64", {bytes_text(runs)}));
  // 10,000 runs × 67 groups × 6 bits ÷ 8 = 502,500 bytes. Each "/" group is all one bits, so every
  // byte is FF.
  EXPECT_EQ(big.b().length, 10000 * 67 * 6 / 8);
  EXPECT_EQ(big.bytes(), std::string(size_t(big.b().length), '\xFF'));

  held h(std::string("\x00\xFF\x10zz", 5), 8);
  // Five bytes encode to eight characters with one "=". encode64 on the class accepts a string or
  // a Buffer; a number gives null, and an empty buffer gives "".
  EXPECT_EQ(show(h.call("encode64")), "STRING:\"AP8Qeno=\"");
  EXPECT_EQ(show(call_class("encode64", {"ab"})), "STRING:\"YWI=\"");
  EXPECT_EQ(show(call_class("encode64", {h.value()})), "STRING:\"AP8Qeno=\"");
  EXPECT_TRUE(call_class("encode64", {int32_t(3)}).is_null());
  held empty("", 8);
  EXPECT_EQ(show(empty.call("encode64")), "STRING:\"\"");
}

// Every method with arguments drawn from hostile values, thousands of times over: no access may
// leave the block (ASan watches), and the shape invariants hold after every call.
TEST_F(Buffer, HostileArgumentsKeepTheInvariants) {
  const char* methods[] = {
      "expand", "index", "getByte", "putByte", "getShort", "putShort", "getUINT16", "getLong",
      "putLong", "getUINT32R", "getFloat", "putFloat", "getDouble", "putDouble", "getChar",
      "getString", "putString", "getHexPtn", "putHexPtn", "fill", "ZeroFill", "delete",
      "insert", "replace", "subset", "indexOf", "lastIndexOf", "CRC16", "CRC32", "MD5", "BIT",
      "operate", "getUTF8Text", "getUTF16Text", "getEUCText", "encode64", "duplicate",
  };
  // The operand buffer holds a two-byte lead, ASCII and a zero byte, for the methods that take a
  // second Buffer.
  held other("\x82\xA0xyz\0", 6);
  // The values mix null, zero, small numbers, the INT32 extremes, the maximum capacity, NaN and a
  // huge real, both bools, a hex text, a lone lead byte, operator strings and a Buffer.
  const variant pool[] = {
      variant(), variant(int32_t(0)), variant(int32_t(1)), variant(int32_t(3)),
      variant(int32_t(7)), variant(int32_t(100)), variant(int32_t(5000)), variant(int32_t(-1)),
      variant(int32_t(-100000)), variant(int32_t(INT32_MAX)), variant(int32_t(INT32_MIN)),
      variant(int32_t(k_buffer_max_capacity)), variant(-1.5), variant(1e300), variant(0.0 / 0.0),
      variant(2.5), variant(true), variant(false), variant("ab"), variant("0A 1 zz"),
      variant("\x82"), variant(""), variant("^"), variant("&"), other.value(),
  };
  // A fixed seed makes every run repeat the same calls. Each number is the seed shifted right by
  // 8, which drops the shortest-cycling low bits.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  held h("start", 8);
  for (int step = 0; step < 20000; ++step) {
    // Once the capacity passes 65536, the buffer is replaced by a fresh one of capacity 8, so
    // memory stays small over the 20,000 steps.
    if (h.b().capacity > (1 << 16)) h.holder.store(new_buffer_value("x", 1, 8));
    const char* method = methods[next() % std::size(methods)];
    argument args;
    for (uint32_t n = next() % 4; n > 0; --n) args.append(pool[next() % std::size(pool)]);
    variant v;
    h.value().entity()->resolve(method, false, false)->call(v, &args, nullptr);
    // Refusals such as OutOfBounds are expected and cleared, so every step starts with nothing
    // pending.
    clear_exception();
    held result(v);  // a new Buffer a method made dies with this step
    const buffer_data& b = h.b();
    // These are the rules every method must keep: 0 ≤ length ≤ capacity, 0 ≤ index ≤ capacity, and
    // a capacity never above k_buffer_max_capacity.
    ASSERT_GE(b.length, 0) << method;
    ASSERT_LE(b.length, b.capacity) << method;
    ASSERT_GE(b.index, 0) << method;
    ASSERT_LE(b.index, b.capacity) << method;
    ASSERT_LE(b.capacity, k_buffer_max_capacity) << method;
    static const std::string zeros(size_t(1 << 17), '\0');
    // Bytes from the length through data[capacity] must all still be zero after every call.
    ASSERT_EQ(std::memcmp(b.data + b.length, zeros.data(), size_t(b.capacity - b.length) + 1), 0)
        << method;
  }
}

// ---- SBS ----

TEST_F(Buffer, SbsRoundTrips) {
  const std::string data("\x00\x01\x7F\x80\xFF\xA5\x5A\x33", 8);
  struct Row {
    uint8_t mask;
    std::string packed_hex;  // the bits after the header
  };
  // The mask keeps only its bits of each byte, and the packed bits follow the 12-byte header. With
  // mask 0x01, bit 0 of the bytes is 0,1,1,0,1,1,0,1, which packs from the lowest bit up as 0xB6.
  // Mask 0xFF packs the data unchanged, and 0x00 packs nothing.
  const Row rows[] = {
      {0x00, ""},
      {0x01, "B6"},  // bit 0 of each byte: 0,1,1,0,1,1,0,1 from the lowest bit up
      {0x80, "38"},  // bit 7: 0,0,0,1,1,1,0,0
      {0x0F, "10 0F 5F 3A"},
      {0xFF, hex(data)},
      {0xA5, "10 87 FF 50"},
  };
  for (const auto& r : rows) {
    std::string form = sbs_pack(data.data(), data.size(), r.mask);
    ASSERT_GE(form.size(), 12u);
    EXPECT_EQ(form.substr(0, 3), "SBS");
    EXPECT_EQ(uint8_t(form[3]), r.mask);
    EXPECT_EQ(hex(form.substr(12)), r.packed_hex) << int(r.mask);
    std::string back;
    ASSERT_TRUE(sbs_unpack(form.data(), form.size(), back));
    std::string masked = data;
    for (char& c : masked) c = char(c & r.mask);
    // Unpacking gives each byte ANDed with the mask.
    EXPECT_EQ(hex(back), hex(masked)) << int(r.mask);
  }
}

TEST_F(Buffer, HostileSbsFormsAreRefused) {
  // Builds a form by hand: "SBS", the mask byte, then the packed-byte count and the byte count as
  // four little-endian bytes each, then the bits.
  auto form = [](uint8_t mask, uint32_t packed, uint32_t count, std::string bits) {
    std::string f("SBS");
    f += char(mask);
    for (uint32_t v : {packed, count})
      for (int i = 0; i < 4; ++i) f += char((v >> (8 * i)) & 0xFF);
    return f + bits;
  };
  struct Row {
    std::string form;
    bool ok;
  };
  // The packed count must be exactly what the byte count and the mask's set bits need; mask 0 with
  // count 5 needs none. Trailing bytes are allowed. A packed count past the data, all-ones counts,
  // a count too large for any buffer, a form of only "SBS", or a wrong tag are all refused.
  const Row rows[] = {
      {form(0xFF, 2, 2, "ab"), true},
      {form(0xFF, 2, 2, "abc"), true},  // trailing bytes are not read
      {form(0x00, 0, 5, ""), true},
      {form(0xFF, 3, 2, "abc"), false},          // more packed bytes than the count needs
      {form(0xFF, 2, 3, "ab"), false},           // fewer packed bytes than the count needs
      {form(0xFF, 9, 9, "ab"), false},           // counts past the data
      {form(0xFF, 0xFFFFFFFF, 0xFFFFFFFF, "ab"), false},
      {form(0x01, 1, 9, "\xFF"), false},         // 9 bits do not fit one byte
      {form(0x00, 0, 0x7FFFFFFF, ""), false},    // beyond any buffer
      {"SBS", false},
      {"SBX\xFF\x00\x00\x00\x00\x00\x00\x00\x00", false},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_EQ(sbs_unpack(r.form.data(), r.form.size(), out), r.ok) << hex(r.form);
  }
}

TEST_F(Buffer, BytesFromOtherModules) {
  // The global functions and STDIN hand over bytes through the bridge.
  held h(bytes_value("a\0b", 3, 100));
  EXPECT_EQ(h.bytes(), std::string("a\0b", 3));
  EXPECT_EQ(h.b().capacity, 100);
  const char* bytes = nullptr;
  size_t n = 0;
  // buffer_bytes gives the pointer and length of a Buffer's content and returns false for a value
  // that is not a Buffer.
  EXPECT_TRUE(buffer_bytes(h.value(), bytes, n));
  EXPECT_EQ(std::string(bytes, n), std::string("a\0b", 3));
  EXPECT_FALSE(buffer_bytes(variant("ab"), bytes, n));
  // A capacity of 0 falls back to 1024, the same default the constructor uses.
  held empty(bytes_value("", 0, 0));
  EXPECT_EQ(empty.shape(), "0/0/1024");
}

}  // namespace
