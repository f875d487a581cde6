// The data source's content: a counting or a seeded pseudo-random byte stream,
// addressable at any offset so that the engine can fill descriptors of any
// length and a checker can regenerate what a file should hold.
#include <bit>
#include <cstring>

#include "sim/sim.h"

namespace sim {

static_assert(std::endian::native == std::endian::little, "the stream is written as little-endian words");

namespace {

// Four counter words per vector; the board must fill at several GB/s, which a
// word-at-a-time loop does not reach at -O2.
typedef std::uint32_t Words4 __attribute__((vector_size(16)));

void FillCounterWords(std::uint8_t* out, std::uint32_t first, std::size_t words) {
    std::size_t i = 0;
    if (words >= 16) {
        Words4 v = {first, first + 1, first + 2, first + 3};
        for (; i + 16 <= words; i += 16) {
            Words4 a = v, b = v + 4, c = v + 8, d = v + 12;
            std::memcpy(out + 4 * i, &a, 16);
            std::memcpy(out + 4 * i + 16, &b, 16);
            std::memcpy(out + 4 * i + 32, &c, 16);
            std::memcpy(out + 4 * i + 48, &d, 16);
            v += 16;
        }
    }
    for (; i < words; ++i) {
        std::uint32_t w = first + static_cast<std::uint32_t>(i);
        std::memcpy(out + 4 * i, &w, 4);
    }
}

template <typename Word, typename WordAt>
void FillWords(std::uint64_t offset, std::uint8_t* out, std::size_t length, WordAt wordAt) {
    constexpr std::size_t kSize = sizeof(Word);
    // A descriptor may start or end inside a word (any byte length).
    while (length > 0 && offset % kSize != 0) {
        Word w = wordAt(offset / kSize);
        *out++ = static_cast<std::uint8_t>(w >> (8 * (offset % kSize)));
        ++offset;
        --length;
    }
    std::size_t whole = length / kSize;
    if constexpr (kSize == 4) {
        FillCounterWords(out, static_cast<std::uint32_t>(offset / 4), whole);
    } else {
        for (std::size_t i = 0; i < whole; ++i) {
            Word w = wordAt(offset / kSize + i);
            std::memcpy(out + i * kSize, &w, kSize);
        }
    }
    out += whole * kSize;
    offset += whole * kSize;
    length -= whole * kSize;
    for (std::size_t i = 0; i < length; ++i) {
        Word w = wordAt((offset + i) / kSize);
        out[i] = static_cast<std::uint8_t>(w >> (8 * ((offset + i) % kSize)));
    }
}

}  // namespace

std::uint64_t RandomWord(std::uint64_t seed, std::uint64_t index) {
    // wyrand's output step on a seed-dependent start plus index steps of its
    // increment, so any word can be had directly. One 64 x 64 -> 128-bit
    // multiply per word lets a lossless engine fill random data about as
    // fast as the host can copy it out.
    __extension__ using Wide = unsigned __int128;
    std::uint64_t s = seed * 0xD1B54A32D192ED03ull + (index + 1) * 0xA0761D6478BD642Full;
    Wide t = static_cast<Wide>(s) * (s ^ 0xE7037ED1A0B428DBull);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

void FillStream(DataPattern pattern, std::uint64_t seed, std::uint64_t streamOffset, std::uint8_t* out,
                std::size_t length) {
    if (pattern == DataPattern::Counter) {
        FillWords<std::uint32_t>(streamOffset, out, length,
                                 [](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
    } else {
        FillWords<std::uint64_t>(streamOffset, out, length,
                                 [seed](std::uint64_t m) { return RandomWord(seed, m); });
    }
}

}  // namespace sim
