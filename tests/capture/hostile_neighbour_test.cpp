// A neighbour that holds the lock registry's mutex past its 3000 ms time-out
// while a capture runs: the capture keeps every half it recorded and counts
// them all, the release that could not get the mutex costs no data and
// leaves no lock held for the neighbour to meet, and the next capture works.
#include <future>

#include "capture_fixture.h"

namespace capturetest {
namespace {

using HostileNeighbour = CaptureTest;

TEST_F(HostileNeighbour, ARegistryMutexHeldThroughTheCaptureEndCostsNoDataAndNoLock) {
    constexpr int kBuffers = 8;
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::unique_ptr<support::ChildProcess> child = support::StartChild(lockObjects);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(support::Ask(*child, "create"), "ok");
    std::filesystem::path const file = File("held.bin");
    // A capture held back by a full ring, so the neighbour takes the mutex
    // while the channel is claimed and keeps it until the capture is over.
    std::future<RunResult> capture =
        std::async(std::launch::async, [&] { return Capture(Args(0, kBuffers, 1, 1, file.string())); });
    ASSERT_TRUE(WaitUntil([] { return TransferringData() == 1; }));
    ASSERT_EQ(support::Ask(*child, "hold-mutex"), "held " + std::to_string(platform::kWaitObject0));
    RunResult const run = capture.get();
    ASSERT_EQ(support::Ask(*child, "release-mutex"), "ok");

    EXPECT_EQ(run.result, 2 * kBuffers + 2) << run.output;
    Bytes const bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), kBuffers * kBuffer);
    EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
    EXPECT_TRUE(CountingGaps(bytes).empty());
    // What the capture claimed is free again for the neighbour.
    EXPECT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "true") << run.output;
    EXPECT_EQ(support::Ask(*child, "release dma_lock.0.0"), "ok");
    child.reset();
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

}  // namespace
}  // namespace capturetest
