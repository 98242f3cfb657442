// DBMAN: the database file (header, slot blocks, nodes, chunks), its data-space manager, the
// checker that walks a file, and the DBMAN and DBREC classes.
//
// Every node a method changes is read again from the file first, and the header is read again
// whenever the lock is taken, so two handles, or two processes taking turns under LOCK, never
// write back a stale copy. The caches (children of a parent in order with a key index, the
// free-chunk list, the slot block tried first) live until the next lock or close.
//
// The data-space manager: every area is a chunk, a 12-byte header (size, length, CRC of those
// two words) and `size` bytes; record data sit right after their chunk header, so the node's
// data position is the chunk + 12. Freed chunks go to the front of a singly linked free list
// (header 0x2C; a free chunk's header holds the next free chunk and its size); allocation takes
// the first chunk large enough, splitting off the rest when it is worth keeping, and otherwise
// takes space at the end of the used area. A chunk that ends at the end of the used area is
// given back by lowering it and cutting the file. Data whose area carries no valid chunk header
// (a file written elsewhere) is never reused, only left behind.
#include "scripter/dbman.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <unordered_set>

#include "platform/digest.h"
#include "scramble.h"
#include "scripter/array.h"
#include "scripter/buffer.h"
#include "scripter/error.h"
#include "scripter/incfunc.h"
#include "scripter/report.h"
#include "scripter/scan.h"
#include "scripter/serial.h"
#include "scripter/text.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_prefix = "DBMAN.ERROR:";
// Each message follows k_msg_prefix. Some are joined after a method name: calling get on a closed
// database gives "DBMAN.ERROR:get:Not a object or not opened", while failed() builds prefix, name,
// "=" and the database layer's detail.
constexpr std::string_view k_msg_not_opened = ":Not a object or not opened";
constexpr std::string_view k_msg_no_spec = "OPEN= no database file spec";
// open_database puts the path between this and k_msg_open_end, so a file that cannot be opened
// reports "DBMAN.ERROR:OPEN:[" followed by the path and "]".
constexpr std::string_view k_msg_open = "OPEN:[";
constexpr std::string_view k_msg_open_end = "]";
constexpr std::string_view k_msg_allocate_int = "allocate=argument must be int";
constexpr std::string_view k_msg_key_text = "newRecord=argument must be text";
constexpr std::string_view k_msg_record_undefined = "record=undefined";
constexpr std::string_view k_msg_key_open = "[";
constexpr std::string_view k_msg_key_close = "]";
constexpr std::string_view k_msg_put = "put=Error detected";
constexpr std::string_view k_msg_put_hash = "putHash=Error detected";
constexpr std::string_view k_msg_put_buffer = "putBuffer=Error detected";
constexpr std::string_view k_msg_link = "linkTo=argument must be same database's DBREC object";
constexpr std::string_view k_msg_transfer =
    "transfer=argument must be same database's DBREC object";
constexpr std::string_view k_msg_transfer_source = "transfer:source";
constexpr std::string_view k_msg_transfer_destination = "transfer:destination";
// Set by write_at, take_slot and alloc whenever a write or a new area would reach past k_db_limit.
constexpr std::string_view k_msg_full = "Database full: positions end at 2 GiB";
constexpr std::string_view k_msg_read_only = "Not opened for writing";
constexpr std::string_view k_msg_write = "Write failed";
constexpr std::string_view k_msg_broken = "Broken node";
// Set by db_file::link_to when following link words from the target comes back to the node being
// linked.
constexpr std::string_view k_msg_link_loop = "linkTo=a link would lead back to the record";

// The DBMAN name finds the class record in k_class_table. The DBREC name labels both the hidden
// class and each record instance.
constexpr const char* k_dbman_name = "DBMAN";
constexpr const char* k_dbrec_name = "DBREC";
// The unit name read_serial is given when get() has to run the full deserialiser.
constexpr std::string_view k_get_unit = "DBMAN://get";
// The key byte of stored texts; the same for every database.
constexpr uint8_t k_text_key = 0x9D;
// The node cache starts again when it holds this many nodes (about 40 MB).
constexpr size_t k_node_cache_limit = 1 << 18;
// A free chunk is split when the rest would hold at least this many bytes.
constexpr uint32_t k_split_least = 64;

}  // namespace

// ---- file words ----

uint32_t db_word(const uint8_t* p, uint32_t at) {
  // Reads a little-endian word: the bytes 01 02 03 04 at `at` give 0x04030201. The caller must
  // make sure that `at + 3` lies inside the buffer.
  return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
         uint32_t(p[at + 3]) << 24;
}

// Writes the inverse of db_word, lowest byte first, so a file reads the same on any host byte
// order.
void db_set_word(uint8_t* p, uint32_t at, uint32_t v) {
  p[at] = uint8_t(v);
  p[at + 1] = uint8_t(v >> 8);
  p[at + 2] = uint8_t(v >> 16);
  p[at + 3] = uint8_t(v >> 24);
}

// The key field is zero-padded. strnlen stops at the first zero byte, or at k_db_key_size when the
// field is full and has no terminator.
std::string db_node::key() const {
  const char* k = reinterpret_cast<const char*>(b.data() + k_nd_key);
  return std::string(k, strnlen(k, k_db_key_size));
}

// Cut at the zero byte, then at 64 bytes without splitting a double-byte character: the
// walk stops before a character that would end past the field.
std::string db_key(std::string_view key) {
  // When the key has no zero byte, find returns npos and the min keeps the whole key.
  key = key.substr(0, std::min(key.size(), key.find('\0')));
  if (key.size() <= k_db_key_size) return std::string(key);
  std::string k(key);
  // Example: 63 single-byte characters followed by a double-byte one. At 63, char_len gives 2 and
  // 65 passes the field, so the key is cut to 63 bytes rather than splitting the pair.
  size_t at = 0;
  while (at < k_db_key_size) {
    int n = char_len(k.c_str() + at);
    if (n <= 0 || at + size_t(n) > k_db_key_size) break;
    at += size_t(n);
  }
  k.resize(at);
  return k;
}

namespace {

// Node times are 32-bit seconds, so the clock value is truncated to fit the time word.
uint32_t now_seconds() { return uint32_t(std::time(nullptr)); }

// The CRC covers the two words in their file byte order. read_chunk compares it with the third
// header word, so a chunk header is only trusted when all three words agree.
uint32_t chunk_crc(uint32_t w0, uint32_t w1) {
  uint8_t b[8];
  db_set_word(b, 0, w0);
  db_set_word(b, 4, w1);
  return crc16_kermit(reinterpret_cast<const char*>(b), 8);
}

// An empty password gives sixteen zero bytes rather than a hash. open() skips the comparison when
// the header's stored digest is all zero.
std::array<uint8_t, 16> digest_of(std::string_view password) {
  std::array<uint8_t, 16> d{};
  if (password.empty()) return d;
  return platform::md5(password.data(), password.size());
}

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
}

}  // namespace

// ---- the file ----

bool db_file::fail(std::string_view detail) {
  // Returning false lets callers write `return fail(...)`. Functions that return a position use
  // `fail(...), 0` instead.
  error_.assign(detail);
  return false;
}

// A read counts only when exactly n bytes arrive, so a short read at the end of the file fails as
// if it were unreadable.
bool db_file::read_at(uint32_t pos, void* into, uint32_t n) {
  return file_.is_open() && file_.read_at(pos, static_cast<char*>(into), n) == int64_t(n);
}

// Checks come in a fixed order: writable, within the 2 GiB limit, then the g_db_writes_left
// counter. A negative counter never limits writes. Zero makes every write fail. A positive value
// lets that many writes through; with 2, the third write fails.
bool db_file::write_at(uint32_t pos, const void* from, uint32_t n) {
  if (!file_.writable()) return fail(k_msg_read_only);
  if (uint64_t(pos) + n > k_db_limit) return fail(k_msg_full);
  if (g_db_writes_left == 0) return fail(k_msg_write);
  if (g_db_writes_left > 0) --g_db_writes_left;
  if (file_.write_at(pos, static_cast<const char*>(from), n) != int64_t(n)) return fail(k_msg_write);
  return true;
}

// The dirty flag is cleared before the write, so a failed header write is not retried on its own
// at close, lock or unlock.
bool db_file::write_header() {
  header_dirty_ = false;
  std::array<uint8_t, k_db_header_size> h = header_;
  h[k_hd_changed] = 0;  // the changed flag lives in memory only
  return write_at(0, h.data(), k_db_header_size);
}

// The node cache is written through, so it never differs from what this process wrote; the
// lock clears it with the other caches.
bool db_file::write_node(const db_node& n) {
  // A self word below the header size means the node was never given a slot, for example a zeroed
  // node.
  uint32_t pos = n.get(k_nd_self);
  if (pos < k_db_header_size) return fail(k_msg_broken);
  if (!write_at(pos, n.b.data(), k_db_node_size)) {
    // After a failed write the file may hold either version, so the cached copy is dropped and the
    // next read goes to the file.
    nodes_.erase(pos);
    return false;
  }
  // The cache is emptied wholesale once it reaches the limit, which bounds memory without tracking
  // any order of use.
  if (nodes_.size() >= k_node_cache_limit) nodes_.clear();
  nodes_[pos] = n;
  return true;
}

// An unset end word (0) still places the first area right after the header.
uint32_t db_file::end() const {
  return std::max(db_word(header_.data(), k_hd_end), k_db_header_size);
}

// Drops every cache. Called by open, close and lock, because another handle or process may have
// changed the file in the meantime.
void db_file::forget() {
  lists_.clear();
  nodes_.clear();
  blocks_.clear();
  blocks_loaded_ = false;
  free_.clear();
  free_loaded_ = false;
  block_ = 0;
}

// The open mode is a bit set: create implies write, and directories are made only for a created
// path that contains '/'. A non-empty file opened with create is treated as an existing database.
db_file::open_result db_file::open(const std::string& path, int32_t mode, std::string_view password) {
  close();
  error_.clear();
  bool create = mode & k_open_create;
  bool write = mode & (k_open_write | k_open_create);
  if (create && (mode & k_open_mkdir) && path.find('/') != std::string::npos)
    make_directories(path);
  if (!file_.open(path, write, create, mode & k_open_lock)) return open_result::no_file;
  path_ = path;
  std::array<uint8_t, 16> given = digest_of(password);
  // Only a new empty file gets a fresh header: signature, end of the used area right after the
  // header, and the password digest.
  if (file_.size() == 0 && create && write) {
    header_.fill(0);
    std::memcpy(header_.data(), k_db_signature.data(), k_db_signature.size());
    db_set_word(header_.data(), k_hd_end, k_db_header_size);
    std::memcpy(header_.data() + k_hd_digest, given.data(), 16);
    if (!write_header()) {
      file_.close();
      return open_result::no_file;
    }
  } else if (file_.size() < k_db_header_size || !read_at(0, header_.data(), k_db_header_size) ||
             std::memcmp(header_.data(), k_db_signature.data(), k_db_signature.size()) != 0 ||
             header_[k_db_signature.size()] != 0) {
    file_.close();
    return open_result::not_database;
  } else if (!all_zero(header_.data() + k_hd_digest, 16) && !system_lock_open() &&
             std::memcmp(header_.data() + k_hd_digest, given.data(), 16) != 0) {
    file_.close();
    return open_result::bad_password;
  }
  forget();
  opened_ = true;
  return open_result::opened;
}

void db_file::close() {
  // The pending header goes out first. Every attached handle is then cleared, so records of this
  // file behave as closed afterwards.
  if (header_dirty_) write_header();
  for (db_handle* h : handles_) h->clear();
  handles_.clear();
  forget();
  file_.close();
  opened_ = false;
}

