// Zip archives read through minizip, and the compressed-buffer form made and expanded with
// zlib's one-shot calls.
//
// Bounds: a compressed-buffer form must hold its 8-byte header, and its stored length must
// stay within k_zip_expand_limit and within deflate's largest ratio to the compressed size;
// zlib is then given exactly that much room, so a stored length that lies can never overrun.
// A member is refused when its declared size passes the limit, and reading stops (refused)
// as soon as the bytes actually produced pass it, whatever the directory claimed.
#include "scripter/zip.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <cstring>

#include "scripter/array.h"
#include "scripter/buffer.h"
#include "scripter/date.h"
#include "scripter/error.h"

namespace orv {

namespace {

// The four-byte tag that opens every compressed-buffer form; expand_bytes treats data without it
// as not compressed.
constexpr std::string_view k_magic = "LZW:";
// The tag plus the 32-bit little-endian stored length; the zlib stream starts after these bytes.
constexpr size_t k_header = 8;
// Each unzReadCurrentFile call fills at most this many bytes of a stack buffer.
constexpr size_t k_chunk = 65536;
// Member names are fetched into this many bytes; the arrays add one zeroed byte so each name stays
// terminated.
constexpr size_t k_name_field = 512;
// The name of the Array child that getMember caches on the instance.
constexpr std::string_view k_list_name = "__ZipList";

struct constant_row {
  std::string_view name;
  int32_t value;
};
// Looked up by zip_resolve as the class constants.
constexpr constant_row k_constants[] = {{"READ", 0}, {"WRITE", 1}, {"CREATE", 2}, {"LOCK", 4}};

// Process-wide: failures raise an empty RuntimeException while it is on.
bool g_zip_except = false;

// Writes v least significant byte first, so 0x01020304 at offset 4 becomes bytes 04 03 02 01; s
// must already hold at + 4 bytes.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

// Reads the same byte order back through unsigned char, so bytes above 0x7f do not sign-extend.
uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

}  // namespace

// ---- compressed-buffer form ----

bool compress_bytes(const char* bytes, size_t length, std::string& out) {
  // The header holds only 32 bits of length, so longer input is refused.
  if (length > UINT32_MAX) return false;
  // compressBound is zlib's worst case for this input; compress2 updates room to the bytes
  // actually written, and resize trims the rest.
  uLongf room = compressBound(uLong(length));
  out.assign(k_header + room, '\0');
  out.replace(0, 4, k_magic);
  put_u32(out, 4, uint32_t(length));
  if (compress2(reinterpret_cast<Bytef*>(out.data() + k_header), &room,
                reinterpret_cast<const Bytef*>(bytes), uLong(length),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return false;
  out.resize(k_header + room);
  return true;
}

expand_status expand_bytes(const char* form, size_t length, std::string& out) {
  out.clear();
  // Fewer than four bytes, or a different tag, means the data is not this form at all, which is
  // not a failure.
  if (length < 4 || std::memcmp(form, k_magic.data(), 4) != 0)
    return expand_status::not_compressed;
  // The tag followed by a truncated length field counts as failed.
  if (length < k_header) return expand_status::failed;
  size_t stored = get_u32(form + 4);
  size_t packed = length - k_header;
  // With 100 packed bytes, the stored length may be at most 100 × 1032 + 64 = 103264, and never
  // above the 64 MiB limit; room is allocated only after this check.
  if (stored > k_zip_expand_limit || stored > packed * k_zip_max_ratio + 64)
    return expand_status::failed;
  out.assign(stored, '\0');
  uLongf produced = uLongf(stored);
  uLong consumed = uLong(packed);
  // uncompress2 writes at most `produced` bytes: the output room is the bound.
  int rc = uncompress2(reinterpret_cast<Bytef*>(out.data()), &produced,
                       reinterpret_cast<const Bytef*>(form + k_header), &consumed);
  // Any zlib error, including output room too small for the stream, clears out and fails.
  if (rc != Z_OK) {
    out.clear();
    return expand_status::failed;
  }
  out.resize(produced);  // a stream shorter than its stored length gives what it holds
  return expand_status::ok;
}

// ---- archive reader ----

bool zip_reader::open(const std::string& path) {
  // Closing first means a failed open leaves no archive open.
  close();
  if (path.empty()) return false;
  file_ = unzOpen64(path.c_str());
  return file_ != nullptr;
}

void zip_reader::close() {
  if (file_) unzClose(static_cast<unzFile>(file_));
  file_ = nullptr;
}

std::vector<std::string> zip_reader::names() {
  std::vector<std::string> list;
  auto* f = static_cast<unzFile>(file_);
  if (!f) return list;
  // Walks the directory from the first entry; an entry whose info cannot be read ends the listing
  // with the names gathered so far.
  for (int rc = unzGoToFirstFile(f); rc == UNZ_OK; rc = unzGoToNextFile(f)) {
    char name[k_name_field + 1] = {};
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(f, &info, name, k_name_field, nullptr, 0, nullptr, 0) != UNZ_OK)
      break;
    std::string_view n(name);
    // Entries ending in '/' are directories and are skipped, and so are empty names.
    if (!n.empty() && n.back() != '/') list.emplace_back(n);
  }
  return list;
}

bool zip_reader::find(std::string_view wanted) {
  auto* f = static_cast<unzFile>(file_);
  if (!f) return false;
  // A linear scan from the first entry that leaves the reader positioned on the match, ready for
  // read_current or current_time.
  for (int rc = unzGoToFirstFile(f); rc == UNZ_OK; rc = unzGoToNextFile(f)) {
    char name[k_name_field + 1] = {};
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(f, &info, name, k_name_field, nullptr, 0, nullptr, 0) != UNZ_OK)
      return false;
    if (std::string_view(name) == wanted) return true;
  }
  return false;
}

bool zip_reader::current_time(int32_t fields[6]) {
  auto* f = static_cast<unzFile>(file_);
  unz_file_info64 info;
  // Reads the current member, so call find first to choose which member.
  if (!f || unzGetCurrentFileInfo64(f, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  const tm_unz& t = info.tmu_date;
  int32_t v[6] = {int32_t(t.tm_year), int32_t(t.tm_mon), int32_t(t.tm_mday),
                  int32_t(t.tm_hour), int32_t(t.tm_min), int32_t(t.tm_sec)};
  std::memcpy(fields, v, sizeof v);
  return true;
}

bool zip_reader::read_current(std::string& out) {
  out.clear();
  auto* f = static_cast<unzFile>(file_);
  unz_file_info64 info;
  if (!f || unzGetCurrentFileInfo64(f, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  // The declared size is refused before any memory is reserved.
  if (info.uncompressed_size > k_zip_expand_limit) return false;
  if (unzOpenCurrentFile(f) != UNZ_OK) return false;
  out.reserve(size_t(info.uncompressed_size));
  char chunk[k_chunk];
  bool sound = true;
  for (;;) {
    int n = unzReadCurrentFile(f, chunk, unsigned(k_chunk));
    // A negative count is a read error; zero is the end of the member.
    if (n < 0) sound = false;
    if (n <= 0) break;
    // The running total is checked before each append, so a member that expands past its declared
    // size still stops at the limit.
    if (out.size() + size_t(n) > k_zip_expand_limit) {
      sound = false;
      break;
    }
    out.append(chunk, size_t(n));
  }
  // Closing checks the CRC once the whole member was read.
  if (unzCloseCurrentFile(f) != UNZ_OK) sound = false;
  if (out.size() != info.uncompressed_size) sound = false;  // the directory lied
  // Any failure hands back empty output, never a partial member.
  if (!sound) out.clear();
  return sound;
}

// ---- the Zip class ----

namespace {

struct zip_handle {
  zip_reader reader;
  // Set once getMember has attached its Array child.
  bool list_built = false;
};

// The instance a method entity belongs to, or null when reached through the class.
Equipment* instance_of(Equipment* method) {
  auto* e = method ? dynamic_cast<Equipment*>(method->parent()) : nullptr;
  // Checking the record's member table confines these methods to Zip instances.
  if (!e || !e->is_instance() || !e->record() || e->record()->members != k_zip_members)
    return nullptr;
  return e;
}

zip_handle* handle_of(Equipment* instance) {
  return instance ? static_cast<zip_handle*>(instance->native_data()) : nullptr;
}

variant& fail(variant& out, variant value = variant()) {
  // While exceptions are on, an empty RuntimeException is raised; the result given is value, which
  // is null unless the caller passes one.
  if (g_zip_except) raise_runtime_exception("");
  return out = value;
}

text string_arg(argument* args, int32_t i) {
  variant v = arg_value(args, i);
  return v.is(vtype::string) ? v.as_string() : text();
}

bool open_path(zip_handle& h, argument* args) {
  std::string path(string_arg(args, 0).view());
  // The reader is closed before the path is checked, so an empty path leaves the instance closed.
  h.reader.close();
  if (path.empty()) return false;
  return h.reader.open(path);
}

variant& zip_open(variant& out, Equipment* self, argument* args) {
  zip_handle* h = handle_of(instance_of(self));
  if (!h) return out = variant();
  // An empty path closes the archive quietly and answers false; only a non-empty path that fails
  // to open goes through fail.
  if (!open_path(*h, args) && !string_arg(args, 0).empty()) return fail(out, variant(false));
  return out = variant(h->reader.is_open());
}

variant& zip_close(variant& out, Equipment* self, argument*) {
  if (zip_handle* h = handle_of(instance_of(self))) h->reader.close();
  return out = variant();
}

variant& zip_get_member(variant& out, Equipment* self, argument*) {
  Equipment* inst = instance_of(self);
  zip_handle* h = handle_of(inst);
  if (!h) return out = variant();
  // After the first call, the cached Array child is returned without reading the directory again.
  if (h->list_built)
    if (pcbel* c = inst->find_child(k_list_name))
      return out = variant(c->as_variable());
  if (!h->reader.is_open()) return fail(out);
  auto* list = new Array(text(k_list_name));
  int32_t i = 0;
  // Names go in directory order, starting at index 0.
  for (const std::string& n : h->reader.names()) list->write(i++, variant(text(n)));
  inst->append_child(list);
  h->list_built = true;
  return out = variant(static_cast<variable*>(list));
}

variant& zip_get_time(variant& out, Equipment* self, argument* args) {
  zip_handle* h = handle_of(instance_of(self));
  if (!h) return out = variant();
  int32_t f[6];
  date_record d;
  // An absent member, unreadable info, or fields that date_from_fields rejects all end in fail.
  if (!h->reader.find(string_arg(args, 0).view()) || !h->reader.current_time(f) ||
      !date_from_fields(d, f[0], f[1], f[2], f[3], f[4], f[5]))
    return fail(out);
  return out = variant(date_time_value(d));
}

variant& zip_get(variant& out, Equipment* self, argument* args) {
  zip_handle* h = handle_of(instance_of(self));
  if (!h) return out = variant();
  text name = string_arg(args, 0);
  // An empty name skips the search and reads whichever member the reader is positioned on.
  if (!h->reader.is_open() || (!name.empty() && !h->reader.find(name.view()))) return fail(out);
  std::string bytes;
  if (!h->reader.read_current(bytes)) return fail(out);
  // The Buffer's length and capacity both equal the number of bytes read.
  return out = new_buffer_value(bytes.data(), bytes.size(), bytes.size());
}

variant& zip_is_open(variant& out, Equipment* self, argument*) {
  zip_handle* h = handle_of(instance_of(self));
  return out = variant(h && h->reader.is_open());
}

variant& zip_compress(variant& out, Equipment*, argument* args) {
  buffer_data* b = buffer_of(arg_value(args, 0));
  if (!b) return out = variant();
  std::string form;
  if (!compress_bytes(b->data, size_t(b->length), form)) form.clear();
  // The capacity the form is promised: (n + 12) × 1.1 + 8.
  size_t capacity = size_t((double(b->length) + 12) * 1.1 + 8);
  // For 1000 bytes the promise is 1012 × 1.1 + 8 = 1121.2, truncated to 1121. max keeps room for a
  // larger form, and a failed compression gives an empty buffer with that capacity.
  return out = new_buffer_value(form.data(), form.size(), std::max(capacity, form.size()));
}

variant& zip_decompress(variant& out, Equipment*, argument* args) {
  buffer_data* b = buffer_of(arg_value(args, 0));
  if (!b) return out = variant();
  std::string bytes;
  switch (expand_bytes(b->data, size_t(b->length), bytes)) {
    // Data without the tag gives null, while a tagged form that cannot be expanded gives an empty
    // Buffer, so callers can tell the two apart.
    case expand_status::not_compressed:
      return out = variant();
    case expand_status::failed:
      return out = new_buffer_value("", 0, 0);
    case expand_status::ok:
      break;
  }
  return out = new_buffer_value(bytes.data(), bytes.size(), bytes.size());
}

template <bool On>
variant& set_except(variant& out, Equipment*, argument*) {
  // Returns the previous setting, so a caller can restore it.
  bool was = g_zip_except;
  g_zip_except = On;
  return out = variant(was);
}

}  // namespace

void* zip_construct(Equipment*, argument* args) {
  auto* h = new zip_handle;
  // The handle is returned even when opening fails, leaving a closed instance; only a non-empty
  // failing path with exceptions on raises.
  if (!open_path(*h, args) && !string_arg(args, 0).empty() && g_zip_except)
    raise_runtime_exception("");
  return h;
}

void zip_release(void* native) { delete static_cast<zip_handle*>(native); }

variable* zip_resolve(Equipment*, std::string_view name) {
  // One variable under builtin_cache serves every constant and is created on first use. Each
  // lookup overwrites its value, so the returned variable holds the constant resolved last.
  static variable* shared = [] {
    auto* s = new variable(text("$zip_constant"));
    builtin_cache()->append_child(s);
    return s;
  }();
  for (const constant_row& c : k_constants)
    if (c.name == name) {
      shared->store(variant(c.value));
      return shared;
    }
  // Unknown names give null.
  return nullptr;
}

// Ends with an empty row; instance_of compares against this table's address.
constexpr builtin k_zip_members[] = {
    {.name = "open", .call = zip_open},
    {.name = "close", .call = zip_close},
    {.name = "getMember", .call = zip_get_member},
    {.name = "getTime", .call = zip_get_time},
    {.name = "get", .call = zip_get},
    {.name = "isOpen", .call = zip_is_open},
    {.name = "compress", .call = zip_compress},
    {.name = "decompress", .call = zip_decompress},
    {.name = "enableExcept", .call = set_except<true>},
    {.name = "disableExcept", .call = set_except<false>},
    {},
};

}  // namespace orv
