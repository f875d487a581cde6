// A capture that ends before its size: a stop request from another thread,
// a console event, and an output that stalls until the ring is full. Each
// leaves a file of whole, correct halves and the library ready for the next.
#include "capture_fixture.h"
#include "engine/sample_ring.h"
#include "platform/console_control.h"

namespace capturetest {
namespace {

// Everything a pipe gives until its writer closes it, read on a thread of
// its own once Start is called.
class PipeReader {
public:
    explicit PipeReader(support::OutputPipe& pipe) : pipe_(pipe) {}
    ~PipeReader() {
        if (thread_.joinable()) thread_.join();
    }
    void Start() {
        thread_ = std::thread([this] {
            std::vector<std::uint8_t> chunk(1 << 20);
            for (std::size_t n; (n = pipe_.Read(chunk.data(), chunk.size())) > 0;)
                bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        });
    }
    Bytes const& Join() {
        thread_.join();
        return bytes_;
    }

private:
    support::OutputPipe& pipe_;
    Bytes bytes_;
    std::thread thread_;
};

// 511 of the ring's 512 slots wait for the writer: the ring is full.
bool RingHoldsAllItCan() { return engine::sampleRing.pendingSlots.load() == engine::kSessionSlotCount - 1; }

using EndsEarly = CaptureTest;

TEST_F(EndsEarly, AStopBeforeTheFirstCopiedHalfWritesNothing) {
    // A half takes about 2000 s to come: the capture is in its warm-up.
    ASSERT_NO_FATAL_FAILURE(Use(SlowWorld(0.001)));
    std::filesystem::path const file = File("early.bin");
    BackgroundCapture capture(Args(0, 4, 1, 0, file.string()));
    ASSERT_TRUE(WaitUntil([] { return TransferringData() == 1; }));
    StopStream();
    EXPECT_LE(capture.Join(), 2);
    EXPECT_EQ(TransferringData(), 0);
    EXPECT_EQ(FileSize(file), 0u);
    ExpectEverythingReleased();
}

TEST_F(EndsEarly, AStopInTheMiddleKeepsTheHalvesCountedAndTheNextCaptureWorks) {
    ASSERT_NO_FATAL_FAILURE(Use(SlowWorld(40)));
    std::filesystem::path const file = File("middle.bin");
    BackgroundCapture capture(Args(0, 1000, 1, 0, file.string()));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(file) >= 3 * kHalf; }));
    EXPECT_EQ(TransferringData(), 1);
    StopStream();
    int const halves = capture.Join();
    EXPECT_GT(halves, 4);
    EXPECT_LT(halves, 2002);
    EXPECT_EQ(TransferringData(), 0);
    ExpectWholeHalves(file, halves);
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

// Ctrl+C, Ctrl+Break and a console close in the middle of a capture: the
// event stops the capture, waits for its clean-up and only then closes the
// library; RunStream returns as for a stop, and the process goes on.
TEST_F(EndsEarly, AConsoleEventStopsTheCaptureWhichCleansUpBeforeTheLibraryCloses) {
    for (std::uint32_t event : {platform::kCtrlCEvent, platform::kCtrlBreakEvent, platform::kCtrlCloseEvent}) {
        SCOPED_TRACE(event);
        ASSERT_NO_FATAL_FAILURE(Use(SlowWorld(40)));
        std::filesystem::path const file = File("event.bin");
        std::filesystem::remove(file);
        BackgroundCapture capture(Args(0, 1000, 1, 1, file.string()));
        ASSERT_TRUE(WaitUntil([&] { return FileSize(file) >= 2 * kHalf; }));
        EXPECT_TRUE(platform::DispatchConsoleEvent(event));
        // The event has returned: the capture has cleaned up and the library
        // is closed, though RunStream may not have returned yet.
        EXPECT_EQ(TransferringData(), 0);
        EXPECT_FALSE(LibraryStarted());
        int const halves = capture.Join();
        EXPECT_GT(halves, 3);
        EXPECT_LT(halves, 2002);
        ExpectWholeHalves(file, halves);
        ExpectEverythingReleased();
    }
    ExpectANewCaptureWorks();
}

// An event while no capture runs still closes an open library at once.
TEST_F(EndsEarly, AConsoleEventWithoutACaptureClosesTheLibrary) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::uint32_t count = 0;
    board::BoardListEntry* list = nullptr;
    ASSERT_EQ(board::OpenLibrary(board::kVemoVendorId, 0, &count, &list), 0u);
    EXPECT_TRUE(platform::DispatchConsoleEvent(platform::kCtrlCEvent));
    EXPECT_EQ(board::libraryState.boardCount, 0u);
    EXPECT_EQ(board::libraryState.lockRegistry, nullptr);
}

// The output stalls: the ring fills to 511 slots and the loop then waits
// without counting the half it cannot copy, until a stop request ends it.
// Every slot still reaches the file once the reader goes on.
TEST_F(EndsEarly, AFullRingWaitsWithoutCountingUntilAStopEndsIt) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    support::OutputPipe pipe;
    ASSERT_TRUE(pipe.ok());
    BackgroundCapture capture(Args(0, 1000, 1, 0, pipe.path()));
    ASSERT_TRUE(WaitUntil(RingHoldsAllItCan));
    StopStream();
    // The reader goes on; the drain writes every slot the ring holds.
    PipeReader reader(pipe);
    reader.Start();
    int const halves = capture.Join();
    Bytes const& bytes = reader.Join();
    EXPECT_EQ(halves, 2 + engine::kSessionSlotCount - 1);
    // The board filled at most the two halves after the last one counted:
    // the loop handed nothing back while it waited.
    EXPECT_LE(sim::Stats(0).descriptorsCompleted, static_cast<std::uint64_t>(halves + 2) * 512);
    ASSERT_EQ(bytes.size(), static_cast<std::uint64_t>(halves - 2) * kHalf);
    EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
    EXPECT_TRUE(CountingGaps(bytes).empty());
    ExpectEverythingReleased();
}

// A console event whose capture cannot finish its drain (the output has
// stalled with the ring full) gives up waiting after its bound and leaves
// the library open: the session closes it once the drain is done.
TEST_F(EndsEarly, AConsoleEventLeavesTheClosingToASessionWhoseDrainOutlastsItsWait) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    support::OutputPipe pipe;
    ASSERT_TRUE(pipe.ok());
    BackgroundCapture capture(Args(0, 1000, 1, 0, pipe.path()));
    ASSERT_TRUE(WaitUntil(RingHoldsAllItCan));
    EXPECT_TRUE(platform::DispatchConsoleEvent(platform::kCtrlCEvent));
    // The event is over; the capture is still draining into the pipe, with
    // its buffer, its channel and the library still there.
    EXPECT_EQ(TransferringData(), 1);
    EXPECT_TRUE(LibraryStarted());
    EXPECT_FALSE(capture.done());
    PipeReader reader(pipe);
    reader.Start();
    int const halves = capture.Join();
    Bytes const& bytes = reader.Join();
    EXPECT_EQ(halves, 2 + engine::kSessionSlotCount - 1);
    ASSERT_EQ(bytes.size(), static_cast<std::uint64_t>(halves - 2) * kHalf);
    EXPECT_TRUE(CountingGaps(bytes).empty());
    ExpectEverythingReleased();
}

}  // namespace
}  // namespace capturetest