// The header is written before the lock is taken and read again after it, so this process sees
// other writers' changes. If that read fails, the old header is kept.
bool db_file::lock() {
  if (opened_ && file_.locked()) return true;  // held all along: nothing to read again
  if (header_dirty_) write_header();
  if (!opened_ || !file_.lock()) return false;
  forget();
  std::array<uint8_t, k_db_header_size> h;
  if (read_at(0, h.data(), k_db_header_size)) header_ = h;
  return true;
}

// Writing a dirty header before unlocking lets the next holder of the lock see this process's free
// list and end word.
void db_file::unlock() {
  if (header_dirty_) write_header();
  file_.unlock();
}

// The digest is written at once. An empty password stores zeros, which removes the password check.
bool db_file::set_password(std::string_view password) {
  std::array<uint8_t, 16> d = digest_of(password);
  std::memcpy(header_.data() + k_hd_digest, d.data(), 16);
  return write_header();
}

// ---- nodes ----

bool db_file::read_node(uint32_t pos, db_node& n) {
  // Lookup order is the cache, then the whole slot block containing pos, then a single read. A
  // position counts as a node only when its self word equals that position; freed slots are
  // zeroed, so they fail this test.
  if (auto it = nodes_.find(pos); it != nodes_.end()) {
    n = it->second;
    return true;
  }
  n.b.fill(0);
  if (pos < k_db_header_size || pos > k_db_limit - k_db_node_size) return false;
  // When pos lies on a slot of a known block, the block load decides. A slot that held no live
  // node returns false without a separate read.
  if (read_whole_block(pos)) {
    auto it = nodes_.find(pos);
    if (it == nodes_.end()) return false;
    n = it->second;
    return true;
  }
  if (!read_at(pos, n.b.data(), k_db_node_size) || n.get(k_nd_self) != pos) {
    n.b.fill(0);
    return false;
  }
  if (nodes_.size() >= k_node_cache_limit) nodes_.clear();
  nodes_[pos] = n;
  return true;
}

// Parent 0 is the top level, whose first, last and count words live in the file header. Other
// fields read as 0 there.
uint32_t db_file::parent_word(const db_node& p, uint32_t parent, db_field f) const {
  if (parent != 0) return p.get(f);
  switch (f) {
    case k_nd_first: return db_word(header_.data(), k_hd_first);
    case k_nd_last: return db_word(header_.data(), k_hd_last);
    case k_nd_count: return db_word(header_.data(), k_hd_count);
    default: return 0;
  }
}

void db_file::set_parent_word(db_node& p, uint32_t parent, db_field f, uint32_t v) {
  if (parent != 0) return p.set(f, v);
  // For the top level, any field other than first or last writes the count word.
  uint32_t at = f == k_nd_first ? k_hd_first : f == k_nd_last ? k_hd_last : k_hd_count;
  db_set_word(header_.data(), at, v);
}

bool db_file::read_parent(uint32_t parent, db_node& p) {
  if (parent == 0) return true;
  // The top level needs no node read. For any other parent, an unreadable node records "Broken
  // node".
  return read_node(parent, p) || fail(k_msg_broken);
}

bool db_file::write_parent(uint32_t parent, const db_node& p) {
  // Changes to the top level are saved by writing the header.
  return parent == 0 ? write_header() : write_node(p);
}

// The forward chain, stopped at the first position that is not a node of this parent or that
// was seen before (a loop in a hostile file).
db_file::child_list& db_file::list_of(uint32_t parent) {
  // The list is entered in the cache before the parent is read. An unreadable parent therefore
  // stays cached as an empty list until the next forget().
  auto it = lists_.find(parent);
  if (it != lists_.end()) return it->second;
  child_list& l = lists_[parent];
  db_node p;
  if (parent != 0 && !read_node(parent, p)) return l;
  std::unordered_set<uint32_t> seen;
  db_node n;
  for (uint32_t at = parent_word(p, parent, k_nd_first); at != 0; at = n.get(k_nd_little)) {
    if (!seen.insert(at).second || !read_node(at, n) || n.get(k_nd_parent) != parent) break;
    l.order.push_back(at);
  }
  return l;
}

const std::deque<uint32_t>& db_file::children(uint32_t parent) { return list_of(parent).order; }

// The key index is built the first time find is called for a parent, then kept current by create,
// set_key and remove.
uint32_t db_file::find(uint32_t parent, std::string_view key) {
  child_list& l = list_of(parent);
  if (!l.keyed) {
    db_node n;
    for (uint32_t at : l.order)
      if (read_node(at, n)) l.by_key.emplace(n.key(), at);
    l.keyed = true;
  }
  // The lookup key is cut with db_key, the same way stored keys are, so an over-long search key
  // still matches its stored form.
  auto [from, to] = l.by_key.equal_range(db_key(key));
  if (from == to) return 0;
  // With duplicate keys, the earliest in chain order wins. For keys "a" at 500 and 300 with order
  // [500, 300], the result is 500 whatever order the multimap keeps.
  if (std::next(from) == to) return from->second;
  std::unordered_set<uint32_t> hits;
  for (auto i = from; i != to; ++i) hits.insert(i->second);
  for (uint32_t at : l.order)
    if (hits.count(at)) return at;
  return 0;
}

// Gives the 0-based place among the node's siblings, or -1 when the node is unreadable or missing
// from its parent's chain.
int32_t db_file::index_of(uint32_t pos) {
  db_node n;
  if (!read_node(pos, n)) return -1;
  const std::deque<uint32_t>& order = children(n.get(k_nd_parent));
  auto it = std::find(order.begin(), order.end(), pos);
  return it == order.end() ? -1 : int32_t(it - order.begin());
}

// Write order: the slot is taken, the node written, then the link that makes it reachable
// (the parent's first-child link, or the former last child's little link), then the back links
// and counts.
uint32_t db_file::create(uint32_t parent, std::string_view key, bool last) {
  // An empty parent gets first = last = slot and count 1. count is always the cached child count
  // plus one.
  db_node p;
  if (!read_parent(parent, p)) return 0;
  child_list& l = list_of(parent);
  uint32_t slot = take_slot();
  if (slot == 0) return 0;
  db_node n;
  n.set(k_nd_self, slot);
  n.set(k_nd_parent, parent);
  n.set(k_nd_time, now_seconds());
  std::string k = db_key(key);
  std::memcpy(n.b.data() + k_nd_key, k.data(), k.size());
  uint32_t count = uint32_t(l.order.size()) + 1;
  // For a front insert, the node is written with its little link before the parent's first link
  // points to it. The old first child's elder link is fixed last, and a failure there is ignored.
  if (!last) {
    uint32_t old = l.order.empty() ? 0 : l.order.front();
    n.set(k_nd_little, old);
    if (!write_node(n)) return 0;
    set_parent_word(p, parent, k_nd_first, slot);
    if (!old) set_parent_word(p, parent, k_nd_last, slot);
    set_parent_word(p, parent, k_nd_count, count);
    if (!write_parent(parent, p)) return 0;
    l.order.push_front(slot);
    if (l.keyed) l.by_key.emplace(k, slot);
    db_node o;
    if (old && read_node(old, o)) {
      o.set(k_nd_elder, slot);
      write_node(o);
    }
  } else {
    // For an append, the old last child's little link makes the node reachable before the parent's
    // last and count words change. A failure writing the parent is ignored, and the slot is still
    // returned.
    uint32_t old = l.order.empty() ? 0 : l.order.back();
    n.set(k_nd_elder, old);
    if (!write_node(n)) return 0;
    db_node o;
    if (old) {
      if (!read_node(old, o)) return fail(k_msg_broken), 0;
      o.set(k_nd_little, slot);
      if (!write_node(o)) return 0;
    }
    l.order.push_back(slot);
    if (l.keyed) l.by_key.emplace(k, slot);
    set_parent_word(p, parent, k_nd_last, slot);
    if (!old) set_parent_word(p, parent, k_nd_first, slot);
    set_parent_word(p, parent, k_nd_count, count);
    write_parent(parent, p);
  }
  return slot;
}

// Rewrites the links of the nodes whose neighbours changed, and the parent's first, last and
// count words. Used by the moves, where both orders hold the same nodes.
bool db_file::relink(uint32_t parent, const std::deque<uint32_t>& before,
                     const std::deque<uint32_t>& after) {
  // Gives (previous, next) for place i, with 0 at either end of the chain.
  auto neighbours = [](const std::deque<uint32_t>& o, size_t i) {
    return std::pair(i > 0 ? o[i - 1] : 0u, i + 1 < o.size() ? o[i + 1] : 0u);
  };
  std::unordered_map<uint32_t, size_t> was;
  for (size_t i = 0; i < before.size(); ++i) was[before[i]] = i;
  // Only nodes whose neighbour pair changed are rewritten. Moving C to the front of [A,B,C,D]
  // rewrites C (B,D to 0,A), A (0,B to C,B), B (A,C to A,D) and D (C,0 to B,0).
  for (size_t i = 0; i < after.size(); ++i) {
    auto now = neighbours(after, i);
    if (neighbours(before, was[after[i]]) == now) continue;
    db_node n;
    if (!read_node(after[i], n)) return fail(k_msg_broken);
    n.set(k_nd_elder, now.first);
    n.set(k_nd_little, now.second);
    if (!write_node(n)) return false;
  }
  db_node p;
  if (!read_parent(parent, p)) return false;
  set_parent_word(p, parent, k_nd_first, after.empty() ? 0 : after.front());
  set_parent_word(p, parent, k_nd_last, after.empty() ? 0 : after.back());
  set_parent_word(p, parent, k_nd_count, uint32_t(after.size()));
  return write_parent(parent, p);
}

// The target place is clamped into the list, so INT32_MAX means the last place. Staying in the
// same place returns false without writing.
bool db_file::move_to(uint32_t pos, int32_t to) {
  db_node n;
  if (!read_node(pos, n)) return fail(k_msg_broken);
  uint32_t parent = n.get(k_nd_parent);
  child_list& l = list_of(parent);
  auto it = std::find(l.order.begin(), l.order.end(), pos);
  if (it == l.order.end()) return fail(k_msg_broken);
  int32_t from = int32_t(it - l.order.begin());
  to = std::clamp<int32_t>(to, 0, int32_t(l.order.size()) - 1);
  if (to == from) return false;
  std::deque<uint32_t> after = l.order;
  after.erase(after.begin() + from);
  after.insert(after.begin() + to, pos);
  if (!relink(parent, l.order, after)) {
    // After a failed relink the file may be partly rewritten, so the cached order is dropped and
    // the next access reads the chain again.
    lists_.erase(parent);
    return false;
  }
  l.order = std::move(after);
  return true;
}

bool db_file::set_key(uint32_t pos, std::string_view key) {
  db_node n;
  if (!read_node(pos, n)) return fail(k_msg_broken);
  std::string old = n.key(), k = db_key(key);
  // The whole field is zeroed before the copy, so a shorter new key leaves no tail of the old one.
  std::memset(n.b.data() + k_nd_key, 0, k_db_key_size);
  std::memcpy(n.b.data() + k_nd_key, k.data(), k.size());
  if (!write_node(n)) return false;
  auto it = lists_.find(n.get(k_nd_parent));
  // Only this node's entry is moved in the key index. Other nodes sharing the old key keep theirs.
  if (it != lists_.end() && it->second.keyed) {
    auto [from, to] = it->second.by_key.equal_range(old);
    for (auto i = from; i != to; ++i)
      if (i->second == pos) {
        it->second.by_key.erase(i);
        break;
      }
    it->second.by_key.emplace(k, pos);
  }
  return true;
}

