// DBMAN: the record database. One file holds a tree of keyed records: an 80-byte header, slot
// blocks of 256 fixed 128-byte nodes with a free bitmap each, and variable-size chunks (record
// data and index texts) under a 12-byte chunk header. `db_file` is the tree on disk; the DBMAN
// and DBREC classes scripts use are thin handles over it.
//
// Invariants that keep the file sound when a writer dies between two writes:
// - The forward chain (a parent's first child, then each node's little link) is the truth.
//   Elder links, last-child links and child counts are written for the format but every
//   decision is taken from the forward chain, so a stale one left by a crash does no harm.
// - A new node and its data are written before the link that makes them reachable; a link is
//   cut before the node or area behind it is freed; record data is written to a fresh area and
//   the node is switched to it in one 128-byte write. A crash leaves at worst unreachable
//   space, never a link to garbage.
// - Nothing read from the file is trusted: nodes must name their own position, chunk headers
//   must carry their CRC, every walk is bounded, so hostile files give errors or empty data.
//
// Positions are 32-bit: the file never grows past k_db_limit.
#ifndef ORV_SCRIPTER_DBMAN_H
#define ORV_SCRIPTER_DBMAN_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scripter/incclass.h"
#include "scripter/storage.h"

namespace orv {

inline constexpr uint32_t k_db_header_size = 80;
inline constexpr uint32_t k_db_node_size = 128;
inline constexpr uint32_t k_db_block_head = 48;
inline constexpr uint32_t k_db_block_slots = 256;
inline constexpr uint32_t k_db_block_size = k_db_block_head + k_db_block_slots * k_db_node_size;
inline constexpr uint32_t k_db_chunk_head = 12;
inline constexpr uint32_t k_db_key_size = 64;
inline constexpr uint32_t k_db_limit = 0x7FFFFFFF;  // the largest file a 32-bit position spans
// The signature at offset 0 ("ORV DBMAN 1.0", zero-padded to 32 bytes).
inline constexpr std::string_view k_db_signature = "ORV DBMAN 1.0";

// Node words (byte offsets in the 128-byte node).
enum db_field : uint32_t {
  k_nd_self = 0x00, k_nd_elder = 0x04, k_nd_little = 0x08, k_nd_parent = 0x0C,
  k_nd_first = 0x10, k_nd_last = 0x14, k_nd_link = 0x18, k_nd_link_next = 0x1C,
  k_nd_count = 0x20, k_nd_length = 0x24, k_nd_crc = 0x28, k_nd_data = 0x2C,
  k_nd_reserve = 0x30,  // bytes reserved by allocate(); puts take at least this much
  k_nd_index = 0x34, k_nd_time = 0x38, k_nd_linkers = 0x3C, k_nd_key = 0x40,
};
// Header words.
enum db_head : uint32_t {
  k_hd_first = 0x20, k_hd_last = 0x24, k_hd_end = 0x28, k_hd_free = 0x2C, k_hd_blocks = 0x30,
  k_hd_count = 0x34, k_hd_changed = 0x38, k_hd_digest = 0x40,
};

uint32_t db_word(const uint8_t* p, uint32_t at);
void db_set_word(uint8_t* p, uint32_t at, uint32_t v);

struct db_node {
  std::array<uint8_t, k_db_node_size> b{};
  uint32_t get(db_field f) const { return db_word(b.data(), f); }
  void set(db_field f, uint32_t v) { db_set_word(b.data(), f, v); }
  std::string key() const;
};

// A key as stored: at most 64 bytes, cut before a double-byte character that would not fit.
std::string db_key(std::string_view key);

// Test hook: when >= 0, the number of file writes still allowed; once it reaches 0 every write
// of the database fails, as if the process had been killed there.
inline int64_t g_db_writes_left = -1;

class db_handle;

class db_file {
 public:
  db_file() = default;
  ~db_file() { close(); }
  db_file(const db_file&) = delete;
  db_file& operator=(const db_file&) = delete;

  enum class open_result { opened, no_file, not_database, bad_password };
  // Opens (mode bits of Storage). An empty file is given a new header when `create` is asked;
  // a shorter-than-header or foreign file is refused. `password` empty: none given.
  open_result open(const std::string& path, int32_t mode, std::string_view password);
  void close();
  bool is_open() const { return opened_; }
  // Takes the whole-file lock, then reads the header again and forgets what other processes
  // may have changed meanwhile.
  bool lock();
  void unlock();
  bool writable() const { return file_.writable(); }
  const std::string& path() const { return path_; }
  int64_t file_size() const { return file_.size(); }
  const uint8_t* header() const { return header_.data(); }
  bool set_password(std::string_view password);

  // ---- the tree (position 0 is the top level) ----

  // The node at pos; false (node all zero) when pos does not hold a valid node.
  bool read_node(uint32_t pos, db_node& n);
  // The parent's children in order, from the forward chain; cached until the next lock.
  const std::deque<uint32_t>& children(uint32_t parent);
  // The first child with that key (cut as stored), or 0.
  uint32_t find(uint32_t parent, std::string_view key);
  // Position of the node among its siblings, or -1.
  int32_t index_of(uint32_t pos);
  // A new child, first or last; 0 on failure (error() says why).
  uint32_t create(uint32_t parent, std::string_view key, bool last);
  // Unlinks the node and frees its subtree; open handles on freed nodes are cleared.
  bool remove(uint32_t pos);
  bool set_key(uint32_t pos, std::string_view key);
  // Moves the node to place `to` (0-based) among its siblings. False when it did not move.
  bool move_to(uint32_t pos, int32_t to);

