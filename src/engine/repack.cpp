#include "engine/repack.h"

#include <cstring>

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

void RepackSlot(std::int32_t mode, std::uint8_t* data, std::size_t size) {
    switch (mode) {
        case kRepack8Bit: Repack8BitReference(data, size); break;
        case kRepack10Bit: Repack10BitReference(data, size); break;
        case kRepack16Bit: Repack16BitReference(data, size); break;
        default: break;
    }
}

}  // namespace engine