// The cut comes first (the elder's little link, or the parent's first-child link); the
// subtree is freed only once nothing reaches it.
bool db_file::remove(uint32_t pos) {
  // A node missing from its parent's cached chain skips the unlinking but still has its subtree
  // freed.
  db_node n;
  if (!read_node(pos, n)) return fail(k_msg_broken);
  uint32_t parent = n.get(k_nd_parent);
  child_list& l = list_of(parent);
  auto it = std::find(l.order.begin(), l.order.end(), pos);
  if (it != l.order.end()) {
    size_t i = size_t(it - l.order.begin());
    uint32_t prev = i > 0 ? l.order[i - 1] : 0;
    uint32_t next = i + 1 < l.order.size() ? l.order[i + 1] : 0;
    db_node p;
    if (!read_parent(parent, p)) return false;
    db_node e;
    if (prev && !read_node(prev, e)) return fail(k_msg_broken);
    if (prev) e.set(k_nd_little, next);
    if (!prev) set_parent_word(p, parent, k_nd_first, next);
    if (!next) set_parent_word(p, parent, k_nd_last, prev);
    set_parent_word(p, parent, k_nd_count, uint32_t(l.order.size() - 1));
    if (prev ? !write_node(e) : !write_parent(parent, p)) return false;
    if (prev) write_parent(parent, p);  // past the cut a failure only leaves a stale count
    l.order.erase(l.order.begin() + ptrdiff_t(i));
    auto [from, to] = l.by_key.equal_range(n.key());
    for (auto k = from; k != to; ++k)
      if (k->second == pos) {
        l.by_key.erase(k);
        break;
      }
    db_node s;
    if (next && read_node(next, s)) {
      s.set(k_nd_elder, prev);
      write_node(s);
    }
  }
  // The subtree, deepest first; a node met twice (a loop) is freed once.
  std::vector<uint32_t> stack{pos}, order;
  std::unordered_set<uint32_t> seen{pos};
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    order.push_back(at);
    for (uint32_t c : children(at))
      if (seen.insert(c).second) stack.push_back(c);
  }
  // Past the cut, a free that fails leaves unreachable space behind, nothing worse.
  for (auto r = order.rbegin(); r != order.rend(); ++r) free_node(*r);
  // Any handle naming a freed node is cleared, so stale records report not opened instead of
  // reading a reused slot.
  for (db_handle* h : handles_)
    if (seen.count(h->pos())) h->clear();
  return true;
}

// A node that is no longer reachable: it leaves the chain of the node it links to, the nodes
// linking to it lose their link, its areas and its slot are freed.
bool db_file::free_node(uint32_t pos) {
  db_node n;
  // The freed node's cached child list goes too, since its slot may hold a different node later.
  lists_.erase(pos);
  if (!read_node(pos, n)) return false;
  leave_link_chain(n);
  std::unordered_set<uint32_t> seen;
  db_node m;
  // Each node that links here loses both link words. The next position in the chain is saved
  // before the node is overwritten.
  for (uint32_t at = n.get(k_nd_linkers); at && seen.insert(at).second;) {
    if (!read_node(at, m)) break;
    uint32_t next = m.get(k_nd_link_next);
    if (m.get(k_nd_link) == pos) {
      m.set(k_nd_link, 0);
      m.set(k_nd_link_next, 0);
      write_node(m);
    }
    at = next;
  }
  release_data(n);
  release_index(n);
  return free_slot(pos);
}

// The linkers of a target form a singly linked chain through link_next. The node is removed from
// the head directly, or by finding its predecessor. Its own link words are cleared in memory only;
// the caller writes the node.
bool db_file::leave_link_chain(db_node& n) {
  uint32_t target = n.get(k_nd_link), pos = n.get(k_nd_self);
  if (!target) return true;
  db_node t;
  if (read_node(target, t)) {
    if (t.get(k_nd_linkers) == pos) {
      t.set(k_nd_linkers, n.get(k_nd_link_next));
      if (!write_node(t)) return false;
    } else {
      std::unordered_set<uint32_t> seen;
      db_node m;
      for (uint32_t at = t.get(k_nd_linkers); at && seen.insert(at).second;
           at = m.get(k_nd_link_next)) {
        if (!read_node(at, m)) break;
        if (m.get(k_nd_link_next) == pos) {
          m.set(k_nd_link_next, n.get(k_nd_link_next));
          if (!write_node(m)) return false;
          break;
        }
      }
    }
  }
  n.set(k_nd_link, 0);
  n.set(k_nd_link_next, 0);
  return true;
}

bool db_file::link_to(uint32_t pos, uint32_t target) {
  db_node n, t;
  if (!read_node(pos, n) || !read_node(target, t)) return fail(k_msg_broken);
  // Refuses a link whose target already leads, through its own links, back to pos. If A links to
  // B, then B.linkTo(A) reaches A, whose link is B, and fails. The step bound stops an endless
  // walk in a corrupt file.
  for (uint32_t at = target, steps = 0; at; ++steps) {
    db_node s;
    if (at == pos || steps > k_db_limit / k_db_node_size) return fail(k_msg_link_loop);
    if (!read_node(at, s)) break;
    at = s.get(k_nd_link);
  }
  if (!leave_link_chain(n)) return false;
  // The target is read again because leaving the old chain may have rewritten it, when pos was
  // already in its linkers chain.
  if (!read_node(target, t)) return fail(k_msg_broken);
  db_node old = n;
  n.set(k_nd_link, target);
  n.set(k_nd_link_next, t.get(k_nd_linkers));
  // A linked node keeps no data of its own. Its former area is released only after both nodes are
  // written.
  n.set(k_nd_data, 0);
  n.set(k_nd_length, 0);
  n.set(k_nd_crc, 0);
  if (!write_node(n)) return false;
  t.set(k_nd_linkers, pos);
  if (!write_node(t)) return false;
  release_data(old);
  return true;
}

// Follows link words to the node that holds the data, stopping at a repeat. An unreadable or
// unlinked start returns itself. When `node` is given, it is left holding the last node read.
uint32_t db_file::data_owner(uint32_t pos, db_node* node) {
  db_node own;
  db_node& n = node ? *node : own;
  if (!read_node(pos, n) || !n.get(k_nd_link)) return pos;
  std::unordered_set<uint32_t> seen{pos};
  while (n.get(k_nd_link) && seen.insert(n.get(k_nd_link)).second) {
    pos = n.get(k_nd_link);
    if (!read_node(pos, n)) break;
  }
  return pos;
}

// ---- slots ----

bool db_file::read_block(uint32_t pos, uint8_t* head) {
  // The block head checked here has word 0 for its own position, word 4 for the next block, word 8
  // for the slot count and word 12 for the free count. The free bitmap starts at byte 16.
  return pos >= k_db_header_size && read_at(pos, head, k_db_block_head) &&
         db_word(head, 0) == pos && db_word(head, 8) == k_db_block_slots &&
         db_word(head, 12) <= k_db_block_slots;
}

bool db_file::read_whole_block(uint32_t pos) {
  // The block list is walked once per cache lifetime and sorted, so upper_bound finds the block at
  // or below pos.
  if (!blocks_loaded_) {
    blocks_loaded_ = true;
    blocks_.clear();
    uint8_t head[k_db_block_head];
    std::unordered_set<uint32_t> seen;
    for (uint32_t at = db_word(header_.data(), k_hd_blocks); at && seen.insert(at).second;
         at = db_word(head, 4)) {
      if (!read_block(at, head)) break;
      blocks_.push_back(at);
    }
    std::sort(blocks_.begin(), blocks_.end());
  }
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), pos);
  if (it == blocks_.begin()) return false;
  uint32_t block = *--it;
  // The position must fall on a slot boundary inside that block, past its head; otherwise the
  // caller falls back to a plain read.
  if (pos < block + k_db_block_head || pos >= block + k_db_block_size ||
      (pos - block - k_db_block_head) % k_db_node_size)
    return false;
  std::vector<uint8_t> b(k_db_block_size);
  if (!read_at(block, b.data(), k_db_block_size)) return false;
  if (nodes_.size() + k_db_block_slots >= k_node_cache_limit) nodes_.clear();
  for (uint32_t k = 0; k < k_db_block_slots; ++k) {
    uint32_t at = block + k_db_block_head + k * k_db_node_size;
    // Only slots whose self word matches become nodes. Zeroed, freed slots are skipped, and so
    // read_node reports them missing.
    if (db_word(b.data(), k_db_block_head + k * k_db_node_size) != at) continue;
    db_node n;
    std::memcpy(n.b.data(), b.data() + k_db_block_head + k * k_db_node_size, k_db_node_size);
    nodes_.emplace(at, n);  // a node written here since stays as it is
  }
  return true;
}

uint32_t db_file::take_slot() {
  uint8_t head[k_db_block_head];
  uint32_t block = 0;
  // The block that served the last slot is tried first, from its cached head, while that head
  // still counts a free slot.
  if (block_ && db_word(block_head_.data(), 12) > 0) {
    block = block_;
    std::memcpy(head, block_head_.data(), k_db_block_head);
  }
  std::unordered_set<uint32_t> seen;
  for (uint32_t at = db_word(header_.data(), k_hd_blocks); !block && at && seen.insert(at).second;
       at = db_word(head, 4))
    if (!read_block(at, head))
      break;
    else if (db_word(head, 12) > 0)
      block = at;
  if (!block) {
    // A new block at the end of the used area, at the front of the block list.
    block = end();
    if (uint64_t(block) + k_db_block_size > k_db_limit) return fail(k_msg_full), 0;
    std::vector<uint8_t> b(k_db_block_size, 0);
    db_set_word(b.data(), 0, block);
    db_set_word(b.data(), 4, db_word(header_.data(), k_hd_blocks));
    db_set_word(b.data(), 8, k_db_block_slots);
    db_set_word(b.data(), 12, k_db_block_slots);
    // A new block starts with every bitmap bit set, meaning every slot is free.
    std::memset(b.data() + 16, 0xFF, 32);
    if (!write_at(block, b.data(), k_db_block_size)) return 0;
    // The block is written before the header points to it, so a failure between the two leaves
    // only unreachable space.
    db_set_word(header_.data(), k_hd_end, block + k_db_block_size);
    db_set_word(header_.data(), k_hd_blocks, block);
    blocks_loaded_ = false;
    if (!write_header()) return 0;
    std::memcpy(head, b.data(), k_db_block_head);
  }
  block_ = block;
  for (uint32_t k = 0; k < k_db_block_slots; ++k) {
    // Slot k is bit k%32 of the word at 16 + (k/32)*4. Slot 37 is bit 5 of the word at byte 20,
    // and its node lies at block + head + 37 * node size.
    uint32_t word = db_word(head, 16 + (k / 32) * 4);
    if (!(word & (1u << (k % 32)))) continue;
    db_set_word(head, 16 + (k / 32) * 4, word & ~(1u << (k % 32)));
    db_set_word(head, 12, db_word(head, 12) - 1);
    if (!write_at(block, head, k_db_block_head)) return block_ = 0, 0;
    std::memcpy(block_head_.data(), head, k_db_block_head);
    return block + k_db_block_head + k_db_node_size * k;
  }
  // The count said free but no bit does: mend the count and look again.
  db_set_word(head, 12, 0);
  block_ = 0;
  if (!write_at(block, head, k_db_block_head)) return 0;
  return take_slot();
}

