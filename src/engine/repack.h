// The re-packing modes the disk writer applies to each slot in place. The
// board delivers two sample streams in alternating blocks, stream A in the
// first half of each group and stream B in the second; each mode interleaves
// them sample by sample.
//
// The *Reference functions are the plain statement of each mode and stay as
// the oracle for any faster version. They work group by group; bytes after
// the last whole group are left as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

inline constexpr std::int32_t kRepack8Bit = 1;
inline constexpr std::int32_t kRepack10Bit = 2;
inline constexpr std::int32_t kRepack16Bit = 3;

// Mode 1, 8-bit samples, groups of 8 bytes: A0 A1 A2 A3 B0 B1 B2 B3 becomes
// A0 B0 A1 B1 A2 B2 A3 B3.
void Repack8BitReference(std::uint8_t* data, std::size_t size);

// Mode 2, 10-bit samples, groups of 16 bytes read as four big-endian words
// W0..W3 of three samples each (bits 31-22, 21-12, 11-2). Bytes 0 to 14 receive
// W0.a W1.a W0.b W1.b W0.c W1.c W2.a W3.a W2.b W3.b W2.c W3.c as one
// big-endian stream of 10-bit values; byte 15 keeps its input.
void Repack10BitReference(std::uint8_t* data, std::size_t size);

// Mode 3, 16-bit samples, groups of 8 bytes: the words A0 A1 B0 B1 become
// A0 B0 A1 B1, the byte order inside each word unchanged.
void Repack16BitReference(std::uint8_t* data, std::size_t size);

// Re-packs one slot in place by mode with the fastest kernel this processor
// has; any mode other than 1, 2 or 3 leaves the data as captured. The kernel
// is chosen on the first call of each mode (nothing runs at load), without a
// lock, so any number of threads may make that first call together.
void RepackSlot(std::int32_t mode, std::uint8_t* data, std::size_t size);

// A fast version of one mode: same contract as its *Reference function
// (whole groups in place, the bytes after the last whole group left as they
// are), byte for byte the same result.
using RepackFunction = void (*)(std::uint8_t* data, std::size_t size);
struct RepackKernel {
    char const* name;  // "portable", "ssse3", "avx2", "avx512bw", "avx512vbmi"
    RepackFunction run;
};

// The kernels of a mode that this processor can run, slowest first, so the
// last is the one RepackSlot uses. Empty for a mode other than 1, 2 or 3.
// The list is built on each call; it is for tests and benchmarks.
std::vector<RepackKernel> AvailableRepackKernels(std::int32_t mode);

// The kernel RepackSlot uses for a mode: the last of AvailableRepackKernels.
// A null run for a mode other than 1, 2 or 3.
RepackKernel ChosenRepackKernel(std::int32_t mode);

}  // namespace engine
