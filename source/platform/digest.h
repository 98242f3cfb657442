// Message digests the library offers, computed by libcrypto once it is loaded.
#ifndef ORV_PLATFORM_DIGEST_H
#define ORV_PLATFORM_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::platform {

// The 16-byte MD5 digest of [bytes, bytes + length); all zero when libcrypto cannot be loaded.
std::array<uint8_t, 16> md5(const void* bytes, size_t length);

}  // namespace orv::platform

#endif