// The node is wiped first, so a stale handle or a walk of a hostile file never takes the freed
// slot for a node; then its bit is set. A block left with no used slot is unlinked from the
// block list and handed to the data-space manager.
bool db_file::free_slot(uint32_t pos) {
  uint8_t head[k_db_block_head], prev_head[k_db_block_head];
  uint32_t prev = 0, block = 0;
  std::unordered_set<uint32_t> seen;
  for (uint32_t at = db_word(header_.data(), k_hd_blocks); at && seen.insert(at).second;
       at = db_word(head, 4)) {
    // The walk keeps the previous block's head so an emptied block can be cut out of the chain.
    if (!read_block(at, head)) return fail(k_msg_broken);
    if (pos >= at + k_db_block_head && pos < at + k_db_block_size) {
      block = at;
      break;
    }
    prev = at;
    std::memcpy(prev_head, head, k_db_block_head);
  }
  if (!block || (pos - block - k_db_block_head) % k_db_node_size) return fail(k_msg_broken);
  uint8_t zero[k_db_node_size] = {};
  nodes_.erase(pos);
  // The zeros are written even when the bit is already set, so a slot left holding data is wiped
  // before it is counted free.
  if (!write_at(pos, zero, k_db_node_size)) return false;
  uint32_t k = (pos - block - k_db_block_head) / k_db_node_size;
  uint32_t word = db_word(head, 16 + (k / 32) * 4);
  if (word & (1u << (k % 32))) return true;  // already free
  db_set_word(head, 16 + (k / 32) * 4, word | (1u << (k % 32)));
  uint32_t free_count = db_word(head, 12) + 1;
  db_set_word(head, 12, free_count);
  if (block_ == block) block_ = 0;  // read afresh when next needed
  if (free_count < k_db_block_slots) return write_at(block, head, k_db_block_head);
  if (prev) {
    db_set_word(prev_head, 4, db_word(head, 4));
    if (!write_at(prev, prev_head, k_db_block_head)) return false;
  } else {
    db_set_word(header_.data(), k_hd_blocks, db_word(head, 4));
    if (!write_header()) return false;
  }
  if (block_ == block) block_ = 0;
  blocks_loaded_ = false;
  // The chunk size is the block size less one chunk head, so chunk head plus size covers exactly
  // the block's bytes.
  release(block, k_db_block_size - k_db_chunk_head);
  return true;
}

// ---- data space ----

bool db_file::read_chunk(uint32_t pos, uint32_t& w0, uint32_t& w1) {
  // Both words read as 0 unless the stored CRC matches.
  uint8_t b[k_db_chunk_head];
  w0 = w1 = 0;
  if (pos < k_db_header_size || !read_at(pos, b, k_db_chunk_head) ||
      db_word(b, 8) != chunk_crc(db_word(b, 0), db_word(b, 4)))
    return false;
  w0 = db_word(b, 0);
  w1 = db_word(b, 4);
  return true;
}

bool db_file::write_chunk(uint32_t pos, uint32_t w0, uint32_t w1) {
  uint8_t b[k_db_chunk_head];
  db_set_word(b, 0, w0);
  db_set_word(b, 4, w1);
  db_set_word(b, 8, chunk_crc(w0, w1));
  return write_at(pos, b, k_db_chunk_head);
}

// The free list as far as it is sound: a chunk that fails its CRC, lies past the used area or
// was met before ends it.
std::vector<db_file::chunk>& db_file::free_list() {
  if (free_loaded_) return free_;
  free_loaded_ = true;
  free_.clear();
  std::unordered_set<uint32_t> seen;
  uint32_t next = 0, size = 0;
  for (uint32_t at = db_word(header_.data(), k_hd_free); at && seen.insert(at).second; at = next) {
    // A chunk reaching past the end of the used area ends the list, even when its header is sound.
    if (!read_chunk(at, next, size) || uint64_t(at) + k_db_chunk_head + size > end()) break;
    free_.push_back({at, size});
  }
  return free_;
}

// A chunk of `size` bytes whose header records `length`; 0 when the file would pass 2 GiB or a
// write failed. Space is never handed out before the link that gave it away is written.
uint32_t db_file::alloc(uint32_t size, uint32_t length) {
  std::vector<chunk>& list = free_list();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].size < size) continue;
    // The list on disk must be the one in memory before a chunk leaves it: one freed since the
    // last header write would otherwise keep pointing at the chunk once it holds data.
    if (i > 0 && header_dirty_ && !write_header()) return 0;
    chunk c = list[i];
    uint32_t next = i + 1 < list.size() ? list[i + 1].pos : 0;
    uint32_t replacement = next;
    // Split example: a free chunk of 200 bytes and a request of 100 leave 100, which is at least
    // 12 + 64. A rest chunk of 88 bytes starts at pos + 112. A request of 150 leaves only 50, so
    // all 200 bytes are taken.
    if (c.size - size >= k_db_chunk_head + k_split_least) {
      uint32_t rest = c.pos + k_db_chunk_head + size;
      uint32_t rest_size = c.size - size - k_db_chunk_head;
      if (!write_chunk(rest, next, rest_size)) return 0;
      replacement = rest;
      list[i] = {rest, rest_size};
    } else {
      size = c.size;
      list.erase(list.begin() + ptrdiff_t(i));
    }
    // The predecessor, or the header for the first chunk, is relinked before the chunk's own
    // header is rewritten as used. On failure, free_loaded_ is reset so the list is read again
    // from the file.
    if (i == 0) {
      db_set_word(header_.data(), k_hd_free, replacement);
      if (!write_header()) return free_loaded_ = false, 0;
    } else if (!write_chunk(list[i - 1].pos, replacement, list[i - 1].size)) {
      return free_loaded_ = false, 0;
    }
    if (!write_chunk(c.pos, size, length)) return 0;
    return c.pos;
  }
  // With no fitting free chunk, the area goes at the end of the used area, and the header's end
  // word moves past it.
  uint32_t at = end();
  if (uint64_t(at) + k_db_chunk_head + size > k_db_limit) return fail(k_msg_full), 0;
  if (!write_chunk(at, size, length)) return 0;
  db_set_word(header_.data(), k_hd_end, at + k_db_chunk_head + size);
  if (!write_header()) return 0;
  return at;
}

// Gives the chunk back: lowers the used area when it is the last thing in it (cutting the
// file, and then taking back free chunks that have come to end there too), else puts it at the
// front of the free list.
void db_file::release(uint32_t pos, uint32_t size) {
  std::vector<chunk>& list = free_list();
  // Example: end is 10000, and the chunk at 9000 with size 988 ends there. end drops to 9000, and
  // any free chunk ending at 9000 is taken back too, repeating until none ends at the new end.
  if (uint64_t(pos) + k_db_chunk_head + size == end()) {
    db_set_word(header_.data(), k_hd_end, pos);
    for (bool again = true; again;) {
      again = false;
      for (size_t i = 0; i < list.size(); ++i) {
        if (uint64_t(list[i].pos) + k_db_chunk_head + list[i].size != end()) continue;
        uint32_t next = i + 1 < list.size() ? list[i + 1].pos : 0;
        if (i == 0)
          db_set_word(header_.data(), k_hd_free, next);
        else if (!write_chunk(list[i - 1].pos, next, list[i - 1].size))
          break;
        db_set_word(header_.data(), k_hd_end, list[i].pos);
        list.erase(list.begin() + ptrdiff_t(i));
        again = true;
        break;
      }
    }
    // The file is cut only after the header with the lower end is written.
    if (write_header()) file_.truncate(end());
    return;
  }
  // The chunk's header points to the old first free chunk. The header's free word is only marked
  // dirty, and goes out at the next header write.
  if (!write_chunk(pos, db_word(header_.data(), k_hd_free), size)) return;
  db_set_word(header_.data(), k_hd_free, pos);
  list.insert(list.begin(), {pos, size});
  header_dirty_ = true;
}

// Data areas written here carry a chunk header in front; an area without one is left alone.
void db_file::release_data(const db_node& n) {
  // The node's data position points past the chunk head. The area is released only when its chunk
  // header agrees with the node's length and lies inside the used area.
  uint32_t data = n.get(k_nd_data), size, length;
  if (data < k_db_header_size + k_db_chunk_head) return;
  if (read_chunk(data - k_db_chunk_head, size, length) && length == n.get(k_nd_length) &&
      size >= length && uint64_t(data) + size <= end())
    release(data - k_db_chunk_head, size);
}

void db_file::release_index(const db_node& n) {
  // Unlike data, the index word points at the chunk header itself.
  uint32_t at = n.get(k_nd_index), size, length;
  if (at && read_chunk(at, size, length) && size >= length &&
      uint64_t(at) + k_db_chunk_head + size <= end())
    release(at, size);
}

// A chunk holding `bytes`, of at least `size` bytes; 0 on failure.
uint32_t db_file::store_area(std::string_view bytes, uint32_t size) {
  if (bytes.size() > k_db_limit) return fail(k_msg_full), 0;
  // The chunk is as large as the reservation or the bytes, whichever is more. Its header records
  // the true length.
  uint32_t at = alloc(std::max(size, uint32_t(bytes.size())), uint32_t(bytes.size()));
  if (!at) return 0;
  if (!bytes.empty() && !write_at(at + k_db_chunk_head, bytes.data(), uint32_t(bytes.size())))
    return 0;
  // Reserve 1000 and store 10 bytes: only 10 are written, so the file is extended to the new end
  // here.
  if (file_.size() < int64_t(end())) file_.truncate(end());  // a reservation past the bytes
  return at;
}

bool db_file::read_data(uint32_t pos, std::string& out) {
  out.clear();
  db_node n;
  // Reads from the node that holds the data, following links. No data or zero length is an empty
  // result, not a failure.
  if (!read_node(data_owner(pos), n)) return false;
  uint32_t data = n.get(k_nd_data), length = n.get(k_nd_length);
  if (!data || !length) return true;
  // Bytes that lie past the file or fail the low 16 bits of the stored CRC give false and empty
  // output.
  if (uint64_t(data) + length > uint64_t(file_.size())) return false;
  out.resize(length);
  if (!read_at(data, out.data(), length) ||
      crc16_kermit(out.data(), out.size()) != (n.get(k_nd_crc) & 0xFFFF)) {
    out.clear();
    return false;
  }
  return true;
}

// Copy on write: the new bytes go to a fresh area, the node is switched to it in one write,
// and only then is the old area freed.
bool db_file::write_data(uint32_t pos, std::string_view bytes) {
  db_node n;
  // The write goes to the data owner, so writing to a linked record changes the data of the record
  // it links to.
  if (data_owner(pos, &n) == 0 || n.get(k_nd_self) == 0) return fail(k_msg_broken);
  uint32_t area = 0;
  // An empty value with no reservation gets no area at all, leaving the data word 0.
  if ((!bytes.empty() || n.get(k_nd_reserve)) && !(area = store_area(bytes, n.get(k_nd_reserve))))
    return false;
  db_node old = n;
  n.set(k_nd_data, area ? area + k_db_chunk_head : 0);
  n.set(k_nd_length, uint32_t(bytes.size()));
  n.set(k_nd_crc, crc16_kermit(bytes.data(), bytes.size()));
  n.set(k_nd_time, now_seconds());
  if (!write_node(n)) return false;
  release_data(old);
  return true;
}

bool db_file::reserve(uint32_t pos, uint32_t size) {
  uint32_t owner = data_owner(pos);
  db_node n;
  if (!read_node(owner, n)) return fail(k_msg_broken);
  // The reservation is saved first. It also sizes every later write_data of this node.
  n.set(k_nd_reserve, size);
  if (!write_node(n)) return false;
  std::string data;
  read_data(owner, data);
  uint32_t have = 0, length = 0;
  if (n.get(k_nd_data) >= k_db_header_size + k_db_chunk_head)
    read_chunk(n.get(k_nd_data) - k_db_chunk_head, have, length);
  // The data is rewritten into a larger area only when the current chunk holds fewer than `size`
  // bytes.
  return have >= size || write_data(owner, data);
}

