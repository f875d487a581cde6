/*
 * Feeds raw groups of modes 1, 2 and 3 to StreamUnpacker and compares what comes out with the
 * expected 16-bit samples. Cases() supplies a group for each of these modes, the mode 2 one packed
 * by TenBitGroup. The tests pass the bytes through Take in one read or several, which appends to
 * the same output vector, and AsShorts turns that vector back into numbers. Between reads, Pending
 * tells how many bytes of an unfinished group are held, and CaptureBytesOf leads from output bytes
 * back to capture bytes.
 */
#include "file/stream_unpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vemo {

namespace {

// One mode 2 group of the twelve 10-bit components, most significant bit
// first, byte 15 the board's own.
std::vector<std::uint8_t> TenBitGroup(std::vector<int> const& values) {
    std::vector<std::uint8_t> group(16, 0);
    // Four 10-bit values make 40 bits, exactly five bytes, so the twelve values fill bytes 0 to 14
    // in three independent runs.
    for (int run = 0; run < 3; ++run) {
        std::uint64_t bits = 0;
        // The mask keeps the low ten bits of the two's complement, so -512 goes in as 0x200.
        // Without it the sign bits of a negative value would overwrite its neighbours.
        for (int s = 0; s < 4; ++s) bits = bits << 10 | (static_cast<std::uint64_t>(values[4 * run + s]) & 0x3FF);
        for (int b = 0; b < 5; ++b) group[5 * run + b] = static_cast<std::uint8_t>(bits >> (32 - 8 * b));
    }
    // Not zero, so that an unpacker taking this byte for sample data would give visibly different
    // output.
    group[15] = 0xA5;
    return group;
}

// Reads pairs of bytes with the low one first, whatever the host's own byte order; an odd byte at
// the end is left out.
std::vector<std::int16_t> AsShorts(std::vector<std::uint8_t> const& bytes) {
    std::vector<std::int16_t> values;
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
        values.push_back(static_cast<std::int16_t>(bytes[k] | bytes[k + 1] << 8));
    return values;
}

struct ModeCase {
    int mode;
    std::vector<std::uint8_t> group;
    std::vector<std::int16_t> fullScale;  // I0 Q0 I1 Q1 ... of the group at 16 bits
};

std::vector<ModeCase> Cases() {
    std::vector<int> const ten{-512, 511, 0, -1, 1, 256, -256, 100, -100, 511, -512, 7};
    std::vector<std::int16_t> tenScaled;
    // Ten bits reach 16-bit full scale by a factor of 64: -512 becomes -32768 and 511 becomes
    // 32704.
    for (int v : ten) tenScaled.push_back(static_cast<std::int16_t>(v * 64));
    return {
        {1, {0x80, 0x7F, 0x00, 0xFF, 0x01, 0x40, 0xC0, 0x10}, {-32768, 32512, 0, -256, 256, 16384, -16384, 4096}},
        {2, TenBitGroup(ten), tenScaled},
        {3, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x34, 0x12}, {-32768, 32767, -1, 0x1234}},
    };
}

TEST(StreamUnpack, FullScaleFactorsAreExact) {
    EXPECT_EQ(FullScaleFactor(8), 256);
    EXPECT_EQ(FullScaleFactor(10), 64);
    EXPECT_EQ(FullScaleFactor(16), 1);
}

// The extremes of every width, whole groups in one read.
TEST(StreamUnpack, WholeGroupsGiveFullScaleLittleEndianPairs) {
    for (ModeCase const& c : Cases()) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        StreamUnpacker unpacker(*LayoutOf(c.mode));
        std::vector<std::uint8_t> twice = c.group;
        twice.insert(twice.end(), c.group.begin(), c.group.end());
        std::vector<std::uint8_t> out;
        unpacker.Take(twice.data(), twice.size(), out);
        std::vector<std::int16_t> expected = c.fullScale;
        expected.insert(expected.end(), c.fullScale.begin(), c.fullScale.end());
        EXPECT_EQ(AsShorts(out), expected);
        EXPECT_EQ(unpacker.Pending(), 0u);
        EXPECT_EQ(unpacker.CaptureBytesOf(out.size()), twice.size());
    }
}

// A pipe's read may end anywhere: three groups cut at every split point
// give the same ci16 as one read, and nothing of a group until it is whole.
TEST(StreamUnpack, GroupsSplitAcrossReadsAreKeptUntilWhole) {
    for (ModeCase const& c : Cases()) {
        std::vector<std::uint8_t> stream;
        for (int k = 0; k < 3; ++k) stream.insert(stream.end(), c.group.begin(), c.group.end());
        for (std::size_t first = 0; first <= stream.size(); ++first) {
            // The second cut starts at the first, so the middle read may be empty. Steps of three
            // still reach all positions within a group of 8 or 16 bytes when the first cut is at
            // 0.
            for (std::size_t second = first; second <= stream.size(); second += 3) {
                SCOPED_TRACE("mode " + std::to_string(c.mode) + ", reads ending at " + std::to_string(first) +
                             " and " + std::to_string(second));
                StreamUnpacker unpacker(*LayoutOf(c.mode));
                std::vector<std::uint8_t> out;
                unpacker.Take(stream.data(), first, out);
                // The division comes first and drops the unfinished group: 17 bytes of mode 2 give
                // one group, 24 bytes out.
                EXPECT_EQ(out.size(), first / c.group.size() * unpacker.OutGroupBytes());
                unpacker.Take(stream.data() + first, second - first, out);
                EXPECT_EQ(unpacker.Pending(), second % c.group.size());
                unpacker.Take(stream.data() + second, stream.size() - second, out);
                ASSERT_EQ(unpacker.Pending(), 0u);
                std::vector<std::int16_t> const got = AsShorts(out);
                ASSERT_EQ(got.size(), 3 * c.fullScale.size());
                for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], c.fullScale[k % c.fullScale.size()]);
            }
        }
    }
}

// What standard output took counts for the capture in whole groups only.
TEST(StreamUnpack, CaptureBytesCountOnlyGroupsWhollyPassedOn) {
    struct Row {
        int mode;
        std::uint64_t outBytes;
        std::uint64_t captureBytes;
    };
    // Mode 1 turns 8 bytes into 16 and mode 2 turns 16 into 24, so 33 bytes of mode 1 output cover
    // two groups, 16 capture bytes. 87381 is the number of whole 24-byte groups in 2 MiB.
    for (Row const& row : {Row{1, 0, 0}, Row{1, 15, 0}, Row{1, 16, 8}, Row{1, 33, 16}, Row{2, 23, 0}, Row{2, 24, 16},
                           Row{2, 24 * 87381, 16 * 87381}, Row{3, 7, 0}, Row{3, 8, 8}, Row{3, 4194304, 4194304}}) {
        StreamUnpacker const unpacker(*LayoutOf(row.mode));
        EXPECT_EQ(unpacker.CaptureBytesOf(row.outBytes), row.captureBytes)
            << "mode " << row.mode << ", " << row.outBytes << " bytes out";
    }
}

TEST(StreamUnpack, PartialGroupAtTheEndIsSaid) {
    std::string const text = PartialGroupText(5);
    EXPECT_NE(text.find("5 bytes into a group"), std::string::npos) << text;
}

}  // namespace
}  // namespace vemo
