#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/session_flags.h"
#include "engine/capture.h"
#include "engine/disk_writer.h"
#include "engine/repack.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"
#include "support/os.h"

namespace {

using engine::kSlotBytes;
using engine::sampleRing;
using Bytes = std::vector<std::uint8_t>;

// Half h of a capture: every 32-bit word tells its half and its place.
Bytes NumberedHalf(int h) {
    Bytes half(kSlotBytes);
    for (std::size_t i = 0; i < kSlotBytes / 4; ++i) {
        std::uint32_t const word = (static_cast<std::uint32_t>(h) << 24) ^ static_cast<std::uint32_t>(i * 2654435761u);
        std::memcpy(&half[4 * i], &word, 4);
    }
    return half;
}

// Polls until done() holds; false after a generous deadline, so a broken
// hand-over fails the test instead of hanging it.
bool WaitUntil(std::function<bool()> const& done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process-wide ring with a test's own block, as the capture set-up
// leaves it: nothing filled, nothing written, transferring set.
class RingWriter : public testing::Test {
protected:
    void UseRing(std::uint8_t* slots, std::int32_t slotCount, std::int32_t mode, std::FILE* file) {
        sampleRing.slots = slots;
        sampleRing.slotCount = slotCount;
        sampleRing.RepackMode = mode;
        sampleRing.outputFile = file;
        sampleRing.writeIndex.store(0);
        sampleRing.readIndex.store(-1);
        sampleRing.pendingSlots.store(0);
        sampleRing.bytesWritten.store(0);
        api::transferring.store(1);
    }

    // A block of the given slots that outlives the writer (an early ASSERT
    // returns while the writer still runs; TearDown ends it first).
    std::uint8_t* NewBlock(std::size_t slots, std::uint8_t fill = 0) {
        block_.assign(slots * kSlotBytes, fill);
        return block_.data();
    }

    std::FILE* OpenOutputFile() {
        path_ = std::filesystem::temp_directory_path() /
                ("vemo-ring-" + std::to_string(platform::GetCurrentProcessId()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
        file_ = std::fopen(path_.string().c_str(), "wb");
        return file_;
    }

    // Closes the output file and returns what the writer put in it.
    Bytes WrittenFile() {
        std::fclose(file_);
        file_ = nullptr;
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void TearDown() override {
        // A writer blocked on the pipe fails its write and then sees
        // transferring clear.
        support::CloseReadEnd(pipe_);
        api::transferring.store(0);
        engine::StopDiskWriter(writer_);
        engine::captureResources = engine::defaultCaptureResources;
        support::CloseWriteEnd(pipe_);
        if (file_ != nullptr) std::fclose(file_);
        if (!path_.empty()) std::filesystem::remove(path_);
        if (sessionBlock_ != nullptr) {
            EXPECT_TRUE(platform::VirtualFree(sessionBlock_, 0, platform::kMemRelease));
            sessionBlock_ = nullptr;
        }
        UseRing(nullptr, 0, 0, nullptr);
        api::transferring.store(0);
        api::keepStreaming.store(0);
    }

    std::thread writer_;
    Bytes block_;
    std::uint8_t* sessionBlock_ = nullptr;  // a session-sized block, freed after the writer ended
    support::TestPipe pipe_;
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
};

// A producer thread against the real writer: the file holds every half once,
// in order, re-packed by the mode, though the ring wraps and fills up. The
// end request comes while slots may still be pending. Writes that all
// succeed leave the capture's stop flag alone.
TEST_F(RingWriter, FileHoldsEveryHalfOnceInOrderRepackedByMode) {
    constexpr std::int32_t kSlots = 4;
    constexpr int kHalves = 9;
    for (std::int32_t mode : {0, engine::kRepack8Bit, engine::kRepack10Bit, engine::kRepack16Bit}) {
        SCOPED_TRACE(mode);
        ASSERT_NE(OpenOutputFile(), nullptr);
        UseRing(NewBlock(kSlots), kSlots, mode, file_);
        api::keepStreaming.store(1);
        ASSERT_TRUE(engine::StartDiskWriter(writer_));

        bool stalled = false;
        std::thread producer([&] {
            for (int h = 0; h < kHalves && !stalled; ++h) {
                Bytes const half = NumberedHalf(h);
                stalled = !WaitUntil([] { return !engine::RingIsFull(); });
                if (!stalled) engine::CopyIntoRing(half.data());
            }
        });
        producer.join();
        engine::StopDiskWriter(writer_);
        ASSERT_FALSE(stalled);

        EXPECT_EQ(sampleRing.pendingSlots.load(), 0);
        EXPECT_EQ(sampleRing.readIndex.load(), kHalves % kSlots);
        EXPECT_EQ(sampleRing.writeIndex.load(), kHalves % kSlots);
        EXPECT_EQ(sampleRing.bytesWritten.load(), kHalves * kSlotBytes);
        engine::WriteFailure failure{};
        EXPECT_FALSE(engine::GetFirstWriteFailure(failure));
        EXPECT_EQ(api::keepStreaming.load(), 1);

        Bytes const file = WrittenFile();
        ASSERT_EQ(file.size(), kHalves * kSlotBytes);
        for (int h = 0; h < kHalves; ++h) {
            Bytes expected = NumberedHalf(h);
            engine::RepackSlot(mode, expected.data(), expected.size());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + h * kSlotBytes)) << "half " << h;
        }
        std::filesystem::remove(path_);
    }
}

// The session's 512 slots, 511 of them pending, in a block whose untouched
// pages cost nothing. The writer's file is a pipe, so the test decides when
// its first write ends.
TEST_F(RingWriter, FullRingTakesExactlyOneMoreHalfOnceTheWriterFreesOne) {
    sessionBlock_ = static_cast<std::uint8_t*>(platform::VirtualAlloc(
        nullptr, engine::kRingBytes, platform::kMemCommit | platform::kMemReserve, platform::kPageReadWrite));
    std::uint8_t* const block = sessionBlock_;
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(support::OpenTestPipe(pipe_));
    UseRing(block, engine::kSessionSlotCount, 0, pipe_.writeEnd);
    // Where 511 copies leave the ring.
    sampleRing.readIndex.store(0);
    sampleRing.writeIndex.store(511);
    sampleRing.pendingSlots.store(511);

    EXPECT_TRUE(engine::RingIsFull());
    ASSERT_TRUE(engine::StartDiskWriter(writer_));
    // The writer holds slot 0 until its write is read.
    EXPECT_TRUE(engine::RingIsFull());

    Bytes slot0(kSlotBytes, 0xEE);
    ASSERT_EQ(support::ReadTestPipe(pipe_, slot0.data(), kSlotBytes), kSlotBytes);
    EXPECT_EQ(slot0, Bytes(kSlotBytes, 0));
    ASSERT_TRUE(WaitUntil([] { return sampleRing.readIndex.load() == 1; }));
    EXPECT_EQ(sampleRing.pendingSlots.load(), 510);

    ASSERT_FALSE(engine::RingIsFull());
    Bytes const half = NumberedHalf(511);
    engine::CopyIntoRing(half.data());
    EXPECT_EQ(sampleRing.writeIndex.load(), 0);
    EXPECT_EQ(sampleRing.pendingSlots.load(), 511);
    EXPECT_TRUE(engine::RingIsFull());
    EXPECT_TRUE(std::equal(half.begin(), half.end(), block + 511 * kSlotBytes));
}

// Before the first copy readIndex is -1. A writer that took it for a slot
// would write the guard slot in front of the ring. With transferring set the
// writer looks at the ring at least once before it sees the end request, so
// a writer stopped at once has looked at readIndex -1, however late it ran.
TEST_F(RingWriter, WriterStaysIdleWhileReadIndexIsMinusOne) {
    constexpr std::int32_t kSlots = 4;
    ASSERT_NE(OpenOutputFile(), nullptr);
    UseRing(NewBlock(kSlots + 1, 0x5A) + kSlotBytes, kSlots, 0, file_);
    ASSERT_TRUE(engine::StartDiskWriter(writer_));
    engine::StopDiskWriter(writer_);
    EXPECT_EQ(sampleRing.readIndex.load(), -1);
    EXPECT_EQ(sampleRing.bytesWritten.load(), 0u);
    EXPECT_EQ(sampleRing.pendingSlots.load(), 0);

    // A writer started again takes the first copy once it comes.
    ASSERT_TRUE(engine::StartDiskWriter(writer_));
    Bytes const half = NumberedHalf(0);
    engine::CopyIntoRing(half.data());
    ASSERT_TRUE(WaitUntil([] { return sampleRing.readIndex.load() == 1; }));
    engine::StopDiskWriter(writer_);
    EXPECT_EQ(WrittenFile(), half);
}

// A writer that found the ring empty for a while sleeps between its looks;
// halves that come after such a stretch still all reach the file in order,
// and an end request made while it sleeps still waits for them.
TEST_F(RingWriter, HalvesAfterALongEmptyStretchAllReachTheFileInOrder) {
    constexpr std::int32_t kSlots = 4;
    ASSERT_NE(OpenOutputFile(), nullptr);
    UseRing(NewBlock(kSlots), kSlots, 0, file_);
    ASSERT_TRUE(engine::StartDiskWriter(writer_));
    Bytes expected;
    for (int h = 0; h < 2; ++h) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int k = 0; k < kSlots - 1; ++k) {
            Bytes const half = NumberedHalf(h * kSlots + k);
            ASSERT_TRUE(WaitUntil([] { return !engine::RingIsFull(); }));
            engine::CopyIntoRing(half.data());
            expected.insert(expected.end(), half.begin(), half.end());
        }
    }
    engine::StopDiskWriter(writer_);
    EXPECT_EQ(sampleRing.pendingSlots.load(), 0);
    EXPECT_EQ(WrittenFile(), expected);
}

TEST_F(RingWriter, ClearingTransferringEndsTheWriter) {
    ASSERT_NE(OpenOutputFile(), nullptr);
    UseRing(NewBlock(2), 2, 0, file_);
    ASSERT_TRUE(engine::StartDiskWriter(writer_));
    api::transferring.store(0);
    // No end request: only the flag can end the thread.
    writer_.join();
    EXPECT_EQ(sampleRing.bytesWritten.load(), 0u);
}

// The pipe's reader takes the first half and a little more, then goes away:
// the second write fails part-way. A pipe cannot be cut back, so the bytes
// its reader had stay counted and the failure says so; the slots after it
// are still taken from the ring, but nothing more is written.
TEST_F(RingWriter, AWriteThatFailsPartWayIntoAPipeEndsTheWriting) {
    constexpr std::int32_t kSlots = 4;
    ASSERT_TRUE(support::OpenTestPipe(pipe_));
    UseRing(NewBlock(kSlots), kSlots, 0, pipe_.writeEnd);
    for (int h = 0; h < 2; ++h) engine::CopyIntoRing(NumberedHalf(h).data());
    api::keepStreaming.store(1);
    ASSERT_TRUE(engine::StartDiskWriter(writer_));

    Bytes received(kSlotBytes + 1000);
    ASSERT_EQ(support::ReadTestPipe(pipe_, received.data(), received.size()), received.size());
    Bytes const half0 = NumberedHalf(0);
    EXPECT_TRUE(std::equal(half0.begin(), half0.end(), received.begin()));
    support::CloseReadEnd(pipe_);
    ASSERT_TRUE(WaitUntil([] { return sampleRing.readIndex.load() == 2; }));
    // Cleared before the failed slot was given back: a capture loop that
    // finds its room finds the stop too.
    EXPECT_EQ(api::keepStreaming.load(), 0);

    EXPECT_EQ(sampleRing.pendingSlots.load(), 0);
    std::uint64_t const written = sampleRing.bytesWritten.load();
    EXPECT_LT(written, 2 * kSlotBytes);
    engine::WriteFailure failure{};
    ASSERT_TRUE(engine::GetFirstWriteFailure(failure));
    EXPECT_EQ(failure.errorCode, EPIPE);
    EXPECT_EQ(failure.partialBytes, written - kSlotBytes);
    // The Windows C runtime reports a write that failed part-way as one
    // that wrote nothing, though the reader had its first bytes.
    if (failure.partialBytes != 0) {
        EXPECT_GE(written, kSlotBytes + 1000);
        EXPECT_FALSE(failure.cutBack);
    }

    engine::CopyIntoRing(NumberedHalf(2).data());
    engine::StopDiskWriter(writer_);
    EXPECT_EQ(sampleRing.readIndex.load(), 3);
    EXPECT_EQ(sampleRing.pendingSlots.load(), 0);
    EXPECT_EQ(sampleRing.bytesWritten.load(), written);
    engine::WriteFailure later{};
    ASSERT_TRUE(engine::GetFirstWriteFailure(later));
    EXPECT_EQ(later.errorCode, failure.errorCode);
    EXPECT_EQ(later.partialBytes, failure.partialBytes);
}

// The output's writes fail from the chosen one on, after putting out the
// chosen part of it, as a file system that fills does (and one that then
// has room again: the writes after the failure would succeed).
struct InjectedFailure {
    int failingWrite;         // 0-based
    std::size_t bytesPutOut;  // of the failing write
    bool recovers;            // the writes after it would succeed
};
InjectedFailure injected{};
std::atomic<int> writes{0};
std::size_t FailingWrite(void const* bytes, std::size_t count, std::FILE* file) {
    int const n = writes.fetch_add(1);
    if (n < injected.failingWrite || (injected.recovers && n > injected.failingWrite))
        return std::fwrite(bytes, 1, count, file);
    std::size_t const put = std::fwrite(bytes, 1, injected.bytesPutOut, file);
    errno = ENOSPC;
    return put;
}

// The file holds exactly the whole halves before the first failed write,
// each as it was captured, and nothing after them: not the part of the
// failing half, not the halves that came after it once the disk had room.
// The failure clears the capture's stop flag, as StopStream does.
TEST_F(RingWriter, AFileHoldsExactlyTheWholeHalvesBeforeTheFirstFailedWrite) {
    constexpr std::int32_t kSlots = 4;
    constexpr int kHalves = 7;
    InjectedFailure const cases[] = {
        {0, 0, false},
        {2, 0, false},
        {2, 12345, false},
        {3, kSlotBytes - 1, true},
        {5, 4096, true},
    };
    for (InjectedFailure const& c : cases) {
        SCOPED_TRACE(testing::Message() << "write " << c.failingWrite << ", " << c.bytesPutOut << " bytes put out"
                                        << (c.recovers ? ", room again after it" : ""));
        injected = c;
        writes = 0;
        engine::captureResources.WriteOutput = FailingWrite;
        ASSERT_NE(OpenOutputFile(), nullptr);
        std::setvbuf(file_, nullptr, _IONBF, 0);
        UseRing(NewBlock(kSlots), kSlots, 0, file_);
        api::keepStreaming.store(1);
        ASSERT_TRUE(engine::StartDiskWriter(writer_));
        bool stalled = false;
        for (int h = 0; h < kHalves && !stalled; ++h) {
            stalled = !WaitUntil([] { return !engine::RingIsFull(); });
            if (!stalled) engine::CopyIntoRing(NumberedHalf(h).data());
        }
        engine::StopDiskWriter(writer_);
        engine::captureResources = engine::defaultCaptureResources;
        ASSERT_FALSE(stalled);

        EXPECT_EQ(sampleRing.pendingSlots.load(), 0);
        EXPECT_EQ(sampleRing.readIndex.load(), kHalves % kSlots);
        EXPECT_EQ(writes.load(), c.failingWrite + 1) << "no write after the failed one";
        std::uint64_t const whole = static_cast<std::uint64_t>(c.failingWrite) * kSlotBytes;
        EXPECT_EQ(sampleRing.bytesWritten.load(), whole);
        engine::WriteFailure failure{};
        ASSERT_TRUE(engine::GetFirstWriteFailure(failure));
        EXPECT_EQ(failure.errorCode, ENOSPC);
        EXPECT_EQ(failure.partialBytes, c.bytesPutOut);
        EXPECT_TRUE(failure.cutBack);
        EXPECT_EQ(api::keepStreaming.load(), 0);

        Bytes const file = WrittenFile();
        ASSERT_EQ(file.size(), whole);
        for (int h = 0; h < c.failingWrite; ++h) {
            Bytes const expected = NumberedHalf(h);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + h * kSlotBytes)) << "half " << h;
        }
        std::filesystem::remove(path_);
    }
}

}  // namespace
