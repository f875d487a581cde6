// The two process-wide session flags. Each is one byte, 0 at load, and every
// read and write is a single lock-free atomic byte access.
#pragma once

#include <atomic>
#include <cstdint>

namespace api {

extern std::atomic<std::uint8_t> keepStreaming;
extern std::atomic<std::uint8_t> transferring;

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint8_t>) == 1);

}  // namespace api
