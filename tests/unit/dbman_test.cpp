// The DBMAN file below the script layer: the bytes of a small database, hostile files, the
// 2 GiB bound, handles that share nodes, and a writer stopped at every write in turn.
#include "scripter/dbman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "scripter/buffer.h"
#include "scripter/text.h"

using namespace orv;

namespace {

std::string temp_path(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("orv_dbman_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t word(const std::string& b, size_t at) {
  return db_word(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(at));
}

void set_word(std::string& b, size_t at, uint32_t v) {
  db_set_word(reinterpret_cast<uint8_t*>(b.data()), uint32_t(at), v);
}

std::string keys_of(db_file& db, uint32_t parent) {
  std::string out;
  db_node n;
  for (uint32_t at : db.children(parent)) {
    db.read_node(at, n);
    out += (out.empty() ? "" : ",") + n.key();
  }
  return out;
}

constexpr int32_t k_create = k_open_write | k_open_create;

TEST(DbmanLayout, BytesOfASmallDatabase) {
  std::string path = temp_path("layout.db");
  db_file db;
  ASSERT_EQ(db.open(path, k_create, "abc"), db_file::open_result::opened);
  std::string b = file_bytes(path);
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ(b.substr(0, 14), std::string("ORV DBMAN 1.0\0", 14));
  EXPECT_EQ(b.substr(14, 18), std::string(18, '\0'));
  EXPECT_EQ(word(b, 0x28), 80u);
  for (size_t at : {0x20, 0x24, 0x2C, 0x30, 0x34, 0x38, 0x3C}) EXPECT_EQ(word(b, at), 0u) << at;
  EXPECT_EQ(hex_pattern_text(b.data() + 0x40, 16, false), "900150983CD24FB0D6963F7D28E17F72");

  uint32_t a = db.create(0, "a", false);
  uint32_t z = db.create(0, "z", true);
  uint32_t first = db.create(0, "first", false);
  ASSERT_EQ(a, 128u);  // 80 + the 48-byte block header
  EXPECT_EQ(z, 256u);
  EXPECT_EQ(first, 384u);
  ASSERT_TRUE(db.write_data(a, "xyz"));
  b = file_bytes(path);
  const size_t block = 80, chunk = 80 + 32816;
  ASSERT_EQ(b.size(), chunk + 12 + 3);
  // Header: first and last top-level node, end, blocks, count.
  EXPECT_EQ(word(b, 0x20), first);
  EXPECT_EQ(word(b, 0x24), z);
  EXPECT_EQ(word(b, 0x28), chunk + 15);
  EXPECT_EQ(word(b, 0x2C), 0u);
  EXPECT_EQ(word(b, 0x30), block);
  EXPECT_EQ(word(b, 0x34), 3u);
  // Slot block: own position, next, slot count, free count, bitmap with slots 0-2 taken.
  EXPECT_EQ(word(b, block), block);
  EXPECT_EQ(word(b, block + 4), 0u);
  EXPECT_EQ(word(b, block + 8), 256u);
  EXPECT_EQ(word(b, block + 12), 253u);
  EXPECT_EQ(word(b, block + 16), 0xFFFFFFF8u);
  for (size_t w = 1; w < 8; ++w) EXPECT_EQ(word(b, block + 16 + 4 * w), 0xFFFFFFFFu);
  // Nodes: the order first, a, z through elder and little links.
  struct node_case {
    uint32_t pos, elder, little;
    const char* key;
  };
  for (const node_case& c : {node_case{first, 0, a, "first"}, node_case{a, first, z, "a"},
                             node_case{z, a, 0, "z"}}) {
    EXPECT_EQ(word(b, c.pos), c.pos);
    EXPECT_EQ(word(b, c.pos + 0x04), c.elder) << c.key;
    EXPECT_EQ(word(b, c.pos + 0x08), c.little) << c.key;
    EXPECT_EQ(word(b, c.pos + 0x0C), 0u);
    EXPECT_NE(word(b, c.pos + 0x38), 0u);
    EXPECT_EQ(b.substr(c.pos + 0x40, 64), std::string(c.key) + std::string(64 - strlen(c.key), '\0'));
  }
  // The data: a chunk header (size, length, CRC of both) and the bytes; the node points past it.
  EXPECT_EQ(word(b, a + 0x2C), chunk + 12);
  EXPECT_EQ(word(b, a + 0x24), 3u);
  EXPECT_EQ(word(b, a + 0x28), crc16_kermit("xyz", 3));
  EXPECT_EQ(word(b, chunk), 3u);
  EXPECT_EQ(word(b, chunk + 4), 3u);
  std::string words = b.substr(chunk, 8);
  EXPECT_EQ(word(b, chunk + 8), crc16_kermit(words.data(), 8));
  EXPECT_EQ(b.substr(chunk + 12), "xyz");
  EXPECT_TRUE(db_check(path, false).empty());

  // Freed space comes back: the tail area is cut off, the block goes with its last node.
  ASSERT_TRUE(db.remove(a));
  EXPECT_EQ(file_bytes(path).size(), 80u + 32816);
  ASSERT_TRUE(db.remove(first));
  ASSERT_TRUE(db.remove(z));
  b = file_bytes(path);
  EXPECT_EQ(b.size(), 80u);
  EXPECT_EQ(word(b, 0x28), 80u);
  EXPECT_EQ(word(b, 0x30), 0u);
  EXPECT_EQ(word(b, 0x20), 0u);
}

TEST(DbmanLayout, FreedChunksAreReusedAndTheChildIndexFollowsChanges) {
  std::string path = temp_path("reuse.db");
  db_file db;
  ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
  uint32_t a = db.create(0, "a", true), b = db.create(0, "b", true), c = db.create(0, "c", true);
  ASSERT_TRUE(db.write_data(a, std::string(100, 'a')));
  ASSERT_TRUE(db.write_data(b, std::string(100, 'b')));
  int64_t size = db.file_size();
  // Each rewrite takes a fresh area and frees the old one; the next rewrite reuses it.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db.write_data(a, std::string(100, char('0' + i % 10))));
  EXPECT_LE(db.file_size(), size + 112);
  EXPECT_TRUE(db_check(path, false).empty());
  EXPECT_EQ(keys_of(db, 0), "a,b,c");
  ASSERT_TRUE(db.set_key(b, "bb"));
  EXPECT_EQ(db.find(0, "bb"), b);
  EXPECT_EQ(db.find(0, "b"), 0u);
  ASSERT_TRUE(db.move_to(c, 0));
  EXPECT_EQ(keys_of(db, 0), "c,a,bb");
  EXPECT_FALSE(db.move_to(c, 0));
  uint32_t a2 = db.create(0, "a", true);
  EXPECT_EQ(db.find(0, "a"), a) << "the first of equal keys in sibling order";
  ASSERT_TRUE(db.move_to(a2, 0));
  EXPECT_EQ(db.find(0, "a"), a2);
  EXPECT_TRUE(db_check(path, false).empty());
  db.close();
  // What a second opening sees agrees with the first one's cache.
  ASSERT_EQ(db.open(path, k_open_read, ""), db_file::open_result::opened);
  EXPECT_EQ(keys_of(db, 0), "a,c,a,bb");
}

// The free list on disk may lag behind memory by chunks freed since the last header write, but
// a chunk taken from it must never still be listed there: a process dying then would leave a
// record's data on the free list, to be handed out again.
TEST(DbmanLayout, AChunkTakenFromTheFreeListIsNeverStillListedOnDisk) {
  std::string path = temp_path("freelist.db");
  {
    db_file db;
    ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
    uint32_t r1 = db.create(0, "r1", true), r2 = db.create(0, "r2", true);
    uint32_t r3 = db.create(0, "r3", true);
    ASSERT_TRUE(db.write_data(r1, std::string(100, '1')));
    ASSERT_TRUE(db.write_data(r2, std::string(10, '2')));
    ASSERT_TRUE(db.write_data(r3, std::string(10, '3')));
    ASSERT_TRUE(db.write_data(r1, std::string(10, 'a')));  // frees r1's 100 bytes
    ASSERT_TRUE(db.write_data(db.create(0, "r4", true), std::string(200, 'x')));  // at the end
    db.unlock();                                            // the header is written
    ASSERT_TRUE(db.write_data(r2, std::string(10, 'b')));  // splits them; frees r2's 10 bytes
    ASSERT_TRUE(db.write_data(r1, std::string(50, 'c')));  // takes the rest, second in the list
    g_db_writes_left = 0;  // the process dies here: closing writes nothing
  }
  g_db_writes_left = -1;
  std::vector<std::string> faults = db_check(path, true);
  EXPECT_TRUE(faults.empty()) << faults.front();
  db_file db;
  ASSERT_EQ(db.open(path, k_open_write, ""), db_file::open_result::opened);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db.write_data(db.create(0, "n", true), std::string(40, 'n')));
  std::string out;
  ASSERT_TRUE(db.read_data(db.find(0, "r1"), out));
  EXPECT_EQ(out, std::string(50, 'c'));
}

TEST(DbmanKey, CutAt64BytesOnAWholeCharacter) {
  g_kanji_code = k_kanji_sjis;
  struct key_case {
    std::string in, out;
  };
  const std::string x63(63, 'x'), x64(64, 'x');
  const key_case cases[] = {
      {"abc", "abc"},
      {x64, x64},
      {x64 + "y", x64},
      {x63 + "\x82\xa0", x63},               // the pair would end at byte 65
      {x63.substr(1) + "\x82\xa0" "z", x63.substr(1) + "\x82\xa0"},  // ends at 64 exactly
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const key_case& c : cases) EXPECT_EQ(db_key(c.in), c.out) << c.in;
}

TEST(DbmanHandles, TwoHandlesDoNotLoseEachOthersLinks) {
  std::string path = temp_path("handles.db");
  db_file db;
  ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
  uint32_t a = db.create(0, "a", false);
  db.create(0, "b", true);
  ASSERT_TRUE(db.write_data(a, "1"));
  EXPECT_EQ(keys_of(db, 0), "a,b");
  // A second opening of the same file (another process) adds records; after the lock the
  // first sees them and adds its own without dropping any.
  db_file other;
  ASSERT_EQ(other.open(path, k_open_write, ""), db_file::open_result::opened);
  ASSERT_TRUE(other.lock());
  other.create(0, "c", true);
  other.unlock();
  ASSERT_TRUE(db.lock());
  db.create(0, "d", true);
  db.unlock();
  EXPECT_EQ(keys_of(db, 0), "a,b,c,d");
  EXPECT_TRUE(db_check(path, false).empty());
}

TEST(DbmanBound, GrowthPast2GiBIsRefused) {
  std::string path = temp_path("bound.db");
  {
    db_file db;
    ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
  }
  std::string b = file_bytes(path);
  set_word(b, 0x28, k_db_limit - 1000);  // a used area reaching almost to 2 GiB
  write_file(path, b);
  db_file db;
  ASSERT_EQ(db.open(path, k_open_write, ""), db_file::open_result::opened);
  EXPECT_EQ(db.create(0, "a", false), 0u);
  EXPECT_NE(db.error().find("2 GiB"), std::string::npos) << db.error();
  EXPECT_EQ(db.file_size(), 80);
}

// Files whose links or chunks are broken: every call ends, with an error or empty data.
TEST(DbmanHostile, BrokenFilesGiveErrorsOrEmptyData) {
  std::string path = temp_path("good.db");
  uint32_t a, b, c;
  {
    db_file db;
    ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
    a = db.create(0, "a", true);
    b = db.create(0, "b", true);
    c = db.create(a, "c", true);
    ASSERT_TRUE(db.write_data(a, "data"));
    ASSERT_TRUE(db.set_index_text(a, "index"));
  }
  const std::string good = file_bytes(path);
  uint32_t data = word(good, a + 0x2C);
  uint32_t index = word(good, a + 0x34);

  struct refusal_case {
    const char* what;
    std::string bytes;
  };
  std::string wrong = good;
  wrong[3] = 'X';
  const refusal_case refused[] = {
      {"empty", ""}, {"truncated header", good.substr(0, 79)}, {"wrong signature", wrong}};
  for (const refusal_case& r : refused) {
    std::string p = temp_path("refused.db");
    write_file(p, r.bytes);
    db_file db;
    EXPECT_NE(db.open(p, k_open_read, ""), db_file::open_result::opened) << r.what;
    EXPECT_EQ(file_bytes(p), r.bytes) << r.what << ": a refused file is left as it was";
  }

  struct broken_case {
    const char* what;
    size_t at;
    uint32_t value;
    std::string keys;  // of the top level
    bool data_read;
  };
  const broken_case cases[] = {
      {"sibling loop", b + 0x08, a, "a,b", true},
      {"self loop", a + 0x08, a, "a", true},
      {"link past the end", a + 0x08, 0x7FFFFF00, "a", true},
      {"link into a chunk", a + 0x08, data, "a", true},
      {"first node past the end", 0x20, 0x10000000, "", true},
      {"data CRC", a + 0x28, 0x1234, "a,b", false},
      {"data past the end", a + 0x24, 0x7FFFFFF0, "a,b", false},
      {"index chunk CRC", index + 8, 0, "a,b", true},
      {"child loop to the top", c + 0x08, a, "a,b", true},
  };
  for (const broken_case& k : cases) {
    std::string bytes = good;
    set_word(bytes, k.at, k.value);
    std::string p = temp_path("broken.db");
    write_file(p, bytes);
    db_file db;
    ASSERT_EQ(db.open(p, k_open_write, ""), db_file::open_result::opened) << k.what;
    EXPECT_EQ(keys_of(db, 0), k.keys) << k.what;
    std::string out;
    bool got = db.read_data(a, out);
    EXPECT_EQ(got && out == "data", k.data_read) << k.what;
    if (!k.data_read) {
      EXPECT_EQ(out, "") << k.what;
    }
    db.read_index_text(a, out);
    EXPECT_TRUE(out.empty() || out == "index") << k.what;
    keys_of(db, a);
    db.find(0, "zz");
    db.create(0, "new", true);
    db.remove(a);
    db_check(p, false);
  }
}

// A writer stopped at each write in turn (the process killed there): the file opens, the
// checker finds only unreachable space, and every operation that had returned reads back.
TEST(DbmanCrash, EveryStopPointLeavesASoundFile) {
  struct model_record {
    std::string data;
    std::map<std::string, std::string> children;
  };
  std::string path = temp_path("crash.db");
  for (int stop = 0;; ++stop) {
    std::filesystem::remove(path);
    std::map<std::string, model_record> model;
    std::vector<std::string> order;  // the top level in sibling order
    bool stopped = false;
    {
      db_file db;
      ASSERT_EQ(db.open(path, k_create, ""), db_file::open_result::opened);
      g_db_writes_left = stop;
      auto step = [&](bool ok) {
        if (!ok) stopped = true;
        return ok && !stopped;
      };
      for (int i = 0; i < 12 && !stopped; ++i) {
        std::string key = "r" + std::to_string(i);
        uint32_t at = db.create(0, key, i % 3 != 0);
        if (!step(at != 0)) break;
        if (i % 3 != 0) order.push_back(key);
        else order.insert(order.begin(), key);
        model[key];
        std::string data(size_t(20 + 7 * i), char('a' + i));
        if (!step(db.write_data(at, data))) break;
        model[key].data = data;
        if (i % 4 == 1) {
          uint32_t c = db.create(at, "child", true);
          if (!step(c != 0)) break;
          model[key].children["child"];
          if (!step(db.write_data(c, "kid" + key))) break;
          model[key].children["child"] = "kid" + key;
        }
        if (i % 3 == 2) {  // rewrite an earlier record, then remove another
          std::string upd = "updated" + key;
          if (!step(db.write_data(db.find(0, "r1"), upd))) break;
          model["r1"].data = upd;
          std::string gone = "r" + std::to_string(i - 2);
          if (model.count(gone) && gone != "r1") {
            if (!step(db.remove(db.find(0, gone)))) break;
            model.erase(gone);
            std::erase(order, gone);
          }
        }
      }
      stopped = stopped || g_db_writes_left == 0;  // writes past a commit fail silently
    }  // closing writes nothing more once the writes have stopped, as a killed process would
    g_db_writes_left = -1;
    std::vector<std::string> faults = db_check(path, true);
    EXPECT_TRUE(faults.empty()) << "stop " << stop << ": " << faults.front();
    db_file db;
    ASSERT_EQ(db.open(path, k_open_read, ""), db_file::open_result::opened) << stop;
    std::string want;
    for (const std::string& k : order) want += (want.empty() ? "" : ",") + k;
    EXPECT_EQ(keys_of(db, 0), want) << "stop " << stop;
    for (auto& [key, rec] : model) {
      uint32_t at = db.find(0, key);
      std::string out;
      EXPECT_TRUE(db.read_data(at, out)) << key;
      EXPECT_EQ(out, rec.data) << "stop " << stop << " " << key;
      for (auto& [ck, cd] : rec.children) {
        db.read_data(db.find(at, ck), out);
        EXPECT_EQ(out, cd) << "stop " << stop << " " << key << "/" << ck;
      }
    }
    if (!stopped) {
      faults = db_check(path, false);
      EXPECT_TRUE(faults.empty()) << faults.front();
      break;
    }
    // Work goes on after the crash: space the dead writer left must not be handed out twice.
    db.close();
    ASSERT_EQ(db.open(path, k_open_write, ""), db_file::open_result::opened);
    for (auto& [key, rec] : model) {
      rec.data = "after " + key + std::string(size_t(stop % 40), '+');
      ASSERT_TRUE(db.write_data(db.find(0, key), rec.data)) << stop;
      ASSERT_TRUE(db.write_data(db.create(0, key + "-new", true), rec.data + rec.data)) << stop;
    }
    db.close();
    faults = db_check(path, true);
    EXPECT_TRUE(faults.empty()) << "after stop " << stop << ": " << faults.front();
    ASSERT_EQ(db.open(path, k_open_read, ""), db_file::open_result::opened);
    for (auto& [key, rec] : model) {
      std::string out;
      db.read_data(db.find(0, key), out);
      EXPECT_EQ(out, rec.data) << "after stop " << stop << " " << key;
      db.read_data(db.find(0, key + "-new"), out);
      EXPECT_EQ(out, rec.data + rec.data) << "after stop " << stop << " " << key;
    }
  }
}

}  // namespace
