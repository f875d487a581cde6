// The kernels behind RepackSlot: the portable ones, for any processor, and
// the vector ones of the processor family this build is for, each with the
// test that tells whether the running processor has what it needs.
// Internal to engine/repack*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/repack.h"

namespace engine::repack {

// On 64-bit words of the group, any processor, either byte order.
void Repack8BitPortable(std::uint8_t* data, std::size_t size);
void Repack10BitPortable(std::uint8_t* data, std::size_t size);
void Repack16BitPortable(std::uint8_t* data, std::size_t size);

struct VectorKernel {
    RepackKernel kernel;
    // Whether this processor (and its operating system, for the wider
    // registers) can run the kernel. Runs nothing at load: the processor is
    // asked on the first call.
    bool (*supported)();
};

// The vector kernels of a mode, slowest first, whether this processor can
// run them or not; empty for a mode other than 1, 2 or 3 and on a processor
// family without any.
std::span<VectorKernel const> VectorKernels(std::int32_t mode);

}  // namespace engine::repack
