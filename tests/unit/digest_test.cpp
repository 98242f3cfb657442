// MD5 against known digests, including the lengths where the padding needs a second block.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const std::array<uint8_t, 16>& d) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += k_hex[b >> 4];
    out += k_hex[b & 15];
  }
  return out;
}

TEST(Digest, Md5) {
  struct Row { std::string in; const char* want; };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},  // padding fits one block
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},  // needs a second block
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},  // a whole block, then padding
      {[] {
         std::string s;
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(hex(orv::platform::md5(r.in.data(), r.in.size())), r.want) << r.in.size() << " bytes";
}

}  // namespace
