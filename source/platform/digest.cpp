/*
 * Computes MD5 through the OpenSSL digest functions that openssl() supplies; with no such
 * functions, a failed call or a length other than 16, the result is sixteen zero bytes.
 */
#include "platform/digest.h"

#include "platform/openssl.h"

namespace orv::platform {

std::array<uint8_t, 16> md5(const void* bytes, size_t length) {
  std::array<uint8_t, 16> out{};
  const openssl_api* o = openssl();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (o && o->EVP_Digest(bytes, length, digest, &n, o->EVP_md5(), nullptr) && n == out.size())
    for (size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

}  // namespace orv::platform
