/*
 * Moves data between callers and a board by two routes: mapped BAR memory, one device access per
 * element, and configuration space, one driver command per dword. BAR transfers pass one shared
 * set of checks before the device is touched, and the single-register helpers are four-byte
 * transfers on BAR 0. The capability report is built on the configuration reads alone, so it needs
 * an open device handle but no mapped BAR.
 */
#include "board/register_access.h"

#include <cstdio>
#include <cstring>

#include "board/driver_commands.h"
#include "board/driver_protocol.h"
#include "board/library_state.h"
#include "platform/device.h"

namespace board {
namespace {

using platform::deviceCalls;

// The checks ReadBar and WriteBar share, in their order; on success *base is
// the BAR's mapped address.
std::uint32_t CheckBarAccess(std::uint32_t board, std::uint32_t bar, std::uint32_t size, void const* buffer,
                             std::uint32_t width, std::uint8_t volatile** base) {
    // The order decides which result a caller sees: an index past the count is kBadArgument, while
    // a counted but closed board is kNotOpen even when the buffer is null as well.
    LibraryState const& s = libraryState;
    if (board >= s.boardCount) return kBadArgument;
    if (bar >= static_cast<std::uint32_t>(kBarCount)) return kBadArgument;
    if (width != 1 && width != 2 && width != 4 && width != 8) return kBadArgument;
    // The width test above has already refused 0, so the remainder cannot divide by zero. A size
    // of 6 with width 4 is refused, since the last element would be cut short.
    if (size == 0 || size % width != 0) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;
    if (s.barAddresses == nullptr || s.barAddresses[board][bar] == nullptr) return kFailed;
    if (buffer == nullptr) return kBadArgument;
    *base = static_cast<std::uint8_t volatile*>(s.barAddresses[board][bar]);
    return kDone;
}

// Bounds of the capability walk. Capability pointers are one byte, so the
// list lies in the first 256 bytes of configuration space: 64 dwords. A walk
// that comes back to a dword it has already read has looped.
constexpr std::uint32_t kCapabilityPointer = 0x34;
constexpr std::uint32_t kClassCodeRegister = 0x08;
constexpr std::uint32_t kPcieCapabilityId = 0x10;
constexpr std::uint32_t kPcieCapabilityDwords = 15;
constexpr std::uint32_t kCapabilityAreaDwords = 64;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;
static_assert(kCapabilityAreaDwords == 64, "one bit of the visited mask per dword of the capability area");

}  // namespace

std::uint32_t ReadBar(std::uint32_t board, std::uint32_t bar, std::uint32_t offset, std::uint32_t size,
                      void* destination, std::uint32_t width) {
    std::uint8_t volatile* base = nullptr;
    std::uint32_t const check = CheckBarAccess(board, bar, size, destination, width, &base);
    if (check != kDone) return check;
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint8_t volatile* at = base + offset;
    // The size is a multiple of the width, so done lands exactly on size: 12 bytes at width 4 give
    // accesses at 0, 4 and 8.
    for (std::uint32_t done = 0; done < size; done += width, at += width) {
        switch (width) {
            case 1: out[done] = deviceCalls.Read8(at); break;
            case 2: {
                std::uint16_t v = deviceCalls.Read16(at);
                // The caller's buffer need not be aligned for the element, so the value is copied
                // bytewise; only the device side sees an access of the full width.
                std::memcpy(out + done, &v, 2);
                break;
            }
            case 4: {
                std::uint32_t v = deviceCalls.Read32(at);
                std::memcpy(out + done, &v, 4);
                break;
            }
            default: {
                std::uint64_t v = deviceCalls.Read64(at);
                std::memcpy(out + done, &v, 8);
                break;
            }
        }
    }
    return kDone;
}

std::uint32_t WriteBar(std::uint32_t board, std::uint32_t bar, std::uint32_t offset, std::uint32_t size,
                       void const* source, std::uint32_t width) {
    std::uint8_t volatile* base = nullptr;
    std::uint32_t const check = CheckBarAccess(board, bar, size, source, width, &base);
    if (check != kDone) return check;
    auto const* in = static_cast<std::uint8_t const*>(source);
    std::uint8_t volatile* at = base + offset;
    for (std::uint32_t done = 0; done < size; done += width, at += width) {
        switch (width) {
            case 1: deviceCalls.Write8(at, in[done]); break;
            case 2: {
                std::uint16_t v;
                // The element is assembled in a local first, so the device gets it in one write
                // whatever the alignment of the source.
                std::memcpy(&v, in + done, 2);
                deviceCalls.Write16(at, v);
                break;
            }
            case 4: {
                std::uint32_t v;
                std::memcpy(&v, in + done, 4);
                deviceCalls.Write32(at, v);
                break;
            }
            default: {
                std::uint64_t v;
                std::memcpy(&v, in + done, 8);
                deviceCalls.Write64(at, v);
                break;
            }
        }
    }
    return kDone;
}

bool IsBar0Mapped(std::uint32_t board) {
    return IsBoardOpen(board) && libraryState.barAddresses != nullptr && libraryState.barAddresses[board][0] != nullptr;
}

std::uint32_t ReadRegister(std::uint32_t board, std::uint32_t offset) {
    // Stays 0 when ReadBar refuses. A register that really holds 0 looks the same, so a caller
    // that must tell them apart asks IsBar0Mapped first.
    std::uint32_t value = 0;
    ReadBar(board, 0, offset, sizeof value, &value, sizeof value);
    return value;
}

void WriteRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    WriteBar(board, 0, offset, sizeof value, &value, sizeof value);
}

