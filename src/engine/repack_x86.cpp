// The vector kernels of x86-64 processors. Each instruction set's kernels
// are compiled under a target pragma of their own, so one build carries
// them all, runs on any x86-64 processor and uses the widest set the
// processor has; VectorKernels says which set each kernel needs.
//
// Everything a region defines, templates included, is compiled for that
// region's set only; code of one region never calls another's, so no vector
// crosses a call between sets.
#include "engine/repack_kernels.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace engine::repack {

namespace {

// ---- Modes 1 and 3: one byte shuffle for the two 8-byte groups of a lane ----

struct LaneOrder {
    std::uint8_t order[16];
};

constexpr LaneOrder TwoGroups(std::uint8_t const (&order)[8]) {
    LaneOrder lane{};
    for (int k = 0; k < 8; ++k) {
        lane.order[k] = order[k];
        lane.order[8 + k] = static_cast<std::uint8_t>(8 + order[k]);
    }
    return lane;
}

constexpr LaneOrder kOrder8Bit = TwoGroups({0, 4, 1, 5, 2, 6, 3, 7});
constexpr LaneOrder kOrder16Bit = TwoGroups({0, 1, 4, 5, 2, 3, 6, 7});

// ---- Mode 2 as bit positions, counted in stream order from bit 7 of byte 0 ----

// Output bits 10i to 10i + 9 hold the sample that starts at input bit
// kSampleAt[i]: W0.a W1.a W0.b W1.b W0.c W1.c W2.a W3.a W2.b W3.b W2.c W3.c,
// sample s of word w starting at 32w + 10s. Output bits 120 to 127 are the
// input's own.
constexpr int kSampleAt[12] = {0, 32, 10, 42, 20, 52, 64, 96, 74, 106, 84, 116};
constexpr int kStreamBits = 120;

constexpr int SourceBit(int outputBit) {
    return outputBit < kStreamBits ? kSampleAt[outputBit / 10] + outputBit % 10 : outputBit;
}

// Even samples with byte 15 on side 0, odd samples on side 1: no output byte
// holds bits of two samples of one side, so each side is moved on its own
// and the two are merged.
constexpr int SideOf(int outputBit) { return outputBit < kStreamBits ? outputBit / 10 % 2 : 0; }

// For pshufb and 16-bit multiplies, one side: each of its samples is
// gathered into a 16-bit lane as the two input bytes that hold it (the first
// as the high byte), shifted within the lane to where it stands in the two
// output bytes that will hold it, masked, and those two bytes are then
// placed. A shift left by n is a multiply by 2^n; a shift right by n the
// high half of a multiply by 2^(16-n); each lane takes one of the two.
struct LaneTables {
    std::uint8_t gather[16];
    std::uint16_t left[8];
    std::uint16_t right[8];
    std::uint16_t keep[8];
    std::uint8_t place[16];
};

constexpr std::uint8_t kZeroByte = 0x80;  // a pshufb index that yields 0

constexpr LaneTables MakeLaneTables(int side) {
    LaneTables t{};
    for (int i = 0; i < 16; ++i) t.gather[i] = t.place[i] = kZeroByte;
    for (int lane = 0; lane < 6; ++lane) {
        int const sample = 2 * lane + side;
        int const from = kSampleAt[sample], to = 10 * sample;
        int const shift = from % 8 - to % 8;
        t.gather[2 * lane] = static_cast<std::uint8_t>(from / 8 + 1);
        t.gather[2 * lane + 1] = static_cast<std::uint8_t>(from / 8);
        t.left[lane] = static_cast<std::uint16_t>(shift >= 0 ? 1u << shift : 0u);
        t.right[lane] = static_cast<std::uint16_t>(shift < 0 ? 1u << (16 + shift) : 0u);
        t.keep[lane] = static_cast<std::uint16_t>(0x3FFu << (6 - to % 8));
        t.place[to / 8] = static_cast<std::uint8_t>(2 * lane + 1);
        t.place[to / 8 + 1] = static_cast<std::uint8_t>(2 * lane);
    }
    if (side == 0) {  // byte 15 through lane 6, unchanged
        t.gather[12] = 15;
        t.left[6] = 1;
        t.keep[6] = 0xFF;
        t.place[15] = 12;
    }
    return t;
}

constexpr LaneTables kLaneTables[2] = {MakeLaneTables(0), MakeLaneTables(1)};

// For vpermb and vpmultishiftqb, one side: its input bytes are gathered
// into each 8-byte half of the group from the word's top byte down, so the
// bits of every sample stand in order, and the 8 output bits a byte takes
// from one sample are 8 consecutive bits of the word, which vpmultishiftqb
// picks by their offset. The other side's bits are then masked out.
constexpr int kNone = -1;
constexpr int kGathered[2][2][5] = {  // [side][half]: input bytes from byte 7 of the word down
    {{0, 1, 2, 3, 8}, {8, 9, 10, 11, 15}},
    {{4, 5, 6, 7, kNone}, {12, 13, 14, 15, kNone}}};

struct MultishiftTables {
    std::uint8_t gather[2][64];
    std::uint8_t offset[2][64];
    std::uint8_t fromSide0[64];  // the output bits of side 0
};

// Bit of the gathered word of (side, half) that holds an input bit.
constexpr int GatheredBit(int side, int half, int inputBit) {
    for (int i = 0; i < 5; ++i)
        if (kGathered[side][half][i] == inputBit / 8) return 8 * (7 - i) + 7 - inputBit % 8;
    throw "an input byte the gathered word lacks";  // a compile error where it is reached
}

constexpr MultishiftTables MakeMultishiftTables() {
    MultishiftTables t{};
    for (int side = 0; side < 2; ++side)
        for (int at = 0; at < 16; ++at) {
            int const half = at / 8, listed = 7 - at % 8;  // byte `at` of the group is byte at % 8 of its word
            int const input = listed < 5 ? kGathered[side][half][listed] : kNone;
            int offset = kNone;
            for (int bit = 0; bit < 8; ++bit) {
                int const output = 8 * at + 7 - bit;
                if (SideOf(output) != side) continue;
                int const start = (GatheredBit(side, half, SourceBit(output)) - bit) & 63;
                if (offset != kNone && offset != start) throw "a sample's bits not consecutive in the gathered word";
                offset = start;
            }
            for (int group = 0; group < 4; ++group) {
                t.gather[side][16 * group + at] = static_cast<std::uint8_t>(16 * group + (input == kNone ? 0 : input));
                t.offset[side][16 * group + at] = static_cast<std::uint8_t>(offset == kNone ? 0 : offset);
            }
        }
    for (int at = 0; at < 64; ++at)
        for (int bit = 0; bit < 8; ++bit)
            if (SideOf(8 * (at % 16) + 7 - bit) == 0) t.fromSide0[at] |= static_cast<std::uint8_t>(1u << bit);
    return t;
}

constexpr MultishiftTables kMultishift = MakeMultishiftTables();

// ---- The kernels, one namespace and target per instruction set ----
// (clang, which the fuzzing build uses, takes the target as an attribute
// pushed over the functions instead of g++'s pragma.)

#define VEMO_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define VEMO_TARGET_BEGIN(set) VEMO_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define VEMO_TARGET_END VEMO_PRAGMA(clang attribute pop)
#else
#define VEMO_TARGET_BEGIN(set) VEMO_PRAGMA(GCC push_options) VEMO_PRAGMA(GCC target(set))
#define VEMO_TARGET_END VEMO_PRAGMA(GCC pop_options)
#endif

VEMO_TARGET_BEGIN("ssse3")
namespace ssse3 {
using Vec = __m128i;
#include "engine/repack_x86_lanes.inc"
}  // namespace ssse3
VEMO_TARGET_END

VEMO_TARGET_BEGIN("avx2")
namespace avx2 {
using Vec = __m256i;
#include "engine/repack_x86_lanes.inc"
}  // namespace avx2
VEMO_TARGET_END

VEMO_TARGET_BEGIN("avx512bw")
namespace avx512bw {
using Vec = __m512i;
#include "engine/repack_x86_lanes.inc"
}  // namespace avx512bw
VEMO_TARGET_END

VEMO_TARGET_BEGIN("avx512bw,avx512vbmi")
namespace avx512vbmi {

// Four groups a vector: two byte gathers, two multishifts and one bitwise
// select.
void Repack10Bit(std::uint8_t* data, std::size_t size) {
    __m512i const gather0 = _mm512_loadu_si512(kMultishift.gather[0]);
    __m512i const gather1 = _mm512_loadu_si512(kMultishift.gather[1]);
    __m512i const offset0 = _mm512_loadu_si512(kMultishift.offset[0]);
    __m512i const offset1 = _mm512_loadu_si512(kMultishift.offset[1]);
    __m512i const fromSide0 = _mm512_loadu_si512(kMultishift.fromSide0);
    constexpr int kSelect = 0xCA;  // first ? second : third, bit by bit
    // The zero-masking forms with every byte kept: the plain ones start
    // from an undefined vector that g++ 12 warns of.
    constexpr __mmask64 kAll = ~__mmask64{0};
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        __m512i const groups = _mm512_loadu_si512(data + at);
        __m512i const side0 =
            _mm512_maskz_multishift_epi64_epi8(kAll, offset0, _mm512_maskz_permutexvar_epi8(kAll, gather0, groups));
        __m512i const side1 =
            _mm512_maskz_multishift_epi64_epi8(kAll, offset1, _mm512_maskz_permutexvar_epi8(kAll, gather1, groups));
        _mm512_storeu_si512(data + at, _mm512_ternarylogic_epi64(fromSide0, side0, side1, kSelect));
    }
    Repack10BitPortable(data + at, size - at);
}

}  // namespace avx512vbmi
VEMO_TARGET_END
#undef VEMO_TARGET_BEGIN
#undef VEMO_TARGET_END
#undef VEMO_PRAGMA