bool db_file::set_index_text(uint32_t pos, std::string_view stored) {
  db_node n;
  if (!read_node(pos, n)) return fail(k_msg_broken);
  uint32_t area = 0;
  if (!stored.empty() && !(area = store_area(stored, 0))) return false;
  // The node is read again after the area is stored, so the copy written back matches the file
  // after allocation.
  if (!read_node(pos, n)) return fail(k_msg_broken);
  db_node old = n;
  n.set(k_nd_index, area);
  if (!write_node(n)) return false;
  release_index(old);
  return true;
}

bool db_file::read_index_text(uint32_t pos, std::string& out) {
  out.clear();
  db_node n;
  uint32_t size, length;
  if (!read_node(pos, n) || !n.get(k_nd_index)) return false;
  uint32_t at = n.get(k_nd_index);
  if (!read_chunk(at, size, length) || uint64_t(at) + k_db_chunk_head + length > uint64_t(file_.size()))
    return false;
  out.resize(length);
  if (!read_at(at + k_db_chunk_head, out.data(), length)) out.clear();
  // An index area that reads as empty counts as no index.
  return !out.empty();
}

// The time word changed is the data owner's, the same one update_date reports.
bool db_file::set_time(uint32_t pos, uint32_t seconds) {
  db_node n;
  if (!read_node(data_owner(pos), n)) return fail(k_msg_broken);
  n.set(k_nd_time, seconds);
  return write_node(n);
}

// The destination is written before the source is emptied. A failure at the last step leaves the
// bytes in both.
bool db_file::transfer(uint32_t from, uint32_t to) {
  std::string bytes;
  if (!read_data(from, bytes)) return fail(k_msg_transfer_source);
  if (!write_data(to, bytes)) return fail(k_msg_transfer_destination);
  return write_data(from, {}) || fail(k_msg_transfer_source);
}

// ---- the checker ----

namespace {

// Reads the file directly, without the db_file caches. reached maps each node found from the top
// level to its contents, and used collects byte ranges for the overlap test.
struct checker {
  file_record f;
  std::vector<std::string> faults;
  bool allow_leaks;
  uint8_t header[k_db_header_size] = {};
  int64_t size = 0;
  std::unordered_map<uint32_t, db_node> reached;
  // Byte ranges in use: [start, end) with what holds them.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> used;

  void fault(std::string s) { faults.push_back(std::move(s)); }
  static std::string at(uint32_t pos) {
    std::string s = "@";  // appended, not "@" + ...: g++ 12 warns falsely on that form
    s += std::to_string(pos);
    return s;
  }

  bool read(uint32_t pos, void* into, uint32_t n) {
    return f.read_at(pos, static_cast<char*>(into), n) == int64_t(n);
  }
  bool node(uint32_t pos, db_node& n) {
    return pos >= k_db_header_size && read(pos, n.b.data(), k_db_node_size) &&
           n.get(k_nd_self) == pos;
  }
  // The words are filled even when the CRC fails, but the answer is false.
  bool chunk(uint32_t pos, uint32_t& w0, uint32_t& w1) {
    uint8_t b[k_db_chunk_head];
    if (pos < k_db_header_size || !read(pos, b, k_db_chunk_head)) return false;
    w0 = db_word(b, 0);
    w1 = db_word(b, 4);
    return db_word(b, 8) == chunk_crc(w0, w1);
  }

  // The children of `parent` (0: the top level) along the forward chain, checked against the
  // back links and the parent's words.
  void walk_children(uint32_t parent, uint32_t first, uint32_t last, uint32_t count,
                     std::vector<uint32_t>& next_parents) {
    // Walking stops at the first position that is not a node, or one already reached. With
    // allow_leaks set, elder links and the parent's last and count words are not checked.
    uint32_t prev = 0, n_seen = 0;
    for (uint32_t pos = first; pos;) {
      db_node n;
      if (!node(pos, n)) return fault("child of " + at(parent) + " is not a node: " + at(pos));
      if (!reached.emplace(pos, n).second) return fault("node reached twice: " + at(pos));
      if (n.get(k_nd_parent) != parent) fault("parent link of " + at(pos));
      if (n.get(k_nd_elder) != prev && !allow_leaks) fault("elder link of " + at(pos));
      next_parents.push_back(pos);
      ++n_seen;
      prev = pos;
      pos = n.get(k_nd_little);
    }
    if (!allow_leaks && (prev != last || n_seen != count))
      fault("last child or count of " + at(parent));
  }

  void check_data(uint32_t pos, const db_node& n) {
    // A linked node must reach a node that was found, and must hold no data of its own.
    uint32_t data = n.get(k_nd_data), length = n.get(k_nd_length), w0, w1;
    if (n.get(k_nd_link)) {
      if (!reached.count(n.get(k_nd_link))) fault("link of " + at(pos) + " leads nowhere");
      if (data) fault("linked node has data: " + at(pos));
    }
    if (data) {
      std::string bytes(length, '\0');
      if (uint64_t(data) + length > uint64_t(size) || !read(data, bytes.data(), length) ||
          crc16_kermit(bytes.data(), length) != (n.get(k_nd_crc) & 0xFFFF))
        fault("data CRC of " + at(pos));
      // The chunk before the data must record exactly the node's length, in a size at least that
      // large. The range counted runs from the chunk header to data + size.
      if (!chunk(data - k_db_chunk_head, w0, w1) || w1 != length || w0 < length)
        fault("data chunk of " + at(pos));
      else
        used.emplace_back(data - k_db_chunk_head, uint64_t(data) + w0, "data of " + at(pos));
    }
    if (uint32_t x = n.get(k_nd_index)) {
      // An index chunk only needs a length no larger than its size. Its range includes its own
      // header.
      if (!chunk(x, w0, w1) || w1 > w0)
        fault("index chunk of " + at(pos));
      else
        used.emplace_back(x, uint64_t(x) + k_db_chunk_head + w0, "index of " + at(pos));
    }
  }

  void run() {
    size = f.size();
    if (size < k_db_header_size || !read(0, header, k_db_header_size) ||
        std::memcmp(header, k_db_signature.data(), k_db_signature.size()) != 0)
      return fault("not a database");
    uint32_t end = db_word(header, k_hd_end);
    // An end past the file size is a fault unless leaks are allowed.
    if (end < k_db_header_size || (end > size && !allow_leaks)) fault("end of used area " + std::to_string(end));
    used.emplace_back(0, k_db_header_size, "header");
    std::vector<uint32_t> parents, next;
    walk_children(0, db_word(header, k_hd_first), db_word(header, k_hd_last),
                  db_word(header, k_hd_count), parents);
    // Children are walked one level at a time, and the walk stops once 100 faults have been found.
    while (!parents.empty() && faults.size() < 100) {
      next.clear();
      for (uint32_t p : parents) {
        const db_node& n = reached[p];
        walk_children(p, n.get(k_nd_first), n.get(k_nd_last), n.get(k_nd_count), next);
      }
      parents.swap(next);
    }
    for (auto& [pos, n] : reached) check_data(pos, n);
    // Every link chain holds exactly the nodes that link to its owner.
    for (auto& [pos, n] : reached) {
      std::unordered_set<uint32_t> chain;
      for (uint32_t m = n.get(k_nd_linkers); m && chain.insert(m).second;) {
        auto it = reached.find(m);
        if (it == reached.end() || it->second.get(k_nd_link) != pos) {
          fault("link chain of " + at(pos));
          break;
        }
        m = it->second.get(k_nd_link_next);
      }
      // The reverse check: each linked node must appear in its target's linkers chain.
      if (uint32_t t = n.get(k_nd_link); t && reached.count(t)) {
        bool found = false;
        std::unordered_set<uint32_t> seen;
        for (uint32_t m = reached[t].get(k_nd_linkers); m && seen.insert(m).second && !found;
             m = reached.count(m) ? reached[m].get(k_nd_link_next) : 0)
          found = m == pos;
        if (!found) fault("linked node missing from its chain: " + at(pos));
      }
    }
    // Slot blocks: a used bit for every reachable node, a free bit for every other slot.
    std::unordered_set<uint32_t> blocks, in_blocks;
    for (uint32_t b = db_word(header, k_hd_blocks); b;) {
      uint8_t head[k_db_block_head];
      if (!blocks.insert(b).second || !read(b, head, k_db_block_head) || db_word(head, 0) != b ||
          db_word(head, 8) != k_db_block_slots) {
        fault("slot block " + at(b));
        break;
      }
      used.emplace_back(b, uint64_t(b) + k_db_block_size, "block " + at(b));
      uint32_t free_bits = 0;
      for (uint32_t k = 0; k < k_db_block_slots; ++k) {
        uint32_t pos = b + k_db_block_head + k * k_db_node_size;
        // A slot is free when its bitmap bit is set. Each reachable node must sit in a used slot,
        // and with leaks not allowed, each used slot must hold a reachable node.
        bool is_free = db_word(head, 16 + (k / 32) * 4) & (1u << (k % 32));
        free_bits += is_free;
        bool live = reached.count(pos) != 0;
        if (live) in_blocks.insert(pos);
        if (live && is_free) fault("reachable node in a free slot: " + at(pos));
        if (!live && !is_free && !allow_leaks) fault("used slot that nothing reaches: " + at(pos));
      }
      if (free_bits != db_word(head, 12)) fault("free count of block " + at(b));
      b = db_word(head, 4);
    }
    for (auto& [pos, n] : reached)
      if (!in_blocks.count(pos)) fault("node outside every slot block: " + at(pos));
    std::unordered_set<uint32_t> seen;
    for (uint32_t c = db_word(header, k_hd_free); c;) {
      uint32_t next_free, csize;
      if (!seen.insert(c).second || !chunk(c, next_free, csize)) {
        fault("free chunk " + at(c));
        break;
      }
      used.emplace_back(c, uint64_t(c) + k_db_chunk_head + csize, "free chunk " + at(c));
      c = next_free;
    }
    // Ranges sorted by start must not overlap their predecessor. Data at [1000,1112) followed by a
    // block at 1100 reports "data of @pos overlaps block @1100".
    std::sort(used.begin(), used.end());
    for (size_t i = 0; i < used.size(); ++i) {
      if (std::get<1>(used[i]) > end) fault(std::get<2>(used[i]) + " past the used area");
      if (i > 0 && std::get<0>(used[i]) < std::get<1>(used[i - 1]))
        fault(std::get<2>(used[i - 1]) + " overlaps " + std::get<2>(used[i]));
    }
  }
};

}  // namespace

// The file is opened read-only. An empty result means the checker found no fault.
std::vector<std::string> db_check(const std::string& path, bool allow_leaks) {
  checker c;
  c.allow_leaks = allow_leaks;
  if (!c.f.open(path, false, false, false)) return {"cannot open " + path};
  c.run();
  return c.faults;
}

// ---- handles ----

db_handle::db_handle(std::shared_ptr<db_file> db, uint32_t pos) : db_(std::move(db)), pos_(pos) {
  // Attached handles are cleared by close() and by remove() when their node is freed.
  if (db_) db_->attach(this);
}

db_handle::~db_handle() {
  if (db_) db_->detach(this);
}

// ---- the classes ----

