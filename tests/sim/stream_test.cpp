// The data source's content, and VemoCancelWait completing what a worker
// waits on.
#include <cstdlib>
#include <future>

#include "engine/repack.h"

#include "host_ring.h"

namespace sim::test {
namespace {

// Checks the generated data stream in isolation, then as a board delivers it, and last the
// cancelling of waits. The content tests call FillStream at chosen byte offsets and compare the
// result with one long fill or with a value computed from the index, because a stream must not
// depend on how it is cut into pieces. The engine tests open a board, map BAR 0 and run a HostRing
// on it, waiting for its halves before they read the buffer. The cancel test sets a worker
// thread's wait against commands sent from the test thread.
TEST(StreamContent, CounterWordsHoldTheirIndexFromAnyByteOffset) {
    std::vector<std::uint8_t> whole(4096);
    FillStream(DataPattern::Counter, 0, 0, whole.data(), whole.size());
    EXPECT_EQ(CounterBreak(whole.data(), whole.size(), 0), -1);
    // Any split into pieces, at any byte, gives the same bytes.
    for (std::size_t start : {1u, 3u, 4u, 63u, 64u, 1001u}) {
        for (std::size_t length : {0u, 1u, 2u, 5u, 67u, 2000u}) {
            // The 0xEE filler makes bytes that the fill skips likely to show as a mismatch. The
            // furthest piece ends at 1001 + 2000 = 3001, inside the 4096 bytes of whole.
            std::vector<std::uint8_t> piece(length, 0xEE);
            FillStream(DataPattern::Counter, 0, start, piece.data(), length);
            EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + start)) << start << "+" << length;
        }
    }
    std::uint8_t far[4];
    // Four bytes per word make this word index 0x100000005. Cut to 32 bits it is 5, which stands
    // in the lowest byte, far[0].
    FillStream(DataPattern::Counter, 0, 4ull * 0x1'0000'0005ull, far, 4);
    EXPECT_EQ(far[0], 5) << "the count wraps at 32 bits";
}

TEST(StreamContent, RandomStreamIsSeededAndAddressable) {
    std::vector<std::uint8_t> a(1024), b(1024), c(1024);
    FillStream(DataPattern::Random, 7, 0, a.data(), a.size());
    FillStream(DataPattern::Random, 7, 0, b.data(), 13);
    // The cut at byte 13 falls inside the second 8-byte word, so the fill has to resume in the
    // middle of a word.
    FillStream(DataPattern::Random, 7, 13, b.data() + 13, b.size() - 13);
    FillStream(DataPattern::Random, 8, 0, c.data(), c.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::uint64_t word;
    std::memcpy(&word, a.data() + 8, 8);
    // Bytes 8 to 15 are word 1 of the stream with seed 7, so a word can be computed without the
    // ones before it.
    EXPECT_EQ(word, RandomWord(7, 1));
}

DataConfig Tone(std::uint32_t bits, double frequency) {
    DataConfig data;
    data.pattern = DataPattern::Tone;
    data.sampleBits = bits;
    data.frequency = frequency;
    data.amplitude = 0.9;
    return data;
}

TEST(StreamContent, ToneIsAddressableFromAnyByteOffset) {
    for (std::uint32_t bits : {8u, 10u, 16u}) {
        DataConfig const data = Tone(bits, 0.0371);
        std::vector<std::uint8_t> whole(8192);
        FillStream(data, 0, whole.data(), whole.size());
        // The starts lie on and beside multiples of 8 and 16, so pieces begin both at and inside a
        // packed group.
        for (std::size_t start : {1u, 7u, 8u, 15u, 16u, 1001u})
            for (std::size_t length : {0u, 1u, 3u, 17u, 2000u}) {
                std::vector<std::uint8_t> piece(length, 0xEE);
                FillStream(data, start, piece.data(), length);
                EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + start))
                    << bits << " bits, " << start << "+" << length;
            }
    }
}

