// Register and configuration-space access. BARs are reached through their
// mapping in the process, one device access per element; the configuration
// space only through the driver, one VemoReadConfig per dword.
#pragma once

#include <cstdint>

#include "board/results.h"

namespace board {

// ReadBar and WriteBar give kDone, kBadArgument (bad board, BAR, width,
// size or buffer), kNotOpen or kFailed (the BAR is not mapped); results.h.

// Copy size / width elements of exactly `width` bytes (1, 2, 4 or 8) between
// BAR `bar` of an open board, from byte `offset`, and the caller's buffer, in
// ascending order; each element is one device access, none merged, split,
// repeated or reordered. Nothing is printed and no register is touched
// unless every check passes. The caller keeps offset + size within the BAR.
std::uint32_t ReadBar(std::uint32_t board, std::uint32_t bar, std::uint32_t offset, std::uint32_t size,
                      void* destination, std::uint32_t width);
std::uint32_t WriteBar(std::uint32_t board, std::uint32_t bar, std::uint32_t offset, std::uint32_t size,
                       void const* source, std::uint32_t width);

// Whether the board is open with BAR 0 mapped, so that its registers can be
// reached.
bool IsBar0Mapped(std::uint32_t board);
// One dword register of BAR 0 through ReadBar and WriteBar: a board that is
// not open or not mapped reads 0 and takes no write.
std::uint32_t ReadRegister(std::uint32_t board, std::uint32_t offset);
void WriteRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value);

// Reads the configuration dword that holds byte `offset` (rounded down to a
// multiple of 4). Returns 1 when read, 0 when the board index is 100 or
// more, its device is not open, or the command failed (its line printed).
int ReadConfigDword(std::uint32_t board, std::uint32_t offset, std::uint32_t* destination);

// Room that the capability text always fits in: 72 characters and the
// terminator, rounded up.
inline constexpr std::uint32_t kCapabilityTextCapacity = 128;

// Walks the capability list and writes the PCI Express capability registers
// and the base class code as "%X, %X, %X, %X, %X, %X, %X, %X" into
// destination, or "Buffer Is Too Small! %zu %u" cut to capacity when the text
// does not fit. Returns 1 then; 0 after a failed read or a list that loops or
// answers all ones (its message printed, destination not written).
int GetPcieCapabilityText(std::uint32_t board, char* destination, std::uint32_t capacity);

}  // namespace board
