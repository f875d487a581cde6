// Neighbours that misuse the lock registry while a capture runs or starts:
// the capture keeps every half it recorded, what it claimed is given back,
// a claim that cannot be trusted is refused with the capture's message, and
// the next capture works once the neighbour is gone.
#include <atomic>
#include <future>

#include "capture_fixture.h"
#include "locks/lock_table_layout.h"
#include "locks/shared_lock_table.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/posix/object_files.h"
#endif

namespace capturetest {
namespace {

using HostileNeighbour = CaptureTest;

// The capture's first copy waits until the neighbour holds the registry's
// mutex, so the capture cannot reach its end, and its release, before then
// however the threads run. Bounded, for a test that failed before it let
// the copy go.
std::shared_future<void> neighbourHoldsTheMutex;
std::atomic<bool> firstCopy{true};
void CopyOnceTheNeighbourHoldsTheMutex(void const* half) {
    if (firstCopy.exchange(false)) neighbourHoldsTheMutex.wait_for(std::chrono::seconds(60));
    engine::defaultCaptureResources.CopyHalf(half);
}

// A neighbour that holds the mutex past its 3000 ms time-out: the release
// that could not get the mutex costs no data and leaves no lock held for the
// neighbour to meet.
TEST_F(HostileNeighbour, ARegistryMutexHeldThroughTheCaptureEndCostsNoDataAndNoLock) {
    constexpr int kBuffers = 8;
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::unique_ptr<support::ChildProcess> child = support::StartChild(lockObjects);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(support::Ask(*child, "create"), "ok");
    std::filesystem::path const file = File("held.bin");
    // The neighbour takes the mutex while the channel is claimed and keeps
    // it until the capture is over.
    std::promise<void> held;
    neighbourHoldsTheMutex = held.get_future().share();
    firstCopy = true;
    engine::captureResources.CopyHalf = CopyOnceTheNeighbourHoldsTheMutex;
    std::future<RunResult> capture =
        std::async(std::launch::async, [&] { return Capture(Args(0, kBuffers, 1, 1, file.string())); });
    ASSERT_TRUE(WaitUntil([] { return TransferringData() == 1; }));
    ASSERT_EQ(support::Ask(*child, "hold-mutex"), "held " + std::to_string(platform::kWaitObject0));
    held.set_value();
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

// A neighbour rewrites the header while a capture holds its channel: a
// slot area that ends before the capture's slot would let the neighbour
// claim the running channel in a free slot below it, and would keep the
// capture's release from finding its slot.
TEST_F(HostileNeighbour, AForgedHeaderDuringACaptureLetsNoOneOntoItsChannelAndCostsNoData) {
    ASSERT_NO_FATAL_FAILURE(Use(SlowWorld(40)));
    std::unique_ptr<support::ChildProcess> child = support::StartChild(lockObjects);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(support::Ask(*child, "create"), "ok");
    for (char const* name : {"n.0", "n.1", "n.2"})
        ASSERT_EQ(support::Ask(*child, std::string("acquire ") + name), "true");
    std::filesystem::path const file = File("forged.bin");
    BackgroundCapture capture(Args(0, 1000, 1, 0, file.string()));
    ASSERT_TRUE(WaitUntil([&] { return FileSize(file) >= 2 * kHalf; }));

    support::RawTable raw(lockObjects.sectionName());
    locks::LockKey const channel = locks::MakeLockKey("dma_lock.0.0");
    ASSERT_EQ(raw.Find(channel), 3);
    ASSERT_EQ(support::Ask(*child, "release n.1"), "ok");
    raw.header().slotAreaSize = 32 * 3;
    EXPECT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "false");
    raw.header().formatWord = 2;
    raw.header().slotAreaSize = locks::kSlotAreaSize;
    EXPECT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "false");
    raw.header().formatWord = 0;
    raw.header().slotAreaSize = 0;
    EXPECT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "false");
    EXPECT_EQ(raw.CountHeld(channel), 1);
    EXPECT_EQ(TransferringData(), 1);

    StopStream();
    int const halves = capture.Join();
    ExpectWholeHalves(file, halves);
    EXPECT_EQ(raw.CountHeld(channel), 0);
    EXPECT_EQ(raw.CountHeldBy(platform::GetCurrentProcessId()), 0);

    // Another capture meets the damaged header: refused before its file is
    // touched.
    std::filesystem::path const kept = File("kept.bin");
    { std::ofstream(kept, std::ios::binary) << "recorded before"; }
    RunResult const refused = Capture(Args(0, 1, 1, 0, kept.string()));
    EXPECT_NE(refused.output.find("Failed to program DMA engine."), std::string::npos) << refused.output;
    EXPECT_EQ(ReadText(kept), "recorded before");
    EXPECT_EQ(raw.CountHeld(channel), 0);

    raw.header().formatWord = locks::kFormatWord;
    raw.header().slotAreaSize = locks::kSlotAreaSize;
    EXPECT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "true");
    EXPECT_EQ(support::Ask(*child, "release dma_lock.0.0"), "ok");
    child.reset();
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

#if !defined(_WIN32)
// Registry objects of the same names that this user does not own alone
// (left open to others, or another user's): the library will not use them,
// so a capture is refused at start-up with its message and writes nothing.
TEST_F(HostileNeighbour, RegistryObjectsThatAreNotThisUsersAloneRefuseTheCapture) {
    struct Foreign {
        char const* what;
        mode_t mode;
        bool otherOwner;
    };
    Foreign const cases[] = {{"open to others", 0666, false}, {"another user's", 0600, true}};
    for (Foreign const& foreign : cases) {
        SCOPED_TRACE(foreign.what);
        if (foreign.otherOwner && ::geteuid() != 0) {
            std::printf("[ note ] another user's objects need root to make; left out\n");
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
        for (std::string const& name : {lockObjects.mutexName(), lockObjects.sectionName()}) {
            char file[platform::posix::kMaxShmName + 1];
            ASSERT_TRUE(platform::posix::FormatShmObjectName(name.c_str(), file));
            int const fd = ::shm_open(file, O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, foreign.mode), 0);
            if (foreign.otherOwner) {
                ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
            }
            ::close(fd);
        }
        std::filesystem::path const kept = File("kept.bin");
        { std::ofstream(kept, std::ios::binary) << "recorded before"; }
        RunResult const run = Capture(Args(0, 1, 1, 0, kept.string()));
        EXPECT_EQ(run.result, -3);
        EXPECT_EQ(run.output, "Failed to initialize Ostrel API.\n");
        EXPECT_EQ(ReadText(kept), "recorded before");
        for (std::string const& name : {lockObjects.mutexName(), lockObjects.sectionName()})
            support::RemoveNamedObject(name);
        ExpectEverythingReleased();
        ExpectANewCaptureWorks();
    }
}
#endif

}  // namespace
}  // namespace capturetest