// What the processor has and its operating system saves, asked with cpuid
// and xgetbv on every call (only the first RepackSlot of a mode and the
// kernel lists ask). __builtin_cpu_supports would tell the same, but it
// links in a routine of the compiler's runtime that runs when the DLL loads.
struct Features {
    bool ssse3, avx2, avx512bw, avx512vbmi;
};

[[gnu::target("xsave")]] std::uint64_t SavedRegisterStates() { return _xgetbv(0); }

Features ProcessorFeatures() {
    Features features{};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
    features.ssse3 = (ecx & bit_SSSE3) != 0;
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX) || __get_cpuid_max(0, nullptr) < 7) return features;
    std::uint64_t const states = SavedRegisterStates();
    bool const ymm = (states & 0x06) == 0x06;  // SSE and AVX state
    bool const zmm = (states & 0xE6) == 0xE6;  // and the three AVX-512 states
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    features.avx2 = ymm && (ebx & bit_AVX2);
    features.avx512bw = zmm && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW);
    features.avx512vbmi = features.avx512bw && (ecx & bit_AVX512VBMI);
    return features;
}

bool HasSsse3() { return ProcessorFeatures().ssse3; }
bool HasAvx2() { return ProcessorFeatures().avx2; }
bool HasAvx512bw() { return ProcessorFeatures().avx512bw; }
bool HasAvx512vbmi() { return ProcessorFeatures().avx512vbmi; }

