// The data source's content: a counting or a seeded pseudo-random byte stream,
// or a complex tone, addressable at any offset so that the engine can fill
// descriptors of any length and a checker can regenerate what a file should
// hold.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sim/world_config.h"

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

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Half away from zero, as lround, without its call: the fill rounds two
// values per sample.
std::int32_t Round(double value) { return static_cast<std::int32_t>(value + (value < 0 ? -0.5 : 0.5)); }

std::int32_t FullScale(std::uint32_t bits) { return (std::int32_t{1} << (bits - 1)) - 1; }

// One group's bytes from its complex samples, stream A (I) in the first
// half of each word group and stream B (Q) in the second: the inverse of
// the re-packing of the same width.
void PutToneGroup(std::uint32_t bits, std::int32_t const* i, std::int32_t const* q, std::uint8_t* out) {
    if (bits == 8) {
        for (int k = 0; k < 4; ++k) {
            out[k] = static_cast<std::uint8_t>(i[k]);
            out[4 + k] = static_cast<std::uint8_t>(q[k]);
        }
    } else if (bits == 16) {
        std::uint16_t const words[4] = {static_cast<std::uint16_t>(i[0]), static_cast<std::uint16_t>(i[1]),
                                        static_cast<std::uint16_t>(q[0]), static_cast<std::uint16_t>(q[1])};
        std::memcpy(out, words, sizeof words);
    } else {
        // Big-endian words W0..W3 of three 10-bit samples at bits 31-22,
        // 21-12, 11-2: W0 and W2 of stream A, W1 and W3 of stream B.
        auto word = [](std::int32_t const* s) {
            return (static_cast<std::uint32_t>(s[0]) & 0x3FFu) << 22 |
                   (static_cast<std::uint32_t>(s[1]) & 0x3FFu) << 12 | (static_cast<std::uint32_t>(s[2]) & 0x3FFu) << 2;
        };
        std::uint32_t const words[4] = {word(i), word(q), word(i + 3), word(q + 3)};
        for (int w = 0; w < 4; ++w)
            for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
    }
}

// Whole groups from group `first` on. The phase is worked out afresh every
// kExactEvery samples and carried by rotation in between, which keeps the
// fill fast and the error far below one step of the samples.
void FillToneGroups(DataConfig const& data, std::uint64_t first, std::uint8_t* out, std::size_t groups) {
    constexpr std::size_t kExactEvery = 256;
    std::uint32_t const bits = data.sampleBits;
    std::size_t const perGroup = ToneSamplesPerGroup(bits);
    std::size_t const groupBytes = ToneGroupBytes(bits);
    double const scale = data.amplitude * FullScale(bits);
    double const stepRe = std::cos(kTwoPi * data.frequency), stepIm = std::sin(kTwoPi * data.frequency);
    std::uint64_t n = first * perGroup;
    double re = 0, im = 0;
    std::size_t untilExact = 0;
    std::int32_t i[6], q[6];
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t k = 0; k < perGroup; ++k, ++n) {
            if (untilExact-- == 0) {
                double const cycles = data.frequency * static_cast<double>(n);
                double const phase = kTwoPi * (cycles - std::floor(cycles));
                re = std::cos(phase);
                im = std::sin(phase);
                untilExact = kExactEvery - 1;
            }
            i[k] = Round(scale * re);
            q[k] = Round(scale * im);
            double const nextRe = re * stepRe - im * stepIm;
            im = re * stepIm + im * stepRe;
            re = nextRe;
        }
        PutToneGroup(bits, i, q, out + g * groupBytes);
    }
}

void FillTone(DataConfig const& data, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    std::size_t const groupBytes = ToneGroupBytes(data.sampleBits);
    std::uint8_t partial[16];
    // A descriptor may start or end inside a group.
    if (std::size_t const into = offset % groupBytes; into != 0 && length > 0) {
        FillToneGroups(data, offset / groupBytes, partial, 1);
        std::size_t const take = std::min(length, groupBytes - into);
        std::memcpy(out, partial + into, take);
        out += take;
        offset += take;
        length -= take;
    }
    std::size_t const whole = length / groupBytes;
    FillToneGroups(data, offset / groupBytes, out, whole);
    out += whole * groupBytes;
    offset += whole * groupBytes;
    length -= whole * groupBytes;
    if (length > 0) {
        FillToneGroups(data, offset / groupBytes, partial, 1);
        std::memcpy(out, partial, length);
    }
}

}  // namespace

std::size_t ToneGroupBytes(std::uint32_t sampleBits) { return sampleBits == 10 ? 16 : 8; }

std::size_t ToneSamplesPerGroup(std::uint32_t sampleBits) { return sampleBits == 8 ? 4 : sampleBits == 10 ? 6 : 2; }

void ToneSample(DataConfig const& data, std::uint64_t n, std::int32_t& i, std::int32_t& q) {
    double const cycles = data.frequency * static_cast<double>(n);
    double const phase = kTwoPi * (cycles - std::floor(cycles));
    double const scale = data.amplitude * FullScale(data.sampleBits);
    i = Round(scale * std::cos(phase));
    q = Round(scale * std::sin(phase));
}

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
    if (pattern == DataPattern::None) return;
    if (pattern == DataPattern::Counter) {
        FillWords<std::uint32_t>(streamOffset, out, length,
                                 [](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
    } else {
        FillWords<std::uint64_t>(streamOffset, out, length, [seed](std::uint64_t m) { return RandomWord(seed, m); });
    }
}

void FillStream(DataConfig const& data, std::uint64_t streamOffset, std::uint8_t* out, std::size_t length) {
    if (data.pattern == DataPattern::None) return;
    if (data.pattern == DataPattern::Tone)
        FillTone(data, streamOffset, out, length);
    else
        FillStream(data.pattern, data.seed, streamOffset, out, length);
}

}  // namespace sim
