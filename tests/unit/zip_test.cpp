// The compressed-buffer form at its bounds: the expansion limit and the deflate ratio decide
// before any memory is taken, and a stored length that lies never makes zlib write past it.
#include "scripter/zip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace orv;

namespace {

std::string with_length(std::string form, uint32_t stored) {
  for (int i = 0; i < 4; ++i) form[size_t(4 + i)] = char((stored >> (8 * i)) & 0xff);
  return form;
}

TEST(CompressedBuffer, LimitAndRatioBounds) {
  struct Row {
    size_t size;
    expand_status want;
  };
  const Row rows[] = {
      {0, expand_status::ok},
      {k_zip_expand_limit, expand_status::ok},
      {k_zip_expand_limit + 1, expand_status::failed},  // refused although the data is sound
  };
  for (const Row& r : rows) {
    std::string plain(r.size, 'z');
    std::string form, back;
    ASSERT_TRUE(compress_bytes(plain.data(), plain.size(), form)) << r.size;
    EXPECT_EQ(expand_bytes(form.data(), form.size(), back), r.want) << r.size;
    if (r.want == expand_status::ok) EXPECT_TRUE(back == plain) << r.size;
    else EXPECT_TRUE(back.empty());
  }
}

TEST(CompressedBuffer, LyingLengths) {
  std::string plain = "the same bytes, the same bytes, the same bytes";
  std::string form, back;
  ASSERT_TRUE(compress_bytes(plain.data(), plain.size(), form));
  size_t packed = form.size() - 8;
  struct Row {
    uint32_t stored;
    expand_status want;
    size_t length;  // of the result
  };
  const Row rows[] = {
      {uint32_t(plain.size()), expand_status::ok, plain.size()},
      {uint32_t(plain.size() - 1), expand_status::failed, 0},  // no room: zlib stops, refused
      {uint32_t(plain.size() + 100), expand_status::ok, plain.size()},  // what the stream holds
      {uint32_t(packed * k_zip_max_ratio + 65), expand_status::failed, 0},  // past the ratio
      {0xFFFFFFFFu, expand_status::failed, 0},
  };
  for (const Row& r : rows) {
    std::string f = with_length(form, r.stored);
    EXPECT_EQ(expand_bytes(f.data(), f.size(), back), r.want) << r.stored;
    EXPECT_EQ(back.size(), r.length) << r.stored;
  }
}

TEST(CompressedBuffer, ShortAndForeignInput) {
  struct Row {
    std::string form;
    expand_status want;
  };
  const Row rows[] = {
      {"", expand_status::not_compressed},
      {"LZW", expand_status::not_compressed},
      {"LZX:\x05\0\0\0", expand_status::not_compressed},
      {"LZW:", expand_status::failed},
      {std::string("LZW:\x05\0", 6), expand_status::failed},
      {std::string("LZW:\x05\0\0\0", 8), expand_status::failed},
      {std::string("LZW:\x03\0\0\0xyzw", 12), expand_status::failed},
  };
  for (const Row& r : rows) {
    std::string back = "stale";
    EXPECT_EQ(expand_bytes(r.form.data(), r.form.size(), back), r.want) << r.form.size();
    EXPECT_TRUE(back.empty());
  }
}

}  // namespace