// The board's layout is the one its width's re-packing turns into I/Q
// pairs: after it, sample n of the tone stands at pair n, far into the
// stream too, where the phase must still be exact.
TEST(StreamContent, ToneRepackedByItsModeIsTheToneAsInterleavedPairs) {
    struct Case {
        std::uint32_t bits;
        std::int32_t mode;
        double frequency;
    };
    for (Case const c : {Case{8, 1, 0.125}, Case{10, 2, -0.0371}, Case{16, 3, 0.3}}) {
        DataConfig const data = Tone(c.bits, c.frequency);
        std::uint64_t const far = std::uint64_t{3} << 32;  // 12 GiB into the stream, a multiple of every group
        for (std::uint64_t offset : {std::uint64_t{0}, far}) {
            std::vector<std::uint8_t> bytes(4096);
            FillStream(data, offset, bytes.data(), bytes.size());
            // Works in place: from here on, bytes holds interleaved pairs and no longer the
            // board's layout.
            engine::RepackSlot(c.mode, bytes.data(), bytes.size());
            std::size_t const groupBytes = ToneGroupBytes(c.bits), perGroup = ToneSamplesPerGroup(c.bits);
            // The division is exact only because the offset is a whole number of groups; otherwise
            // the pairs would be compared with the wrong samples.
            std::uint64_t const first = offset / groupBytes * perGroup;
            std::size_t const pairs = bytes.size() / groupBytes * perGroup;
            for (std::size_t n = 0; n < pairs; ++n) {
                std::int32_t got[2];
                for (int part = 0; part < 2; ++part) {
                    std::size_t const s = 2 * n + static_cast<std::size_t>(part);
                    if (c.bits == 8) {
                        got[part] = static_cast<std::int8_t>(bytes[s]);
                    } else if (c.bits == 16) {
                        got[part] = static_cast<std::int16_t>(bytes[2 * s] | bytes[2 * s + 1] << 8);
                    } else {
                        // 12 samples of 10 bits, big-endian, in bytes 0 to 14 of each 16.
                        std::size_t const bit = s / 12 * 128 + s % 12 * 10;
                        // Two bytes always hold the whole sample, since its first bit is at an
                        // even position of at most 6 within a byte. For s = 13 the bit is 128 + 10
                        // = 138, so bytes 17 and 18 are read.
                        std::uint32_t const two = std::uint32_t{bytes[bit / 8]} << 8 | bytes[bit / 8 + 1];
                        // Drops the bits after the sample: for bit 138 the position in the byte is
                        // 2, so the shift is 4 and 10 of the 16 bits remain.
                        std::uint32_t const raw = (two >> (6 - bit % 8)) & 0x3FF;
                        // Extends the sign from 10 bits: 0x3FF becomes 0x1FF - 0x200 = -1, and
                        // 0x200 becomes -512.
                        got[part] = static_cast<std::int32_t>(raw ^ 0x200) - 0x200;
                    }
                }
                std::int32_t i, q;
                ToneSample(data, first + n, i, q);
                // The fill carries the phase by rotation: a rounding may
                // land one step away.
                ASSERT_LE(std::abs(got[0] - i), 1) << c.bits << " bits, I of sample " << first + n;
                ASSERT_LE(std::abs(got[1] - q), 1) << c.bits << " bits, Q of sample " << first + n;
            }
        }
    }
}

class StreamEngineTest : public SimTest {};

TEST_F(StreamEngineTest, TheEngineDeliversTheConfiguredPattern) {
    WorldConfig world = DefaultWorld();
    world.boards[0].data.mode = DataMode::Lossless;
    world.boards[0].data.pattern = DataPattern::Random;
    world.boards[0].data.seed = 42;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    platform::Handle h = OpenBoard();
    ASSERT_NE(h, platform::kInvalidHandle);
    {
        // The inner block ends the ring's life before the handle it uses is closed.
        HostRing ring(h, MapBar(h, 0), 64);
        ASSERT_TRUE(ring.ok());
        ring.Stream(0);
        ring.Start();
        ASSERT_TRUE(ring.WaitHalf(0));
        // Both halves must have arrived, as the whole ring is compared. Neither is rearmed, so the
        // buffer should still hold the stream from offset 0.
        ASSERT_TRUE(ring.WaitHalf(1));
        ring.Stop();
        // The ring's size of 64 is in 4096-byte pages, so this covers all of it.
        std::vector<std::uint8_t> expected(64 * 4096);
        FillStream(DataPattern::Random, 42, 0, expected.data(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ring.buffer()));
    }
    Dev().CloseHandle(h);
}