// Modes 1 and 3 are one shuffle a vector: at 256 bits they already move
// bytes as fast as memory, or the cache holding a slot, delivers them, and
// 512 bits measured no faster.
constexpr VectorKernel kMode1[] = {
    {{"ssse3", ssse3::Repack8Bit}, HasSsse3},
    {{"avx2", avx2::Repack8Bit}, HasAvx2},
};

constexpr VectorKernel kMode2[] = {
    {{"ssse3", ssse3::Repack10Bit}, HasSsse3},
    {{"avx2", avx2::Repack10Bit}, HasAvx2},
    {{"avx512bw", avx512bw::Repack10Bit}, HasAvx512bw},
    {{"avx512vbmi", avx512vbmi::Repack10Bit}, HasAvx512vbmi},
};

constexpr VectorKernel kMode3[] = {
    {{"ssse3", ssse3::Repack16Bit}, HasSsse3},
    {{"avx2", avx2::Repack16Bit}, HasAvx2},
};

}  // namespace

std::span<VectorKernel const> VectorKernels(std::int32_t mode) {
    switch (mode) {
        case kRepack8Bit: return kMode1;
        case kRepack10Bit: return kMode2;
        case kRepack16Bit: return kMode3;
        default: return {};
    }
}

}  // namespace engine::repack

#else  // a processor family without vector kernels: the portable ones serve

namespace engine::repack {

std::span<VectorKernel const> VectorKernels(std::int32_t) { return {}; }

}  // namespace engine::repack

#endif