int ReadConfigDword(std::uint32_t board, std::uint32_t offset, std::uint32_t* destination) {
    // Bounded by the table's capacity rather than boardCount, so it does not depend on the count
    // or the per-board arrays.
    if (board >= kCatalogueCapacity) return 0;
    platform::Handle const handle = libraryState.deviceHandles[board];
    if (handle == platform::kInvalidHandle) return 0;
    proto::ConfigRequest request;
    request.zero = 0;
    // Clearing the low two bits selects the enclosing dword: 0x36 becomes 0x34.
    request.offset = offset & ~3u;
    request.destination = reinterpret_cast<std::uintptr_t>(destination);
    request.byteCount = sizeof *destination;
    // The driver routine gives 0 for success; this turns it into the helpers' 1 for done, 0 for
    // failed.
    return VemoReadConfig(handle, &request, sizeof request, destination, sizeof *destination) == 0 ? 1 : 0;
}

int GetPcieCapabilityText(std::uint32_t board, char* destination, std::uint32_t capacity) {
    // The seven capability values in text order, then the class code.
    std::uint32_t values[8] = {};
    std::uint32_t pointer = 0;
    if (ReadConfigDword(board, kCapabilityPointer, &pointer) == 0) {
        std::printf("Failed to read CAP register.\n");
        return 0;
    }
    // The capabilities pointer is the register's low byte; the bits above it
    // are reserved and must not send the walk elsewhere.
    std::uint32_t offset = pointer & 0xFFu;
    std::uint64_t visited = 0;
    while (offset != 0) {
        // The offset is at most 0xFF, so the index is at most 63 and the shift stays inside the
        // 64-bit mask. Offsets 0x50 to 0x53 share bit 20, as they read the same dword.
        std::uint32_t const dword = offset >> 2;
        if ((visited >> dword) & 1u) {
            std::printf("Capability list loops at 0x%X.\n", offset);
            return 0;
        }
        visited |= std::uint64_t{1} << dword;

        std::uint32_t header = 0;
        if (ReadConfigDword(board, offset, &header) == 0) {
            std::printf("Failed to read CAP register.\n");
            return 0;
        }
        // Must come before the header is decoded: all ones would give 0xFF as the next pointer,
        // and a device that keeps answering so would be reported as a loop.
        if (header == kAllOnes) {
            std::printf("Capability list broken at 0x%X: the device answers all ones.\n", offset);
            return 0;
        }
        if ((header & 0xFFu) == kPcieCapabilityId) {
            // These reads cover offsets 0 to 0x38 of the capability and their values are dropped;
            // what counts is that one failure ends the call before any value is stored.
            for (std::uint32_t i = 0; i < kPcieCapabilityDwords; ++i) {
                std::uint32_t discarded = 0;
                if (ReadConfigDword(board, offset + 4 * i, &discarded) == 0) {
                    std::printf("Failed to read CFG register 0x%X.\n", offset + 4 * i);
                    return 0;
                }
            }
            // Keeps the upper half in place, without shifting: header 0x00025010 gives 0x00020000.
            // The walk then goes on, so a second capability with this id would overwrite the
            // values.
            values[0] = header & 0xFFFF0000u;
            static constexpr std::uint32_t kFieldOffsets[6] = {0x04, 0x08, 0x0C, 0x2C, 0x10, 0x30};
            for (int i = 0; i < 6; ++i) {
                if (ReadConfigDword(board, offset + kFieldOffsets[i], &values[1 + i]) == 0) {
                    std::printf("Failed to read CAP register.\n");
                    return 0;
                }
            }
        }
        // Bits 8 to 15 hold the next pointer: header 0x00025010 leads to 0x50, and 0 ends the
        // list.
        offset = (header >> 8) & 0xFFu;
    }

    std::uint32_t classCode = 0;
    if (ReadConfigDword(board, kClassCodeRegister, &classCode) == 0) {
        std::printf("Failed to read Class Code register.\n");
        return 0;
    }
    // The top byte is the base class: 0x02000001 gives 2. If the walk met no PCI Express
    // capability, the seven values before it are still 0 and the text is written all the same.
    values[7] = classCode >> 24;

    char text[kCapabilityTextCapacity];
    int const length = std::snprintf(text, sizeof text, "%X, %X, %X, %X, %X, %X, %X, %X", values[0], values[1],
                                     values[2], values[3], values[4], values[5], values[6], values[7]);
    std::size_t const textLength = static_cast<std::size_t>(length);
    // The terminator counts too: a text of 72 characters needs a capacity of 73. With capacity 0
    // nothing is written, yet the call still returns 1.
    if (textLength + 1 <= capacity)
        std::memcpy(destination, text, textLength + 1);
    else if (capacity > 0)
        std::snprintf(destination, capacity, "Buffer Is Too Small! %zu %u", textLength, capacity);
    return 1;
}

}  // namespace board
