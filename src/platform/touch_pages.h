// A helper of the two implementations of AllocateResident.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Stores into every page of a zero-filled block so that the system backs
// each one now; a load would only map the shared zero page.
inline void TouchEachPage(void* block, std::size_t bytes, std::size_t pageBytes) {
    auto* const bytesOf = static_cast<std::uint8_t volatile*>(block);
    for (std::size_t offset = 0; offset < bytes; offset += pageBytes) bytesOf[offset] = 0;
}

}  // namespace platform