namespace {

// Off by default. dbman_error raises only while it is on.
bool g_raise_errors = false;  // the exception switch

// Holds the key cut by db_key. last and last_at let searchNext continue after the previous match
// even when the chain has changed.
struct search_state {
  std::string key;
  bool prefix = false;
  uint32_t last = 0;     // the last match
  int32_t last_at = -1;  // and its place then
};

struct dbman_native {
  std::shared_ptr<db_file> db = std::make_shared<db_file>();
  search_state search;
};

// Each record instance has its own search state, separate from the DBMAN's and other records'.
struct dbrec_native {
  db_handle handle;
  search_state search;
  dbrec_native(std::shared_ptr<db_file> db, uint32_t pos) : handle(std::move(db), pos) {}
};

void dbrec_release(void* native) { delete static_cast<dbrec_native*>(native); }

void* dbrec_copy(const void* native) {
  auto* h = static_cast<const dbrec_native*>(native);
  auto* c = new dbrec_native(h->handle.shared(), h->handle.pos());
  // A copy of a cleared handle is cleared as well, so it stays not opened.
  if (h->handle.pos() == 0) c->handle.clear();
  return c;
}

// DBREC is not a name scripts can use: its instances come from the methods only.
constexpr builtin k_dbrec_class = {
    .name = k_dbrec_name, .members = k_dbrec_members, .release = dbrec_release, .copy = dbrec_copy};

const builtin* dbman_record() {
  // Looked up once by name and kept for later identity comparisons in find_target.
  static const builtin* r = find_record(k_class_table, k_dbman_name);
  return r;
}

Equipment* dbrec_class() {
  // The class is made once. Every record instance takes it as owner.
  static Equipment* cls = [] {
    // Held one level down in the registry's cache, where no name lookup reaches it.
    auto* home = new object(text("$dbman"), k_kind_data);
    builtin_cache()->append_child(home);
    auto* c = new Equipment(text(k_dbrec_name), k_kind_builtin_class, &k_dbrec_class);
    home->append_child(c);
    return c;
  }();
  return cls;
}

variant record_value(const std::shared_ptr<db_file>& db, uint32_t pos) {
  // Position 0 gives undefined, so a missing parent or an empty search result needs no separate
  // check.
  if (!pos) return variant();
  Equipment* cls = dbrec_class();
  auto* inst = new Equipment(text(k_dbrec_name), k_kind_data, &k_dbrec_class);
  inst->mark_instance();
  inst->set_owner(cls);
  inst->set_native_data(new dbrec_native(db, pos));
  return variant(static_cast<variable*>(inst));
}

// What a method works on: the database and the node (0 for the DBMAN itself).
struct target {
  dbman_native* top = nullptr;  // set on a DBMAN
  dbrec_native* rec = nullptr;  // set on a DBREC
  std::shared_ptr<db_file> db;
  uint32_t pos = 0;
  std::string_view name;
  search_state& search() { return rec ? rec->search : top->search; }
};

bool find_target(Equipment* method, target& t) {
  pcbel* p = method ? method->parent() : nullptr;
  variable* v = p ? p->as_variable() : nullptr;
  // The walk goes from the method's instance through its base instances. The first DBMAN or DBREC
  // part found decides, so a script object derived from DBMAN still reaches its database.
  for (const object* x = v ? v->as_object() : nullptr; x; x = x->super_instance()) {
    auto* e = dynamic_cast<const Equipment*>(x);
    if (!e || !e->is_instance() || !e->native_data()) continue;
    if (e->record() == dbman_record()) {
      t.top = static_cast<dbman_native*>(e->native_data());
      t.db = t.top->db;
      return true;
    }
    if (e->record() == &k_dbrec_class) {
      t.rec = static_cast<dbrec_native*>(e->native_data());
      t.db = t.rec->handle.shared();
      t.pos = t.rec->handle.pos();
      return true;
    }
  }
  return false;
}

// The parts are joined after the prefix. A full database in newRecord gives
// "DBMAN.ERROR:newRecord=Database full: positions end at 2 GiB". Nothing happens while the switch
// is off.
void dbman_error(std::string_view a, std::string_view b = {}, std::string_view c = {},
                 std::string_view d = {}) {
  if (!g_raise_errors) return;
  text m(k_msg_prefix);
  m.append(a);
  m.append(b);
  m.append(c);
  m.append(d);
  raise_runtime_exception(m.view());
}

// Argument errors stop a strict script; otherwise they are DBMAN errors like the rest.
void argument_error(std::string_view detail) {
  // A nonzero warning level reports the error through report_error; otherwise the exception switch
  // decides.
  if (g_warning_level != 0)
    report_error(k_msg_prefix, detail);
  else
    dbman_error(detail);
}

// A failure of the database layer: the method's name and the layer's detail.
variant failed(target& t, variant answer) {
  // The answer is passed through unchanged, so a call reads `return failed(t, false)`.
  dbman_error(t.name, "=", t.db->error());
  return answer;
}

object* calling_context() {
  // Deserialised values are made in the body being scanned, or in the root object when there is
  // none.
  variable* v = g_scan.body ? g_scan.body->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  return o ? o : g_root_object;
}

// Only string arguments count as given. Anything else yields an empty string with `given` false.
std::string string_arg(argument* args, int32_t i, bool& given) {
  variant v = arg_value(args, i);
  given = v.is(vtype::string);
  return given ? std::string(v.as_string().view()) : std::string();
}

// The stored form of a text: "#+", the key byte and the scrambled bytes.
std::string stored_text(std::string_view plain) {
  std::string s = "#+";
  s += char(k_text_key);
  text t = scramble(plain.data(), plain.size(), k_text_key);
  s.append(t.c_str(), t.length());
  return s;
}

// Only texts beginning with "#+" are unscrambled. The three prefix bytes are left out of the
// count, and the result is cut at the end unscramble returns. Any other bytes, such as those
// stored by putBuffer, come back unchanged.
std::string plain_text(std::string stored) {
  if (stored.size() >= 3 && stored.compare(0, 2, "#+") == 0) {
    char* end = unscramble(stored.data(), long(stored.size()) - 3);
    stored.resize(size_t(end - stored.data()));
  }
  return stored;
}

// ---- method plumbing ----

using method_fn = variant (*)(target& t, argument* args);
// Chooses what a method does when it has no open database: answer undefined, answer false, or run
// anyway.
enum class on_closed { undefined, answer_false, run };

// Runs F on the instance's database and node. A method reached through the class, on a
// closed database or on a handle whose node is gone answers undefined (or false) with the
// "Not a object or not opened" error, unless the row runs closed too.
template <method_fn F, on_closed C = on_closed::undefined>
variant& method(variant& out, Equipment* self, argument* args) {
  target t;
  // The method's own name is used in error messages, so aliases report under the name the script
  // called.
  t.name = self ? self->name().view() : std::string_view();
  bool found = find_target(self, t);
  if (C != on_closed::run &&
      (!found || !t.db->is_open() || (t.rec && t.rec->handle.pos() == 0))) {
    dbman_error(t.name, k_msg_not_opened);
    return out = C == on_closed::answer_false ? variant(false) : variant();
  }
  // A run-when-closed method with no DBMAN or DBREC behind it still answers undefined.
  if (!found) return out = variant();
  return out = F(t, args);
}

// ---- opening ----

bool open_database(target& t, argument* args, int32_t first) {
  bool given;
  std::string path = string_arg(args, first, given);
  // The path must be non-empty text without a zero byte. A missing or non-integer mode means
  // read-only, and a missing password is empty.
  if (path.empty() || path.find('\0') != std::string::npos) {
    argument_error(k_msg_no_spec);
    return false;
  }
  variant m = arg_value(args, first + 1);
  int32_t mode = m.is(vtype::integer) ? m.as_int() : k_open_read;
  std::string password = string_arg(args, first + 2, given);
  if (t.db->open(path, mode, password) == db_file::open_result::opened) return true;
  dbman_error(k_msg_open, path, k_msg_open_end);
  return false;
}

variant open(target& t, argument* args) { return open_database(t, args, 0); }

variant close(target& t, argument*) {
  // Returns whether it was open. Closing through a record closes the whole shared file and clears
  // every record of it.
  bool was = t.db->is_open();
  t.db->close();
  return was;
}

// A record counts as open only while its handle still names a node.
variant is_open(target& t, argument*) { return t.db->is_open() && (!t.rec || t.pos != 0); }
variant lock(target& t, argument*) { return t.db->lock(); }

variant unlock(target& t, argument*) {
  t.db->unlock();
  return true;
}

variant set_password(target& t, argument* args) {
  bool given;
  std::string pw = string_arg(args, 0, given);
  return t.db->set_password(pw) ? variant(true) : failed(t, false);
}

variant dblength(target& t, argument*) {
  // The size is clamped to k_db_limit.
  return int32_t(std::min<int64_t>(t.db->file_size(), k_db_limit));
}

// ---- records ----

variant new_record(target& t, argument* args) {
  bool given;
  std::string key = string_arg(args, 0, given);
  if (!given) {
    argument_error(k_msg_key_text);
    return variant();
  }
  // A true second argument appends the record at the end; otherwise it goes in front of the
  // existing children.
  uint32_t at = t.db->create(t.pos, key, arg_true(args, 1));
  return at ? record_value(t.db, at) : failed(t, variant());
}

variant record(target& t, argument* args) {
  variant k = arg_value(args, 0);
  if (k.is(vtype::integer)) {
    const std::deque<uint32_t>& order = t.db->children(t.pos);
    // An integer picks the child at that place in chain order. Out of range, it reports
    // "record=undefined".
    if (k.as_int() >= 0 && size_t(k.as_int()) < order.size())
      return record_value(t.db, order[size_t(k.as_int())]);
    dbman_error(k_msg_record_undefined);
    return variant();
  }
  if (!k.is(vtype::string)) {
    dbman_error(k_msg_record_undefined);
    return variant();
  }
  std::string key(k.as_string().view());
  if (uint32_t at = t.db->find(t.pos, key)) return record_value(t.db, at);
  // A missing key creates the record when the second argument is true, with the third choosing end
  // or front: record("x", true, true) appends "x".
  if (arg_true(args, 1)) {
    uint32_t at = t.db->create(t.pos, key, arg_true(args, 2));
    return at ? record_value(t.db, at) : failed(t, variant());
  }
  dbman_error(k_msg_record_undefined, k_msg_key_open, key, k_msg_key_close);
  return variant();
}

variant record_list(target& t, argument*) {
  auto* a = new Array();
  const std::deque<uint32_t> order = t.db->children(t.pos);
  // Array places follow the chain order, starting at 0.
  for (size_t i = 0; i < order.size(); ++i) a->write(int32_t(i), record_value(t.db, order[i]));
  return variant(static_cast<variable*>(a));
}

variant length(target& t, argument*) { return int32_t(t.db->children(t.pos).size()); }

variant element(target& t, argument* args) {
  variant i = arg_value(args, 0);
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  // Unlike record, a bad index gives undefined without any error.
  if (!i.is(vtype::integer) || i.as_int() < 0 || size_t(i.as_int()) >= order.size())
    return variant();
  return record_value(t.db, order[size_t(i.as_int())]);
}

// The value of a serialised text that is a plain quoted string (nothing that an escape,
// interpolation or directive could change) or a decimal integer, without the evaluator: most
// records hold one. False for anything else.
bool simple_value(const std::string& s, variant& out) {
  // Quoted text containing none of the listed bytes is taken literally: "\"abc\"" becomes abc.
  // Text containing a '$', '#', escape or brace goes to the full deserialiser.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c == '$' || c == '%' || c == '{' || c == '}' ||
          c == '#' || c == 0x7F)
        return false;
    }
    out = variant(text(s.data() + 1, s.size() - 2));
    return true;
  }
  size_t digits = s.size() > 0 && s[0] == '-' ? 1 : 0;
  // At most nine digits and no leading zero: "-12" gives -12 and "007" is refused. With at most
  // nine digits, stol's result always fits int32_t.
  if (s.size() == digits || s.size() > digits + 9 || (s[digits] == '0' && s.size() > digits + 1))
    return false;
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  out = variant(int32_t(std::stol(s)));
  return true;
}

