// The portable kernels: each group handled in 64-bit words with shifts and
// masks only, no table, so they run at a few cycles a group on any processor
// and are what a build without vector kernels uses.
#include <bit>
#include <cstring>

#include "engine/repack_kernels.h"

namespace engine::repack {

namespace {

std::uint64_t LoadWord(std::uint8_t const* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

void StoreWord(std::uint8_t* p, std::uint64_t word) { std::memcpy(p, &word, sizeof word); }

// Bytes 0 to 7 as bits 63 to 0, on either byte order.
std::uint64_t LoadBigEndian(std::uint8_t const* p) {
    std::uint64_t const word = LoadWord(p);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
}

void StoreBigEndian(std::uint8_t* p, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    StoreWord(p, word);
}

// Exchanges the bits that mask selects with the bits `distance` above them.
constexpr std::uint64_t SwapBits(std::uint64_t word, std::uint64_t mask, int distance) {
    std::uint64_t const change = (word ^ (word >> distance)) & mask;
    return word ^ change ^ (change << distance);
}

// Both permutations are their own mirror image (output byte 7 - k takes
// input byte 7 - p(k)), so the same word operations serve either byte order.
// Mode 3: the 16-bit words 1 and 2 change places.
constexpr std::uint64_t Interleave16(std::uint64_t group) { return SwapBits(group, 0x00000000FFFF0000u, 16); }

// Mode 1: then bytes 1 and 2, and 5 and 6, change places.
constexpr std::uint64_t Interleave8(std::uint64_t group) {
    return SwapBits(Interleave16(group), 0x0000FF000000FF00u, 8);
}

template <std::uint64_t (*Permute)(std::uint64_t)>
void PermuteWords(std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) StoreWord(data + at, Permute(LoadWord(data + at)));
}

// The 10-bit field at bit `from` of word, moved to bit `to`; a field moved
// past bit 63 loses its top bits.
constexpr std::uint64_t Field(std::uint64_t word, int from, int to) {
    std::uint64_t const moved = to >= from ? word << (to - from) : word >> (from - to);
    return moved & (std::uint64_t{0x3FF} << to);
}

// A group as two big-endian words, high = W0:W1 and low = W2:W3, in which
// the samples a, b, c of the first word stand at bits 54, 44, 34 and those
// of the second at 22, 12, 2. Output bytes 0 to 7 hold W0.a W1.a W0.b W1.b
// W0.c W1.c at bits 54, 44, ... 4 and the top 4 bits of W2.a below them;
// bytes 8 to 15 hold W2.a W3.a W2.b W3.b W2.c W3.c at bits 58, 48, ... 8
// (W2.a's top 4 bits pushed out) and byte 15 as it was.
void Repack10BitGroup(std::uint8_t* group) {
    std::uint64_t const high = LoadBigEndian(group);
    std::uint64_t const low = LoadBigEndian(group + 8);
    std::uint64_t const first = Field(high, 54, 54) | Field(high, 22, 44) | Field(high, 44, 34) | Field(high, 12, 24) |
                                Field(high, 34, 14) | Field(high, 2, 4) | low >> 60;
    std::uint64_t const second = Field(low, 54, 58) | Field(low, 22, 48) | Field(low, 44, 38) | Field(low, 12, 28) |
                                 Field(low, 34, 18) | Field(low, 2, 8) | (low & 0xFF);
    StoreBigEndian(group, first);
    StoreBigEndian(group + 8, second);
}

}  // namespace

void Repack8BitPortable(std::uint8_t* data, std::size_t size) { PermuteWords<Interleave8>(data, size); }

void Repack16BitPortable(std::uint8_t* data, std::size_t size) { PermuteWords<Interleave16>(data, size); }

void Repack10BitPortable(std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + 16 <= size; at += 16) Repack10BitGroup(data + at);
}

}  // namespace engine::repack
