// Storage below the script layer: listing patterns, the record form and its length bound, and
// the file record that DBMAN shares (open modes, 64-bit positions, locks between descriptors,
// refused writes).
#include "scripter/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace orv;

namespace {

struct pattern_case {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(StoragePattern, WildcardsOfTheListing) {
  const pattern_case cases[] = {
      {"*.*", "noext", true},       {"*.*", ".hidden", true},    {"*.*", "a.b.c", true},
      {"*", "noext", true},         {"", "x", true},             {"*.txt", "a.txt", true},
      {"*.txt", "a.TXT", true},     {"*.txt", "a.txt.bak", false}, {"*.txt", "txt", false},
      {"?.txt", "ab.txt", false},   {"?.txt", "b.txt", true},    {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},     {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"data.*", "data", true},     {"data.*", "data.csv", true}, {"data.*", "database", false},
      {"*.", "noext", true},        {"*.", "a.txt", false},      {"abc.", "abc", true},
      {"..", "..", true},           {"x", "X", true},            {"\x82\xa0*", "\x82\xa0.txt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_matches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(StorageRecord, FormsAndTheirBound) {
  struct record_case {
    std::string serial;
    uint8_t key;
    bool line_end;
  };
  const record_case cases[] = {
      {"\"abc\"", 0, false},
      {"\"abc\"", 0, true},
      {"{a:1,b=\"\x82\xa0\"}", 0x9D, false},
      {"{a:1,b=\"\x82\xa0\"}", 0x9D, true},
      {std::string("\"") + char(0x9D) + "\"", 0x9D, true},  // the key byte itself
      {std::string(65533, 'x'), 0, false},                    // the largest record
      {std::string(65530, 'x'), 0x9D, false},
  };
  for (const auto& c : cases) {
    std::string rec;
    ASSERT_TRUE(make_record(c.serial, c.key, c.line_end, rec)) << c.serial.size();
    size_t length = uint8_t(rec[0]) | (uint8_t(rec[1]) << 8);
    EXPECT_EQ(length, rec.size() - 2);
    EXPECT_EQ(rec.find('\0', 2), std::string::npos) << "a zero byte would cut the record";
    std::string back = record_text(std::string_view(rec).substr(2));
    if (c.line_end && !c.key) back.pop_back();
    EXPECT_EQ(back, c.serial);
  }
  // One byte more no longer fits the 16-bit length; the output is left alone.
  const record_case refused[] = {
      {std::string(65534, 'x'), 0, false},
      {std::string(65533, 'x'), 0, true},
      {std::string(65531, 'x'), 0x9D, false},
      {std::string(1 << 17, 'x'), 0, false},  // would wrap to a small length
  };
  for (const auto& c : refused) {
    std::string rec = "untouched";
    EXPECT_FALSE(make_record(c.serial, c.key, c.line_end, rec)) << c.serial.size();
    EXPECT_EQ(rec, "untouched");
  }
  // A shorter value written over a longer one ends at its zero byte.
  EXPECT_EQ(record_text(std::string_view("12\0old", 6)), "12");
  EXPECT_EQ(record_text("#+"), "#+");
}

// A fresh folder per test, removed afterwards.
class StorageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orv_storage_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    saved_pause_ = g_file_retry_pause_ms;
    g_file_retry_pause_ms = 1;
  }
  void TearDown() override {
    g_file_retry_pause_ms = saved_pause_;
    std::filesystem::remove_all(dir_);
  }
  std::string path(const char* name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  double saved_pause_ = 0;
};

TEST_F(StorageFile, OpenModes) {
  struct open_case {
    bool exists;
    bool write, create, lock;
    bool opens, writable;
  };
  const open_case cases[] = {
      {false, false, false, false, false, false}, {false, true, false, false, false, false},
      {false, false, true, false, false, false},  {false, true, true, false, true, true},
      {true, false, false, false, true, false},   {true, true, false, false, true, true},
      {true, true, true, true, true, true},       {true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    std::string p = path("mode.dat");
    std::filesystem::remove(p);
    if (c.exists) std::ofstream(p) << "kept";
    file_record f;
    EXPECT_EQ(f.open(p, c.write, c.create, c.lock), c.opens);
    EXPECT_EQ(f.is_open(), c.opens);
    EXPECT_EQ(f.writable(), c.writable);
    EXPECT_EQ(f.size(), c.exists ? 4 : 0) << "an existing file is never truncated";
    EXPECT_EQ(f.position(), 0);
    EXPECT_EQ(f.locked(), c.opens && c.lock);
    EXPECT_EQ(f.write("xy", 2), c.writable ? 2 : 0);
  }
  file_record dir;
  EXPECT_FALSE(dir.open(dir_.string(), false, false, false)) << "a folder is not a file";
  EXPECT_FALSE(dir.open(std::string("a\0b", 3), true, true, false));
}

TEST_F(StorageFile, PositionsBeyond32Bits) {
  std::string p = path("sparse.dat");
  file_record f;
  ASSERT_TRUE(f.open(p, true, true, false));
  const int64_t far = (int64_t(1) << 32) + 10;
  ASSERT_TRUE(f.seek(far));
  EXPECT_EQ(f.write("end", 3), 3);
  EXPECT_EQ(f.size(), far + 3);
  EXPECT_EQ(f.position(), far + 3);
  ASSERT_TRUE(f.seek(far - 1));
  char got[5] = {};
  EXPECT_EQ(f.read(got, 5), 4);
  EXPECT_EQ(std::string(got, 4), std::string("\0end", 4));
  f.close();
  file_record again;
  ASSERT_TRUE(again.open(p, false, false, false));
  EXPECT_EQ(again.size(), far + 3);
}

// Locks belong to the descriptor: a second record of the same process is refused as another
// process would be, and a path operation that opens and closes the file drops nothing.
TEST_F(StorageFile, LocksBetweenDescriptors) {
  std::string p = path("lock.dat");
  file_record a, b;
  ASSERT_TRUE(a.open(p, true, true, true));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.open(p, true, false, true));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(k_lock_attempts - 1));
  EXPECT_FALSE(b.is_open()) << "a lock that fails closes the file again";
  {
    file_record probe;
    ASSERT_TRUE(probe.open(p, false, false, false));
  }
  ASSERT_TRUE(b.open(p, true, false, false));
  EXPECT_FALSE(b.lock());
  // Readers share; a writer excludes them.
  file_record r1, r2;
  ASSERT_TRUE(r1.open(p, false, false, false));
  EXPECT_FALSE(r1.lock());
  a.unlock();
  EXPECT_TRUE(r1.lock());
  ASSERT_TRUE(r2.open(p, false, false, true));
  EXPECT_FALSE(b.lock());
  r1.close();
  r2.close();
  // Another record's appends while it waited are seen once it holds the lock.
  EXPECT_EQ(a.write("12345", 5), 5);
  EXPECT_EQ(b.size(), 0);
  EXPECT_TRUE(b.lock());
  EXPECT_EQ(b.size(), 5);
}

TEST_F(StorageFile, FailedWritesAreShort) {
  file_record full;
  if (full.open("/dev/full", true, false, false)) {
    // /dev/full is not a regular file everywhere; where it opens, writes must fail.
    EXPECT_LT(full.write("abc", 3), 3);
  }
  std::string p = path("ro.dat");
  std::ofstream(p) << "data";
  file_record ro;
  ASSERT_TRUE(ro.open(p, false, false, false));
  EXPECT_EQ(ro.write("abc", 3), 0);
  EXPECT_FALSE(ro.truncate(0));
  EXPECT_EQ(std::filesystem::file_size(p), 4u);
}

TEST_F(StorageFile, MakeDirectories) {
  std::string base = dir_.string();
  EXPECT_TRUE(make_directories(base + "/a/b/c/"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
  EXPECT_FALSE(make_directories(base + "/a/b/c/")) << "an existing folder counts as a failure";
  EXPECT_TRUE(make_directories(base + "/a/d/file"));
  EXPECT_FALSE(std::filesystem::exists(base + "/a/d/file"));
  EXPECT_TRUE(make_directories("no-slash"));
  EXPECT_FALSE(std::filesystem::exists("no-slash"));
}

}  // namespace