TEST_F(StreamEngineTest, RestartingTheStreamStartsTheCountAgain) {
    WorldConfig world = DefaultWorld();
    // The pattern stays at its default, which has to be the counter for the check at the end to
    // hold.
    world.boards[0].data.mode = DataMode::Lossless;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    platform::Handle h = OpenBoard();
    ASSERT_NE(h, platform::kInvalidHandle);
    {
        HostRing ring(h, MapBar(h, 0), 16);
        ASSERT_TRUE(ring.ok());
        ring.Stream(0);
        ring.Start();
        ASSERT_TRUE(ring.WaitHalf(0));
        ring.Stop();
        ring.SetReg(reg::kCaptureControl, 0);
        // Both halves are handed back before the restart, although only half 0 was waited for.
        ring.Rearm(0);
        ring.Rearm(1);
        ring.Stream(0);
        ring.Start();
        ASSERT_TRUE(ring.WaitHalf(0));
        // The last argument is the first count expected: a stream that had carried on would not
        // begin at 0. Only half 0 is checked, because only that half was waited for.
        EXPECT_EQ(CounterBreak(ring.buffer(), ring.halfBytes(), 0), -1);
        ring.Stop();
    }
    Dev().CloseHandle(h);
}

// ---- VemoCancelWait ---------------------------------------------------------------------

class CancelWaitTest : public SimTest {};

TEST_F(CancelWaitTest, CancelCompletesTheWaitOfAWorkerOnThatBoardOnly) {
    ASSERT_NO_FATAL_FAILURE(UseJson(R"({"boards": [{"bus": 3}, {"bus": 4}]})"));
    platform::Handle first = OpenBoard(0), second = OpenBoard(1);
    ASSERT_NE(first, platform::kInvalidHandle);
    ASSERT_NE(second, platform::kInvalidHandle);

    // With no cancel sent, the wait has to run out; this is the baseline for the aborted wait
    // below.
    EXPECT_EQ(WaitForCancel(first, 1), platform::kWaitTimeout);
    EXPECT_EQ(WaitForCancel(reinterpret_cast<platform::Handle>(0x1234), 1), platform::kErrorInvalidHandle);

    // Needs launch::async: a deferred task never reports ready, so the loop below would not end.
    // The long timeout leaves the cancel as the expected way out.
    std::future<std::uint32_t> worker = std::async(std::launch::async, [&] { return WaitForCancel(first, 60000); });
    // A cancel sent before the worker waits finds nothing to complete, so
    // keep sending until the worker has returned.
    while (worker.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        // Succeeds although nobody waits on this board, so a cancel with nothing to complete is
        // not an error.
        ASSERT_EQ(Command(second, proto::kVemoCancelWait, nullptr, 0, nullptr, 0), 0u);
        ASSERT_EQ(Command(first, proto::kVemoCancelWait, nullptr, 0, nullptr, 0), 0u);
    }
    EXPECT_EQ(worker.get(), platform::kErrorOperationAborted);
    EXPECT_GE(Stats(0).cancelWaits, 1u);
    // Each round sends one cancel to each board, so the counts match even though only board 0 had
    // a waiter: they count requests, not completed waits.
    EXPECT_EQ(Stats(0).cancelWaits, Stats(1).cancelWaits);

    // The reverse case: board 1 waits while only board 0 is cancelled, so a cancel that reached
    // every board would show up as an aborted wait.
    std::future<std::uint32_t> other = std::async(std::launch::async, [&] { return WaitForCancel(second, 20); });
    EXPECT_EQ(Command(first, proto::kVemoCancelWait, nullptr, 0, nullptr, 0), 0u);
    // Only a cancel of board 1 could end this wait early; none is sent.
    EXPECT_EQ(other.get(), platform::kWaitTimeout);
    Dev().CloseHandle(first);
    Dev().CloseHandle(second);
}

}  // namespace
}  // namespace sim::test
