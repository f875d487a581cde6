#include "engine/repack.h"

#include <atomic>
#include <cstring>
#include <span>

#include "engine/repack_kernels.h"

namespace engine {

namespace {

// Output byte k of an 8-byte group takes input byte order[k].
void PermuteGroupsOf8(std::uint8_t* data, std::size_t size, std::uint8_t const (&order)[8]) {
    for (std::size_t group = 0; group + 8 <= size; group += 8) {
        std::uint8_t in[8];
        std::memcpy(in, data + group, 8);
        for (int k = 0; k < 8; ++k) data[group + k] = in[order[k]];
    }
}

std::uint32_t ReadBigEndian32(std::uint8_t const* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void Repack8BitReference(std::uint8_t* data, std::size_t size) {
    PermuteGroupsOf8(data, size, {0, 4, 1, 5, 2, 6, 3, 7});
}

void Repack16BitReference(std::uint8_t* data, std::size_t size) {
    PermuteGroupsOf8(data, size, {0, 1, 4, 5, 2, 3, 6, 7});
}

void Repack10BitReference(std::uint8_t* data, std::size_t size) {
    for (std::size_t group = 0; group + 16 <= size; group += 16) {
        std::uint8_t* const g = data + group;
        std::uint32_t w[4];
        for (int i = 0; i < 4; ++i) w[i] = ReadBigEndian32(g + 4 * i);

        // Sample s of word i: a = bits 31-22, b = bits 21-12, c = bits 11-2.
        auto sample = [&w](int word, int s) { return (w[word] >> (22 - 10 * s)) & 0x3FFu; };
        std::uint32_t const stream[12] = {sample(0, 0), sample(1, 0), sample(0, 1), sample(1, 1),
                                          sample(0, 2), sample(1, 2), sample(2, 0), sample(3, 0),
                                          sample(2, 1), sample(3, 1), sample(2, 2), sample(3, 2)};

        // 120 bits, most significant first, into bytes 0 to 14.
        std::uint8_t out[15] = {};
        int bit = 0;
        for (std::uint32_t value : stream)
            for (int b = 9; b >= 0; --b, ++bit)
                if ((value >> b) & 1u) out[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        std::memcpy(g, out, sizeof out);
    }
}

namespace {

using repack::VectorKernel;

RepackFunction PortableKernel(std::int32_t mode) {
    switch (mode) {
        case kRepack8Bit: return repack::Repack8BitPortable;
        case kRepack10Bit: return repack::Repack10BitPortable;
        case kRepack16Bit: return repack::Repack16BitPortable;
        default: return nullptr;
    }
}

// Run in place of the kernel until the first call of a mode has chosen it.
// Threads that race here all choose the same kernel and store the same
// pointer; it points at code, so it publishes no data and relaxed order does.
template <std::int32_t Mode>
void ChooseAndRepack(std::uint8_t* data, std::size_t size);

constinit std::atomic<RepackFunction> chosenKernels[] = {ChooseAndRepack<kRepack8Bit>, ChooseAndRepack<kRepack10Bit>,
                                                         ChooseAndRepack<kRepack16Bit>};
static_assert(std::atomic<RepackFunction>::is_always_lock_free);

template <std::int32_t Mode>
void ChooseAndRepack(std::uint8_t* data, std::size_t size) {
    RepackFunction const kernel = ChosenRepackKernel(Mode).run;
    chosenKernels[Mode - 1].store(kernel, std::memory_order_relaxed);
    kernel(data, size);
}

}  // namespace

std::vector<RepackKernel> AvailableRepackKernels(std::int32_t mode) {
    RepackFunction const portable = PortableKernel(mode);
    if (!portable) return {};
    std::vector<RepackKernel> kernels{{"portable", portable}};
    for (VectorKernel const& vector : repack::VectorKernels(mode))
        if (vector.supported()) kernels.push_back(vector.kernel);
    return kernels;
}

RepackKernel ChosenRepackKernel(std::int32_t mode) {
    RepackFunction const portable = PortableKernel(mode);
    if (!portable) return {};
    std::span<VectorKernel const> const vectors = repack::VectorKernels(mode);
    for (auto best = vectors.rbegin(); best != vectors.rend(); ++best)
        if (best->supported()) return best->kernel;
    return {"portable", portable};
}

void RepackSlot(std::int32_t mode, std::uint8_t* data, std::size_t size) {
    if (mode < kRepack8Bit || mode > kRepack16Bit) return;
    chosenKernels[mode - 1].load(std::memory_order_relaxed)(data, size);
}

}  // namespace engine