variant get(target& t, argument*) {
  std::string bytes;
  // No record, unreadable data and empty data all answer undefined.
  if (t.pos == 0 || !t.db->read_data(t.pos, bytes) || bytes.empty()) return variant();
  std::string serial = plain_text(std::move(bytes));
  variant v;
  if (simple_value(serial, v)) return v;
  return read_serial(serial, k_get_unit, calling_context(), true);
}

variant put(target& t, argument* args) {
  text serial = serialize(arg_value(args, 0), true, false);
  // The value is serialised and stored scrambled in the "#+" form that get() undoes.
  if (t.pos != 0 && t.db->write_data(t.pos, stored_text(serial.view()))) return true;
  dbman_error(k_msg_put);
  return false;
}

// Each member of the hash becomes a child record of that key holding the member's value; a
// child of that key that is already there is written over.
variant put_hash(target& t, argument* args) {
  variant h = arg_value(args, 0);
  variable* e = h.entity();
  object* o = e ? e->as_object() : nullptr;
  if (t.pos == 0 || !o) {
    dbman_error(k_msg_put_hash);
    return false;
  }
  // Members are collected before any write. Unnamed members and "_Object" are skipped. A failure
  // stops midway, and members already written stay written.
  std::vector<std::pair<std::string, variant>> members;
  for (pcbel* c = o->first_child(); c; c = c->next_sibling()) {
    variable* m = c->as_variable();
    if (!m || c->name().empty() || c->name().view() == "_Object") continue;
    members.emplace_back(std::string(c->name().view()), m->value());
  }
  for (auto& [name, value] : members) {
    uint32_t at = t.db->find(t.pos, name);
    if (!at) at = t.db->create(t.pos, name, true);
    text serial = serialize(value, true, false);
    if (!at || !t.db->write_data(at, stored_text(serial.view()))) {
      dbman_error(k_msg_put_hash);
      return false;
    }
  }
  return true;
}

variant get_buffer(target& t, argument* args) {
  std::string bytes;
  if (t.pos) t.db->read_data(t.pos, bytes);
  variant o = arg_value(args, 0), n = arg_value(args, 1);
  // The offset and count are clamped to the data: 10 bytes with getBuffer(4, 100) give 6 bytes
  // from offset 4. A negative offset means 0, and a missing or negative count means the rest.
  size_t from = o.is(vtype::integer) && o.as_int() > 0 ? size_t(o.as_int()) : 0;
  from = std::min(from, bytes.size());
  size_t count = bytes.size() - from;
  if (n.is(vtype::integer) && n.as_int() >= 0) count = std::min(count, size_t(n.as_int()));
  return new_buffer_value(bytes.data() + from, count, count);
}

variant put_buffer(target& t, argument* args) {
  variant v = arg_value(args, 0);
  std::string_view bytes;
  bool ok = true;
  if (buffer_data* b = buffer_of(v))
    bytes = std::string_view(b->data, size_t(b->length));
  else if (v.is(vtype::string))
    bytes = v.as_string().view();
  else
    ok = false;
  // Buffer and text bytes are stored raw, without the "#+" scrambling that put uses.
  if (ok && t.pos != 0 && t.db->write_data(t.pos, bytes)) return true;
  dbman_error(k_msg_put_buffer);
  return false;
}

variant remove(target& t, argument* args) {
  variant k = arg_value(args, 0);
  uint32_t at = 0;
  // With no argument the record removes itself. An integer removes the child at that place, and
  // text removes the first child with that key. Nothing found answers false without an error.
  if (arg_count(args) == 0) {
    at = t.pos;
  } else if (k.is(vtype::integer)) {
    const std::deque<uint32_t>& order = t.db->children(t.pos);
    if (k.as_int() >= 0 && size_t(k.as_int()) < order.size()) at = order[size_t(k.as_int())];
  } else if (k.is(vtype::string)) {
    at = t.db->find(t.pos, k.as_string().view());
  }
  if (!at) return false;
  return t.db->remove(at) ? variant(true) : failed(t, false);
}

variant get_key(target& t, argument*) {
  db_node n;
  // An unreadable node stays zeroed, so the key comes back empty.
  if (t.pos) t.db->read_node(t.pos, n);
  std::string k = n.key();
  return text(k.data(), k.size());
}

variant set_key(target& t, argument* args) {
  bool given;
  std::string key = string_arg(args, 0, given);
  if (!given) {
    argument_error(k_msg_key_text);
    return false;
  }
  return t.db->set_key(t.pos, key) ? variant(true) : failed(t, false);
}

variant set_index(target& t, argument* args) {
  variant v = arg_value(args, 0);
  // A non-text value is converted to text first. Empty text clears the index, releasing its old
  // area.
  std::string plain = v.is(vtype::string) ? std::string(v.as_string().view())
                                          : std::string(v.to_text().view());
  bool ok = t.db->set_index_text(t.pos, plain.empty() ? std::string() : stored_text(plain));
  return ok ? variant(true) : failed(t, false);
}

variant get_index(target& t, argument*) {
  std::string stored;
  // A record with no index answers empty text.
  if (!t.db->read_index_text(t.pos, stored)) return text();
  std::string plain = plain_text(std::move(stored));
  return text(plain.data(), plain.size());
}

// ---- searching ----

bool key_matches(const search_state& s, const std::string& key) {
  // In prefix mode, a key matches when it starts with the search key, so an empty prefix matches
  // every child.
  return s.prefix ? key.compare(0, s.key.size(), s.key) == 0 : key == s.key;
}

// From `from` on, the first child whose key matches; undefined when none.
variant search_from(target& t, size_t from) {
  search_state& s = t.search();
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  // An exact search from the start uses the key index and finds the earliest duplicate in chain
  // order. Every other case scans from `from`.
  if (!s.prefix && from == 0) {
    uint32_t at = t.db->find(t.pos, s.key);
    s.last = at;
    s.last_at = at ? int32_t(std::find(order.begin(), order.end(), at) - order.begin()) : -1;
    // A miss sets last_at to the child count, so a following searchNext starts past the end and
    // finds nothing.
    if (!at) s.last_at = int32_t(order.size());
    return record_value(t.db, at);
  }
  db_node n;
  for (size_t i = from; i < order.size(); ++i) {
    if (!t.db->read_node(order[i], n) || !key_matches(s, n.key())) continue;
    s.last = order[i];
    s.last_at = int32_t(i);
    return record_value(t.db, order[i]);
  }
  s.last = 0;
  s.last_at = int32_t(order.size());
  return variant();
}

void search_args(search_state& s, argument* args) {
  // The key is cut like stored keys, and the second argument turns on prefix mode.
  s.key = db_key(arg_value(args, 0).to_text().view());
  s.prefix = arg_true(args, 1);
}

variant search(target& t, argument* args) {
  search_args(t.search(), args);
  return search_from(t, 0);
}

// Continues after the last match, with new key and flag when they are given.
variant search_next(target& t, argument* args) {
  search_state& s = t.search();
  if (arg_count(args) > 0) search_args(s, args);
  // With no earlier match recorded, searchNext behaves like search.
  if (s.last_at < 0) return search_from(t, 0);
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  size_t from = size_t(s.last_at) + 1;
  if (s.last) {
    auto it = std::find(order.begin(), order.end(), s.last);
    if (it != order.end()) from = size_t(it - order.begin()) + 1;
    else from = size_t(s.last_at);  // the last match is gone: what followed it moved up
  }
  return search_from(t, from);
}

