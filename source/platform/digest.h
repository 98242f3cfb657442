// Message digests the library offers. MD5 is computed here rather than through a crypto
// library, so a run that never hashes loads and relocates nothing for it.
#ifndef ORV_PLATFORM_DIGEST_H
#define ORV_PLATFORM_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace orv::platform {

// The 16-byte MD5 digest of [bytes, bytes + length).
std::array<uint8_t, 16> md5(const void* bytes, size_t length);

}  // namespace orv::platform

#endif
