// MD5 message digest as RFC 1321 publishes it. The lock table keys its slots
// with it, and other builds of the library read those keys, so the digest
// must be the standard one byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace locks {

using Md5Digest = std::array<std::uint8_t, 16>;

// Digest of size bytes at data (data may be null when size is 0), its 16
// bytes in the standard order. Never fails.
Md5Digest Md5(void const* data, std::size_t size);

}  // namespace locks
