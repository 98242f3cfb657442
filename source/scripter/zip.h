// Zip: the built-in class that reads members of a zip archive into Buffers, and the program's
// compressed-buffer form ("LZW:", the 32-bit little-endian length, a zlib stream).
//
// Nothing read from an archive or a compressed buffer is trusted: a member name is only a
// name (nothing is ever written to the file system because of it), and every expansion is
// bounded before memory is taken for it, so a lying size or a bomb ends in a refusal.
#ifndef ORV_SCRIPTER_ZIP_H
#define ORV_SCRIPTER_ZIP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scripter/incclass.h"

namespace orv {

// The largest member or expanded buffer accepted (64 MiB): bigger ones are refused whole.
inline constexpr size_t k_zip_expand_limit = size_t(64) << 20;
// deflate cannot expand by more than about 1032:1; a stored length claiming more is a lie.
inline constexpr size_t k_zip_max_ratio = 1032;

// The compressed-buffer form of the bytes; false when zlib fails.
bool compress_bytes(const char* bytes, size_t length, std::string& out);
// What expanding a compressed-buffer form gives.
enum class expand_status { ok, not_compressed, failed };
expand_status expand_bytes(const char* form, size_t length, std::string& out);

// A read-only zip archive (minizip). Member names are compared byte for byte.
class zip_reader {
 public:
  zip_reader() = default;
  ~zip_reader() { close(); }
  zip_reader(const zip_reader&) = delete;
  zip_reader& operator=(const zip_reader&) = delete;

  bool open(const std::string& path);
  void close();
  bool is_open() const { return file_ != nullptr; }
  // The member names in directory order, directory entries ("…/") left out.
  std::vector<std::string> names();
  // Positions the reader on the member; false when it is absent.
  bool find(std::string_view name);
  // The current member's modification time as local fields (month 0-based).
  bool current_time(int32_t fields[6]);
  // Reads the current member whole; false when it cannot be opened, is damaged (bad data, a
  // bad CRC, a size other than the directory's) or passes k_zip_expand_limit (declared or
  // actual size).
  bool read_current(std::string& out);

 private:
  void* file_ = nullptr;  // unzFile
};

// ---- registry ----

extern const builtin k_zip_members[];
void* zip_construct(Equipment* instance, argument* args);
void zip_release(void* native);
variable* zip_resolve(Equipment* self, std::string_view name);

}  // namespace orv

#endif
