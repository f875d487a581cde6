// A capture that ends before its size: a stop request from another thread,
// a console event, an output that stalls until the ring is full, and an
// output whose write fails. Each leaves a file of whole, correct halves and
// the library ready for the next.
#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstring>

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

// A capture that cannot end by itself (a half takes about 2000 s to come)
// outlasts the watchdog's bound: the watchdog stops it and fails the test,
// naming the capture, instead of leaving it to ctest's timeout.
TEST_F(EndsEarly, ACaptureThatHangsIsStoppedByItsWatchdogAndFailsByName) {
    ASSERT_NO_FATAL_FAILURE(Use(SlowWorld(0.001)));
    std::filesystem::path const file = File("hung.bin");
    std::string const args = Args(0, 4, 1, 0, file.string());
    RunResult run{};
    EXPECT_NONFATAL_FAILURE(run = Capture(args, std::chrono::seconds(1)),
                            "RunStream(\"" + args + "\") hung: still running after 1 s");
    EXPECT_LE(run.result, 2);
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

// The output's writes fail from the chosen one on (a disk that filled and
// stays full) or at it alone (one that has room again after it), after
// putting out part of it, as a file system that fills does.
struct DeadOutput {
    char const* name;
    int failingWrite;  // 0-based
    std::size_t bytesPutOut;
    bool recovers;
    bool verbose;
};
DeadOutput dead{};
std::atomic<int> deadWrites{0};
std::size_t WriteToDeadOutput(void const* bytes, std::size_t count, std::FILE* file) {
    int const n = deadWrites.fetch_add(1);
    if (n < dead.failingWrite || (dead.recovers && n > dead.failingWrite)) return std::fwrite(bytes, 1, count, file);
    std::size_t const put = std::fwrite(bytes, 1, dead.bytesPutOut, file);
    errno = ENOSPC;
    return put;
}

// The halves a capture whose F-th copied half (0-based) failed to be written
// can count: that half and the ones before it were copied, and the ring
// holds at most slotCount - 1 behind the failed one, after which the loop
// copies one more at most before it sees the stop; two of warm-up on top.
// Far below the 4002 halves asked for, however fast or slow either side ran.
int FewestHalves(int failingWrite) { return 2 + failingWrite + 1; }
int MostHalves(int failingWrite) { return 2 + failingWrite + engine::kSessionSlotCount; }

// The capture of 2000 buffers ends early, as after a stop: the result is the
// halves counted then, the file holds the whole halves before the failure,
// the failure line counts every copied half it lacks, the ring's included,
// and everything is released for the next capture.
TEST_F(EndsEarly, TheFirstFailedWriteEndsTheCaptureAsAStopDoes) {
    DeadOutput const cases[] = {
        {"the first write, nothing put out", 0, 0, false, false},
        {"the fourth write, part put out, stays full", 3, 12345, false, true},
        {"the 41st write, room again after it", 40, kHalf - 1, true, false},
    };
    for (DeadOutput const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
        dead = c;
        deadWrites = 0;
        engine::captureResources.WriteOutput = WriteToDeadOutput;
        std::filesystem::path const file = File("dead.bin");
        std::filesystem::remove(file);
        RunResult const run = Capture(Args(0, 2000, 1, c.verbose ? 1 : 0, file.string()));
        engine::captureResources = engine::defaultCaptureResources;
        EXPECT_GE(run.result, FewestHalves(c.failingWrite)) << run.output;
        EXPECT_LE(run.result, MostHalves(c.failingWrite)) << run.output;
        EXPECT_EQ(deadWrites.load(), c.failingWrite + 1) << "no write after the failed one";
        std::uint64_t const whole = static_cast<std::uint64_t>(c.failingWrite) * kHalf;
        std::uint64_t const lost = static_cast<std::uint64_t>(run.result - 2) * kHalf - whole;
        std::string const line = "Failed to write " + std::to_string(lost) + " bytes to " + file.string() + ": " +
                                 std::strerror(ENOSPC) + ". The file ends at byte " + std::to_string(whole) +
                                 ", after " + std::to_string(c.failingWrite) + " whole halves.\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
        if (c.verbose) {
            char written[64];
            std::snprintf(written, sizeof written, "%.3f MB written to ", whole / 1048576.0);
            EXPECT_NE(run.output.find(written), std::string::npos) << run.output;
        }
        ExpectWholeHalves(file, c.failingWrite + 2);
        ExpectEverythingReleased();
        ExpectANewCaptureWorks();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace capturetest