  // The node whose data `pos` uses: the end of its link chain.
  // With `node`, that node as read (all zero when it is not valid).
  uint32_t data_owner(uint32_t pos, db_node* node = nullptr);
  // The stored bytes of the record's data (of its link target); false and empty when the CRC
  // does not match or the area lies outside the file.
  bool read_data(uint32_t pos, std::string& out);
  // Stores bytes as the record's data (of its link target) and sets its update time.
  bool write_data(uint32_t pos, std::string_view bytes);
  bool reserve(uint32_t pos, uint32_t n);
  bool set_index_text(uint32_t pos, std::string_view stored);
  bool read_index_text(uint32_t pos, std::string& out);
  bool set_time(uint32_t pos, uint32_t seconds);
  bool link_to(uint32_t pos, uint32_t target);
  // Copies the record's data to `to` and drops it from `from`.
  bool transfer(uint32_t from, uint32_t to);

  // The detail of the last failure ("" when none).
  const std::string& error() const { return error_; }

  // Handles register here so that removals and closes can clear them.
  void attach(db_handle* h) { handles_.insert(h); }
  void detach(db_handle* h) { handles_.erase(h); }

 private:
  struct chunk {
    uint32_t pos;
    uint32_t size;
  };
  struct child_list {
    std::deque<uint32_t> order;
    std::unordered_multimap<std::string, uint32_t> by_key;  // made by the first find
    bool keyed = false;
  };

  bool fail(std::string_view detail);
  bool read_at(uint32_t pos, void* into, uint32_t n);
  bool write_at(uint32_t pos, const void* from, uint32_t n);
  bool write_header();
  bool write_node(const db_node& n);
  void forget();
  uint32_t end() const;
  // The parent's first/last/count words, in the header for the top level.
  uint32_t parent_word(const db_node& p, uint32_t parent, db_field f) const;
  void set_parent_word(db_node& p, uint32_t parent, db_field f, uint32_t v);
  bool read_parent(uint32_t parent, db_node& p);
  bool write_parent(uint32_t parent, const db_node& p);
  child_list& list_of(uint32_t parent);
  // Rewrites sibling links from `before` to `after` (the same nodes in a new order).
  bool relink(uint32_t parent, const std::deque<uint32_t>& before, const std::deque<uint32_t>& after);

  // Slots.
  uint32_t take_slot();
  bool free_slot(uint32_t pos);
  bool read_block(uint32_t pos, uint8_t* head);
  // Reads the whole slot block holding pos into the node cache; false when no block holds it.
  bool read_whole_block(uint32_t pos);

  // Data space: a chunk is a 12-byte header and `size` bytes. Allocated: (size, length, crc);
  // in the free list: (next free chunk, size, crc).
  bool read_chunk(uint32_t pos, uint32_t& w0, uint32_t& w1);
  bool write_chunk(uint32_t pos, uint32_t w0, uint32_t w1);
  uint32_t alloc(uint32_t size, uint32_t length);
  void release(uint32_t pos, uint32_t size);
  void release_data(const db_node& n);
  void release_index(const db_node& n);
  std::vector<chunk>& free_list();
  uint32_t store_area(std::string_view bytes, uint32_t size);

  bool leave_link_chain(db_node& n);
  bool free_node(uint32_t pos);

  file_record file_;
  std::string path_;
  std::array<uint8_t, k_db_header_size> header_{};
  bool opened_ = false;
  // The header holds a free-list change not yet written: a chunk freed since is lost space if
  // the process dies first, nothing worse. Written with the next header write, at the latest
  // by unlock or close.
  bool header_dirty_ = false;
  std::string error_;
  uint32_t block_ = 0;  // the slot block tried first
  std::array<uint8_t, k_db_block_head> block_head_{};  // its header as last written here
  std::unordered_map<uint32_t, child_list> lists_;
  std::unordered_map<uint32_t, db_node> nodes_;  // valid nodes as last read or written here
  // The slot blocks in position order, so that a node missing from the cache comes in with the
  // rest of its block in one read.
  std::vector<uint32_t> blocks_;
  bool blocks_loaded_ = false;
  std::vector<chunk> free_;
  bool free_loaded_ = false;
  std::unordered_set<db_handle*> handles_;
};

// What a DBREC script object holds: its database and node, and the state of search/searchNext.
class db_handle {
 public:
  explicit db_handle(std::shared_ptr<db_file> db, uint32_t pos);
  ~db_handle();
  db_handle(const db_handle&) = delete;
  db_handle& operator=(const db_handle&) = delete;
  db_file* db() const { return db_.get(); }
  const std::shared_ptr<db_file>& shared() const { return db_; }
  uint32_t pos() const { return pos_; }
  // The node was removed or the database closed: the handle stands on nothing.
  void clear() { pos_ = 0; }

  std::string search_key;
  bool search_prefix = false;
  uint32_t search_last = 0;

 private:
  std::shared_ptr<db_file> db_;
  uint32_t pos_;
};

// Walks a database file and lists every fault found: nodes reachable more than once or not
// naming their position, sibling and parent links that disagree, counts, slot bits that differ
// from what is reachable, chunk and data CRCs, free chunks overlapping used space. With
// `allow_leaks`, used slots that nothing reaches are accepted (a writer died between writes).
// Empty when the file is sound.
std::vector<std::string> db_check(const std::string& path, bool allow_leaks);

// ---- the classes ----

extern const builtin k_dbman_members[];
extern const builtin k_dbrec_members[];
void* dbman_construct(Equipment* instance, argument* args);
void dbman_release(void* native);

}  // namespace orv

#endif
