#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/repack.h"
#include "engine/sample_ring.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sequence(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

Bytes Random(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
}

TEST(Repack, WorkedExamplesOf8And16BitModes) {
    Bytes mode1 = Sequence(8);
    engine::Repack8BitReference(mode1.data(), mode1.size());
    EXPECT_EQ(mode1, (Bytes{0x00, 0x04, 0x01, 0x05, 0x02, 0x06, 0x03, 0x07}));

    Bytes mode3 = Sequence(8);
    engine::Repack16BitReference(mode3.data(), mode3.size());
    EXPECT_EQ(mode3, (Bytes{0x00, 0x01, 0x04, 0x05, 0x02, 0x03, 0x06, 0x07}));
}

TEST(Repack, WorkedExamplesOf10BitMode) {
    // W0 = 0x001 0x002 0x003, W1 = 0x3FF 0x3FE 0x3FD, W2 = 0x004 0x005 0x006,
    // W3 = 0x3FC 0x3FB 0x3FA, dropped bits 0.
    Bytes samples = {0x00, 0x40, 0x20, 0x0C, 0xFF, 0xFF, 0xEF, 0xF4, 0x01, 0x00, 0x50, 0x18, 0xFF, 0x3F, 0xBF, 0xE8};
    engine::Repack10BitReference(samples.data(), samples.size());
    EXPECT_EQ(samples,
              (Bytes{0x00, 0x7F, 0xF0, 0x0B, 0xFE, 0x00, 0xFF, 0xD0, 0x13, 0xFC, 0x01, 0x7F, 0xB0, 0x1B, 0xFA, 0xE8}));

    Bytes sequence = Sequence(16);
    engine::Repack10BitReference(sequence.data(), sequence.size());
    EXPECT_EQ(sequence,
              (Bytes{0x00, 0x01, 0x00, 0x40, 0x50, 0x20, 0x18, 0x10, 0x80, 0x30, 0x24, 0x0D, 0x0A, 0x0B, 0x83, 0x0F}));
}

// Output bits 7 to 0 of each byte of a 16-byte group, as the input byte.bit
// each comes from.
char const* const kTenBitTable[16] = {
    "0.7 0.6 0.5 0.4 0.3 0.2 0.1 0.0",         "1.7 1.6 4.7 4.6 4.5 4.4 4.3 4.2",
    "4.1 4.0 5.7 5.6 1.5 1.4 1.3 1.2",         "1.1 1.0 2.7 2.6 2.5 2.4 5.5 5.4",
    "5.3 5.2 5.1 5.0 6.7 6.6 6.5 6.4",         "2.3 2.2 2.1 2.0 3.7 3.6 3.5 3.4",
    "3.3 3.2 6.3 6.2 6.1 6.0 7.7 7.6",         "7.5 7.4 7.3 7.2 8.7 8.6 8.5 8.4",
    "8.3 8.2 8.1 8.0 9.7 9.6 12.7 12.6",       "12.5 12.4 12.3 12.2 12.1 12.0 13.7 13.6",
    "9.5 9.4 9.3 9.2 9.1 9.0 10.7 10.6",       "10.5 10.4 13.5 13.4 13.3 13.2 13.1 13.0",
    "14.7 14.6 14.5 14.4 10.3 10.2 10.1 10.0", "11.7 11.6 11.5 11.4 11.3 11.2 14.3 14.2",
    "14.1 14.0 15.7 15.6 15.5 15.4 15.3 15.2", "15.7 15.6 15.5 15.4 15.3 15.2 15.1 15.0",
};

// The group that the bit table makes of one input group.
Bytes ByTheTable(Bytes const& in) {
    Bytes out(16, 0);
    for (int byte = 0; byte < 16; ++byte) {
        std::istringstream row(kTenBitTable[byte]);
        for (int bit = 7; bit >= 0; --bit) {
            int from = 0, fromBit = 0;
            char dot = 0;
            row >> from >> dot >> fromBit;
            if ((in[from] >> fromBit) & 1) out[byte] |= static_cast<std::uint8_t>(1u << bit);
        }
    }
    return out;
}

TEST(Repack, TenBitModeFollowsTheBitTable) {
    // Each input bit alone, then random groups.
    std::vector<Bytes> inputs;
    for (int bit = 0; bit < 128; ++bit) {
        Bytes one(16, 0);
        one[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
        inputs.push_back(one);
    }
    for (std::uint32_t seed = 1; seed <= 200; ++seed) inputs.push_back(Random(16, seed));
    for (Bytes const& in : inputs) {
        Bytes out = in;
        engine::Repack10BitReference(out.data(), out.size());
        ASSERT_EQ(out, ByTheTable(in)) << "input group " << testing::PrintToString(in);
    }
}

// Groups never overlap: a whole slot re-packs as its groups one by one, and
// bytes after the last whole group stay.
TEST(Repack, SlotIsRepackedGroupByGroup) {
    struct Mode {
        std::int32_t mode;
        std::size_t group;
        void (*reference)(std::uint8_t*, std::size_t);
    };
    Mode const modes[] = {{engine::kRepack8Bit, 8, engine::Repack8BitReference},
                          {engine::kRepack10Bit, 16, engine::Repack10BitReference},
                          {engine::kRepack16Bit, 8, engine::Repack16BitReference}};
    Bytes const captured = Random(engine::kSlotBytes, 7);
    for (Mode const& m : modes) {
        SCOPED_TRACE(m.mode);
        Bytes slot = captured;
        engine::RepackSlot(m.mode, slot.data(), slot.size());
        for (std::size_t at : {std::size_t{0}, m.group, engine::kSlotBytes / 2 + m.group, engine::kSlotBytes - m.group}) {
            Bytes group(captured.begin() + at, captured.begin() + at + m.group);
            m.reference(group.data(), group.size());
            ASSERT_EQ(Bytes(slot.begin() + at, slot.begin() + at + m.group), group) << "group at " << at;
        }

        Bytes const before = Sequence(m.group + 5);
        Bytes ragged = before;
        m.reference(ragged.data(), ragged.size());
        EXPECT_TRUE(std::equal(ragged.end() - 5, ragged.end(), before.end() - 5));
    }
}

TEST(Repack, OtherModesLeaveTheSlotAsCaptured) {
    Bytes const captured = Random(4096, 9);
    for (std::int32_t mode : {0, 4, -1, INT_MAX, INT_MIN}) {
        Bytes slot = captured;
        engine::RepackSlot(mode, slot.data(), slot.size());
        EXPECT_EQ(slot, captured) << "mode " << mode;
    }
}

}  // namespace