// "*" any run of characters, "?" one character (a double-byte pair counts as one), anything
// else itself, byte for byte.
bool glob_match(std::string_view p, std::string_view k) {
  size_t pi = 0, ki = 0, star = std::string_view::npos, resume = 0;
  // Advances by one character of the key: char_len of up to two bytes, and at least 1 so a bad
  // byte cannot stall the loop.
  auto step = [&k](size_t at) {
    std::string one(k.substr(at, 2));
    return size_t(std::max(1, char_len(one.c_str())));
  };
  // Only the last '*' is remembered. On a mismatch, the text it covers grows by one character:
  // "a*c" against "abc" takes 'a', sets the star at "b", fails 'c' against 'b', retries from "c"
  // and matches.
  while (ki < k.size()) {
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ki += step(ki);
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ki;
    } else if (pi < p.size() && p[pi] == k[ki]) {
      ++pi;
      ++ki;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      resume += step(resume);
      ki = resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

variant match_of(target& t, argument* args) {
  std::string pattern(arg_value(args, 0).to_text().view());
  variant s = arg_value(args, 1);
  size_t from = s.is(vtype::integer) && s.as_int() > 0 ? size_t(s.as_int()) : 0;
  // An empty pattern never matches. A negative or missing start means 0.
  if (pattern.empty()) return int32_t(-1);
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  db_node n;
  for (size_t i = from; i < order.size(); ++i)
    if (t.db->read_node(order[i], n) && glob_match(pattern, n.key())) return int32_t(i);
  return int32_t(-1);
}

// ---- moving ----

int32_t place(target& t) { return t.db->index_of(t.pos); }

template <int Where>  // -1 up, 1 down, -2 top, 2 bottom
variant move(target& t, argument*) {
  int32_t at = place(t);
  if (at < 0) return false;
  // Top is place 0, and bottom is INT32_MAX, which move_to clamps to the last place. Up from place
  // 0 gives -1 and answers false. Down from the last place clamps to the same place, which move_to
  // refuses.
  int32_t to = Where == -1 ? at - 1 : Where == 1 ? at + 1 : Where == -2 ? 0 : INT32_MAX;
  if (to < 0) return false;
  return t.db->move_to(t.pos, to);
}

// Sorts before: keys as reals (numeric) or bytes, ascending unless descending.
bool sorts_before(const std::string& a, const std::string& b, bool numeric, bool descending) {
  if (numeric) {
    // strtod reads text that is not a number as 0, so such keys sort with the zeros.
    double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
    return descending ? x > y : x < y;
  }
  return descending ? a > b : a < b;
}

// Moves only this record, one insertion step, into order among siblings taken to be sorted
// already. With keys a, c, b, d and this record "c" at place 1, "b" sorts before it, "d" does not,
// so it moves to place 2, giving a, b, c, d.
variant sort(target& t, argument* args) {
  bool numeric = arg_true(args, 0), descending = arg_true(args, 1);
  int32_t at = place(t);
  if (at < 0) return false;
  db_node me, n;
  t.db->read_node(t.pos, me);
  std::string key = me.key();
  uint32_t parent = me.get(k_nd_parent);
  const std::deque<uint32_t> order = t.db->children(parent);
  int32_t to = at;
  while (size_t(to) + 1 < order.size() && t.db->read_node(order[size_t(to) + 1], n) &&
         sorts_before(n.key(), key, numeric, descending))
    ++to;
  // The backward scan runs only when the record did not move forward.
  if (to == at)
    while (to > 0 && t.db->read_node(order[size_t(to) - 1], n) &&
           sorts_before(key, n.key(), numeric, descending))
      --to;
  return to != at && t.db->move_to(t.pos, to);
}

// ---- navigation ----

variant parent(target& t, argument*) {
  db_node n;
  // A top-level record has parent word 0, so it answers undefined.
  t.db->read_node(t.pos, n);
  return record_value(t.db, n.get(k_nd_parent));
}

variant child(target& t, argument*) {
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  return order.empty() ? variant() : record_value(t.db, order.front());
}

variant bottom(target& t, argument*) {
  const std::deque<uint32_t>& order = t.db->children(t.pos);
  return order.empty() ? variant() : record_value(t.db, order.back());
}

// Step -1 gives the elder sibling and +1 the little one. Either end of the chain, or a node
// missing from it, answers undefined.
template <int Step>
variant sibling(target& t, argument*) {
  db_node n;
  if (!t.db->read_node(t.pos, n)) return variant();
  const std::deque<uint32_t>& order = t.db->children(n.get(k_nd_parent));
  auto it = std::find(order.begin(), order.end(), t.pos);
  if (it == order.end()) return variant();
  int64_t i = int64_t(it - order.begin()) + Step;
  if (i < 0 || size_t(i) >= order.size()) return variant();
  return record_value(t.db, order[size_t(i)]);
}

// The DBMAN itself has no place, so it answers -1.
variant index(target& t, argument*) { return t.rec ? place(t) : int32_t(-1); }

// ---- data facts ----

variant update_date(target& t, argument* args) {
  variant ms = arg_value(args, 0);
  if (ms.is(vtype::real) || ms.is(vtype::integer)) {
    // An optional argument in milliseconds sets the owner's time in whole seconds: 1500 becomes 1,
    // and the answer is then 1000. NaN and values outside 0 to 4294967295 seconds fail.
    double secs = (ms.is(vtype::real) ? ms.as_real() : ms.as_int()) / 1000.0;
    if (!(secs >= 0 && secs <= 4294967295.0) || !t.db->set_time(t.pos, uint32_t(secs)))
      return failed(t, variant());
  }
  db_node n;
  t.db->read_node(t.db->data_owner(t.pos), n);
  return double(n.get(k_nd_time)) * 1000.0;
}

variant get_crc(target& t, argument*) {
  db_node n;
  t.db->read_node(t.db->data_owner(t.pos), n);
  // Reports the low 16 bits of the data owner's CRC word.
  return int32_t(n.get(k_nd_crc) & 0xFFFF);
}

variant get_size(target& t, argument*) {
  db_node n;
  t.db->read_node(t.db->data_owner(t.pos), n);
  // The owner's data length, clamped to k_db_limit.
  return int32_t(std::min(n.get(k_nd_length), k_db_limit));
}

variant allocate(target& t, argument* args) {
  variant n = arg_value(args, 0);
  // Only a non-negative integer is accepted as a reservation size.
  if (!n.is(vtype::integer) || n.as_int() < 0) {
    argument_error(k_msg_allocate_int);
    return false;
  }
  return t.db->reserve(t.pos, uint32_t(n.as_int())) ? variant(true) : failed(t, false);
}

// Another DBREC of the same database, or 0.
uint32_t same_database_record(target& t, argument* args) {
  // Returns 0 for anything but a DBREC of this very db_file, including a cleared record, whose
  // position is 0.
  variable* e = arg_value(args, 0).entity();
  auto* o = dynamic_cast<Equipment*>(e ? e->as_object() : nullptr);
  if (!o || !o->is_instance() || o->record() != &k_dbrec_class || !o->native_data()) return 0;
  auto* r = static_cast<dbrec_native*>(o->native_data());
  return r->handle.db() == t.db.get() ? r->handle.pos() : 0;
}

variant link_to(target& t, argument* args) {
  uint32_t other = same_database_record(t, args);
  if (!other) {
    dbman_error(k_msg_link);
    return false;
  }
  return t.db->link_to(t.pos, other) ? variant(true) : failed(t, false);
}

// An unlinked record gives itself, since data_owner returns the start position.
variant linked(target& t, argument*) { return record_value(t.db, t.db->data_owner(t.pos)); }

variant transfer(target& t, argument* args) {
  uint32_t other = same_database_record(t, args);
  if (!other) {
    dbman_error(k_msg_transfer);
    return false;
  }
  if (t.db->transfer(t.pos, other)) return true;
  // This error carries the layer's detail alone, without the method name that failed() adds.
  dbman_error(t.db->error());
  return false;
}

// ---- the text form ----

void append_node(std::string& s, const char* pos_label, uint32_t pos, const db_node& n,
                 bool data_words, uint32_t first, uint32_t count) {
  // With the header words, the control part reads like
  // {CTL:{pos:0,{P:0,E:0,L:0,C:500,D:0,O:0},cnt:3,key:""}.
  auto num = [&s](const char* label, uint32_t v) {
    s += label;
    s += std::to_string(v);
  };
  num(pos_label, pos);
  num(",{P:", n.get(k_nd_parent));
  num(",E:", n.get(k_nd_elder));
  num(",L:", n.get(k_nd_little));
  num(",C:", first);
  if (data_words) {
    num(",D:", n.get(k_nd_data));
    num(",O:", n.get(k_nd_link));
  }
  num("},cnt:", count);
  s += ",key:\"" + n.key() + "\"}";
}

variant to_string(target& t, argument*) {
  // A cleared record prints "Undefined" even when its database is still open.
  if (t.rec && t.pos == 0) return text("Undefined");
  if (!t.db->is_open()) return text("closed");
  std::string s = t.rec ? "DBREC:" : "DBMAN:";
  s += t.db->path();
  db_node none;
  const uint8_t* h = t.db->header();
  append_node(s, "{CTL:{pos:", 0, none, true, db_word(h, k_hd_first), db_word(h, k_hd_count));
  if (t.rec) {
    db_node n;
    t.db->read_node(t.pos, n);
    append_node(s, ",ACC:{pos:", t.pos, n, false, n.get(k_nd_first), n.get(k_nd_count));
  }
  // The record's place among its siblings, or -1 for the DBMAN.
  s += ",idx:" + std::to_string(t.rec ? place(t) : -1) + "}";
  return text(s.data(), s.size());
}

// ---- the exception switch ----

variant& switch_exceptions(variant& out, bool on) {
  // Returns the previous setting, then applies the new one.
  out = variant(g_raise_errors);
  g_raise_errors = on;
  return out;
}

variant& except(variant& out, Equipment*, argument* args) {
  // With no argument it only reports the setting. Otherwise the argument's truth sets it, and the
  // old value is returned.
  if (arg_count(args) == 0) return out = variant(g_raise_errors);
  return switch_exceptions(out, arg_value(args, 0).truth());
}
variant& enable_except(variant& out, Equipment*, argument*) { return switch_exceptions(out, true); }
variant& disable_except(variant& out, Equipment*, argument*) {
  return switch_exceptions(out, false);
}

}  // namespace

constexpr auto k_closed_ok = on_closed::run;
constexpr auto k_or_false = on_closed::answer_false;

// Rows built with k_closed_ok run on a closed database, and k_or_false rows answer false there
// instead of undefined. The except rows call their functions directly, without a target. The empty
// row ends the table.
extern const builtin k_dbman_members[] = {
    {.name = "open", .call = method<open, k_closed_ok>},
    {.name = "close", .call = method<close, k_closed_ok>},
    {.name = "isOpen", .call = method<is_open, k_closed_ok>},
    {.name = "lock", .call = method<lock, k_or_false>},
    {.name = "unlock", .call = method<unlock, k_or_false>},
    {.name = "setPassword", .call = method<set_password, k_or_false>},
    {.name = "dblength", .call = method<dblength>},
    {.name = "newRecord", .call = method<new_record>},
    {.name = "record", .call = method<record>},
    {.name = "recordset", .call = method<record_list>},
    {.name = "recordlist", .call = method<record_list>},
    {.name = "remove", .call = method<remove, k_or_false>},
    {.name = "get", .call = method<get>},
    {.name = "getKey", .call = method<get_key>},
    {.name = "search", .call = method<search>},
    {.name = "searchNext", .call = method<search_next>},
    {.name = "length", .call = method<length>},
    {.name = "count", .call = method<length>},
    {.name = "$length", .call = method<length>},
    {.name = "$getElement", .call = method<element>},
    {.name = "child", .call = method<child>},
    {.name = "bottom", .call = method<bottom>},
    {.name = "matchOf", .call = method<match_of>},
    {.name = "index", .call = method<index>},
    {.name = "toString", .call = method<to_string, k_closed_ok>},
    {.name = "except", .call = except},
    {.name = "enableExcept", .call = enable_except},
    {.name = "disableExcept", .call = disable_except},
    {},
};

// Record methods reach the same functions as DBMAN methods, with the record's position as parent,
// so newRecord here makes a child of this record.
extern const builtin k_dbrec_members[] = {
    {.name = "create", .call = method<new_record>},
    {.name = "newRecord", .call = method<new_record>},
    {.name = "dbrec", .call = method<record>},
    {.name = "record", .call = method<record>},
    {.name = "dbrecset", .call = method<record_list>},
    {.name = "recordset", .call = method<record_list>},
    {.name = "dbreclist", .call = method<record_list>},
    {.name = "recordlist", .call = method<record_list>},
    {.name = "length", .call = method<length>},
    {.name = "count", .call = method<length>},
    {.name = "$length", .call = method<length>},
    {.name = "$getElement", .call = method<element>},
    {.name = "get", .call = method<get>},
    {.name = "put", .call = method<put, k_or_false>},
    {.name = "putHash", .call = method<put_hash, k_or_false>},
    {.name = "getBuffer", .call = method<get_buffer>},
    {.name = "putBuffer", .call = method<put_buffer, k_or_false>},
    {.name = "remove", .call = method<remove, k_or_false>},
    {.name = "getKey", .call = method<get_key>},
    {.name = "setKey", .call = method<set_key, k_or_false>},
    {.name = "setIndex", .call = method<set_index, k_or_false>},
    {.name = "getIndex", .call = method<get_index>},
    {.name = "search", .call = method<search>},
    {.name = "searchNext", .call = method<search_next>},
    {.name = "matchOf", .call = method<match_of>},
    {.name = "sort", .call = method<sort, k_or_false>},
    {.name = "allocate", .call = method<allocate, k_or_false>},
    {.name = "parent", .call = method<parent>},
    {.name = "child", .call = method<child>},
    {.name = "bottom", .call = method<bottom>},
    {.name = "elder", .call = method<sibling<-1>>},
    {.name = "little", .call = method<sibling<1>>},
    {.name = "toUp", .call = method<move<-1>, k_or_false>},
    {.name = "toElder", .call = method<move<-1>, k_or_false>},
    {.name = "toDown", .call = method<move<1>, k_or_false>},
    {.name = "toLittle", .call = method<move<1>, k_or_false>},
    {.name = "toTop", .call = method<move<-2>, k_or_false>},
    {.name = "toBottom", .call = method<move<2>, k_or_false>},
    {.name = "index", .call = method<index>},
    {.name = "updateDate", .call = method<update_date>},
    {.name = "getCRC", .call = method<get_crc>},
    {.name = "getSize", .call = method<get_size>},
    {.name = "linkTo", .call = method<link_to, k_or_false>},
    {.name = "linked", .call = method<linked>},
    {.name = "transfer", .call = method<transfer, k_or_false>},
    {.name = "toString", .call = method<to_string, k_closed_ok>},
    {},
};

// new DBMAN([path[, mode[, password]]]): a closed database, opened as `open` does when a path
// is given.
void* dbman_construct(Equipment*, argument* args) {
  // Without arguments the DBMAN starts closed. Open errors go through open_database's usual
  // reports, and the object is returned either way.
  auto* d = new dbman_native;
  if (arg_count(args) > 0) {
    target t;
    t.top = d;
    t.db = d->db;
    open_database(t, args, 0);
  }
  return d;
}

// Handles keep the database open after the DBMAN object is gone: a record fetched from a
// temporary DBMAN still works.
void dbman_release(void* native) { delete static_cast<dbman_native*>(native); }

}  // namespace orv
