// ReadBar and WriteBar on a board whose BAR 0 is plain memory: the argument
// checks in their order, and exactly which device accesses each call makes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/library_state.h"
#include "board/register_access.h"
#include "support/device_access_log.h"

namespace board {
namespace {

using support::DeviceAccess;

// One open board (index 0) with BAR 0 mapped onto `bar0` and the others
// unmapped, made by hand; the library state is put back afterwards.
class MemoryBarBoard : public ::testing::Test {
protected:
    // Points the library tables at arrays owned by the fixture. Only the board count is saved for
    // later, since TearDown sets the two table pointers to null.
    void SetUp() override {
        saved_ = libraryState.boardCount;
        // The value is arbitrary; the tests only need it to differ from kInvalidHandle, which
        // stands for a closed board.
        handles_[0] = reinterpret_cast<platform::Handle>(std::uintptr_t{0x5A5A});
        std::memset(bars_, 0, sizeof bars_);
        // The memset above left the other BAR addresses null, which the "BAR 1 unmapped" case
        // relies on.
        bars_[0][0] = bar0;
        libraryState.boardHandles = handles_;
        libraryState.barAddresses = bars_;
        libraryState.boardCount = 1;
        // Gives each word a distinct value, so a read shows which offset it came from: the word at
        // offset 4 is 0xA0000001, stored in memory as 01 00 00 A0.
        for (std::uint32_t i = 0; i < sizeof bar0 / 4; ++i) {
            std::uint32_t const word = 0xA0000000u + i;
            std::memcpy(bar0 + 4 * i, &word, 4);
        }
    }
    // The arrays die with the fixture, so the library must not keep pointers to them.
    void TearDown() override {
        libraryState.boardCount = saved_;
        libraryState.boardHandles = nullptr;
        libraryState.barAddresses = nullptr;
    }

    // Aligned to 8 so that the 8-byte access at offset 0x10 falls on its natural boundary.
    alignas(8) std::uint8_t bar0[256];
    platform::Handle handles_[1];
    BarAddressRow bars_[1];
    std::uint32_t saved_ = 0;
};

TEST_F(MemoryBarBoard, ArgumentsAreCheckedInOrderAndRefusalsTouchNothing) {
    // Rows with two faults pin the order: size 3 with width 2 on a closed board gives
    // kBadArgument, not kNotOpen, and an unmapped BAR with no buffer gives kFailed, not
    // kBadArgument.
    struct Case {
        char const* what;
        std::uint32_t board, bar, offset, size, width;
        bool nullBuffer;
        bool closed;
        int expected;
    } const cases[] = {
        {"board beyond the count", 1, 0, 0, 4, 4, false, false, kBadArgument},
        {"bar 6", 0, 6, 0, 4, 4, false, false, kBadArgument},
        {"width 3", 0, 0, 0, 6, 3, false, false, kBadArgument},
        {"width 0", 0, 0, 0, 4, 0, false, false, kBadArgument},
        {"width 16", 0, 0, 0, 16, 16, false, false, kBadArgument},
        {"size 0", 0, 0, 0, 0, 4, false, false, kBadArgument},
        {"size 6 with width 4", 0, 0, 0, 6, 4, false, false, kBadArgument},
        // The open test comes before the buffer test.
        {"board not open, buffer absent", 0, 0, 0, 4, 4, true, true, kNotOpen},
        {"board not open", 0, 0, 0, 4, 4, false, true, kNotOpen},
        {"BAR 1 unmapped, buffer absent", 0, 1, 0, 4, 4, true, false, kFailed},
        {"buffer absent", 0, 0, 0, 4, 4, true, false, kBadArgument},
        {"bad size before a closed board", 0, 0, 0, 3, 2, false, true, kBadArgument},
    };
    for (Case const& c : cases) {
        // Set anew for each case, so a closed board does not carry over into the next row.
        handles_[0] = c.closed ? platform::kInvalidHandle : reinterpret_cast<platform::Handle>(std::uintptr_t{1});
        std::uint8_t buffer[16] = {};
        support::DeviceAccessLog log;
        EXPECT_EQ(ReadBar(c.board, c.bar, c.offset, c.size, c.nullBuffer ? nullptr : buffer, c.width), c.expected)
            << "ReadBar: " << c.what;
        EXPECT_EQ(WriteBar(c.board, c.bar, c.offset, c.size, c.nullBuffer ? nullptr : buffer, c.width), c.expected)
            << "WriteBar: " << c.what;
        // Taken after both calls, so one check covers the refused read and the refused write.
        EXPECT_TRUE(log.Take().empty()) << c.what;
    }
}

TEST_F(MemoryBarBoard, EachElementIsOneAccessOfTheGivenWidthInAscendingOrder) {
    support::DeviceAccessLog log;
    std::uint32_t const words[2] = {0x11111111u, 0x22222222u};
    ASSERT_EQ(WriteBar(0, 0, 0x10, 8, words, 4), kDone);
    // Offsets are relative to the bar0 passed to Take, which also empties the log: the next check
    // sees the read alone.
    EXPECT_EQ(log.Take(bar0), (std::vector<DeviceAccess>{{true, 4, 0x10, 0x11111111u}, {true, 4, 0x14, 0x22222222u}}));

    std::uint64_t wide = 0;
    ASSERT_EQ(ReadBar(0, 0, 0x10, 8, &wide, 8), kDone);
    // The word at the lower address lands in the low half, as little-endian order requires.
    EXPECT_EQ(wide, 0x2222222211111111u);
    EXPECT_EQ(log.Take(bar0), (std::vector<DeviceAccess>{{false, 8, 0x10, 0x2222222211111111u}}));

    std::uint8_t bytes[3] = {};
    // Crosses a word boundary: offset 3 is the top byte of 0xA0000000, offsets 4 and 5 the two low
    // bytes of 0xA0000001.
    ASSERT_EQ(ReadBar(0, 0, 3, 3, bytes, 1), kDone);
    EXPECT_EQ(log.Take(bar0),
              (std::vector<DeviceAccess>{{false, 1, 3, 0xA0}, {false, 1, 4, 0x01}, {false, 1, 5, 0x00}}));

    // The offset need not be a multiple of the width.
    std::uint16_t const halves[2] = {0xBEEF, 0xCAFE};
    ASSERT_EQ(WriteBar(0, 0, 0x21, 4, halves, 2), kDone);
    EXPECT_EQ(log.Take(bar0), (std::vector<DeviceAccess>{{true, 2, 0x21, 0xBEEF}, {true, 2, 0x23, 0xCAFE}}));
}

TEST_F(MemoryBarBoard, UnalignedCallerBuffersAreCopiedWhole) {
    // The aligned array makes buffer + 1 certain to be misaligned for 4-byte elements; nine bytes
    // leave room for the eight read.
    alignas(8) std::uint8_t buffer[9] = {};
    ASSERT_EQ(ReadBar(0, 0, 0, 8, buffer + 1, 4), kDone);
    std::uint32_t first = 0, second = 0;
    // Copied out with memcpy because dereferencing a uint32_t pointer at an odd address is
    // undefined.
    std::memcpy(&first, buffer + 1, 4);
    std::memcpy(&second, buffer + 5, 4);
    EXPECT_EQ(first, 0xA0000000u);
    EXPECT_EQ(second, 0xA0000001u);
}

}  // namespace
}  // namespace board
