// The named mutex and section as the lock table relies on them, on each
// system: Windows makes the real calls, the POSIX build must behave alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/lock_support.h"
#include "platform/named_objects.h"

namespace {

using support::PrivateObjects;
using support::Worker;
using platform::Handle;

// One MiB, a whole number of 4 KiB pages, so a view one byte longer really leaves the section and
// isn't hidden by rounding up to a page.
constexpr std::uint32_t kSize = 0x100000;

// Creating and opening are the same call; only the last error tells them apart, so it is read
// straight after the call, before anything else can overwrite it. A failed call with some other
// error also sets created to true, so the flag means something only beside a non-null handle.
Handle OpenMutex(PrivateObjects const& names, bool initialOwner, bool* created = nullptr) {
    Handle const h = platform::CreateMutexA(nullptr, initialOwner, names.mutexName().c_str());
    if (created != nullptr) *created = platform::GetLastError() != platform::kErrorAlreadyExists;
    return h;
}

// The invalid file handle asks for a section backed by system memory rather than by a file on
// disk. The size is passed as a high and a low half, here 0 and kSize. As with the mutex, created
// is only meaningful when the handle is not null.
Handle OpenSection(PrivateObjects const& names, bool* created = nullptr) {
    Handle const h = platform::CreateFileMappingA(platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0, kSize,
                                                  names.sectionName().c_str());
    if (created != nullptr) *created = platform::GetLastError() != platform::kErrorAlreadyExists;
    return h;
}

// Reads every byte up to the first non-zero one, so the view must be non-null and readable for the
// full size.
bool AllZero(void const* view, std::size_t size) {
    auto const* bytes = static_cast<unsigned char const*>(view);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

TEST(NamedMutex, NewOneIsOwnedByItsCreatorAloneAndRecursive) {
    PrivateObjects names;
    // Ownership belongs to a thread, not to a handle or a process, so each side needs a thread
    // that stays the same from call to call.
    Worker creator, other;
    bool created = false;
    Handle const mine = creator.Run([&] { return OpenMutex(names, true, &created); });
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(created);

    // Opening an existing mutex asks for ownership in vain.
    bool otherCreated = true;
    Handle const theirs = other.Run([&] { return OpenMutex(names, true, &otherCreated); });
    ASSERT_NE(theirs, nullptr);
    EXPECT_FALSE(otherCreated);
    EXPECT_EQ(other.Run([&] { return platform::WaitForSingleObject(theirs, 0); }), platform::kWaitTimeout);
    EXPECT_EQ(other.Run([&] { return platform::WaitForSingleObject(theirs, 20); }), platform::kWaitTimeout);
    // Both calls share one Run because the last error is kept per thread and the next call may
    // replace it.
    other.Run([&] {
        EXPECT_FALSE(platform::ReleaseMutex(theirs));
        EXPECT_EQ(platform::GetLastError(), platform::kErrorNotOwner);
    });

    // Creation with initial ownership counted as level one and this wait makes it two. One release
    // brings it back to one, so the other thread's next wait must still time out.
    creator.Run([&] {
        EXPECT_EQ(platform::WaitForSingleObject(mine, 0), platform::kWaitObject0);  // second level
        EXPECT_TRUE(platform::ReleaseMutex(mine));
    });
    EXPECT_EQ(other.Run([&] { return platform::WaitForSingleObject(theirs, 0); }), platform::kWaitTimeout);
    // The first release drops the count from one to zero and frees the mutex; the second finds the
    // caller no longer the owner.
    creator.Run([&] {
        EXPECT_TRUE(platform::ReleaseMutex(mine));
        EXPECT_FALSE(platform::ReleaseMutex(mine));
    });
    other.Run([&] {
        EXPECT_EQ(platform::WaitForSingleObject(theirs, 0), platform::kWaitObject0);
        EXPECT_TRUE(platform::ReleaseMutex(theirs));
    });
    platform::CloseHandle(theirs);
    platform::CloseHandle(mine);
}

TEST(NamedMutex, OwnerThreadThatEndsLeavesItAbandonedOnce) {
    PrivateObjects names;
    Handle mutex = nullptr;
    // The join guarantees that the owner has ended before the wait below. The handle it left
    // behind stays open in the process and keeps the mutex alive.
    std::thread([&] { mutex = OpenMutex(names, true); }).join();
    ASSERT_NE(mutex, nullptr);

    // An abandoned result still hands over ownership, which is why the release that follows must
    // succeed. The 30000 ms are only an upper limit that keeps a broken build from hanging.
    EXPECT_EQ(platform::WaitForSingleObject(mutex, 30000), platform::kWaitAbandoned);
    EXPECT_TRUE(platform::ReleaseMutex(mutex));
    // Given back once, it works as before for everyone.
    Worker other;
    EXPECT_EQ(other.Run([&] { return platform::WaitForSingleObject(mutex, 30000); }), platform::kWaitObject0);
    EXPECT_TRUE(other.Run([&] { return platform::ReleaseMutex(mutex); }));
    platform::CloseHandle(mutex);
}

TEST(NamedMutex, LivesWhileAHandleIsOpenAndComesBackNew) {
    PrivateObjects names;
    bool created = false;
    Handle first = OpenMutex(names, false, &created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    // Closing the second handle below must not end the mutex while the first one is still open.
    ASSERT_EQ(platform::WaitForSingleObject(first, 0), platform::kWaitObject0);
    Handle second = OpenMutex(names, false, &created);
    EXPECT_FALSE(created);
    platform::CloseHandle(second);

    // Gone with its last handle, though it was owned: the next one is new,
    // unowned and not abandoned.
    EXPECT_TRUE(platform::ReleaseMutex(first));
    platform::CloseHandle(first);
    Handle again = OpenMutex(names, false, &created);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(created);
    Worker other;
    EXPECT_EQ(other.Run([&] { return platform::WaitForSingleObject(again, 0); }), platform::kWaitObject0);
    EXPECT_TRUE(other.Run([&] { return platform::ReleaseMutex(again); }));
    platform::CloseHandle(again);
}

TEST(NamedSection, LivesWhileAHandleIsOpenAndComesBackAsZeros) {
    PrivateObjects names;
    bool created = false;
    Handle first = OpenSection(names, &created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    void* view = platform::MapViewOfFile(first, platform::kFileMapAllAccess, 0, 0, kSize);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(AllZero(view, kSize));
    // Marks offsets 0xFFFFC to 0xFFFFF, the very end of the section, so finding the mark through
    // another view shows that both views reach the same memory over its full length.
    std::memset(static_cast<char*>(view) + kSize - 4, 0x5A, 4);

    Handle second = OpenSection(names, &created);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    // A size of 0 maps from the offset to the end of the section, so the last byte must be
    // readable here too.
    void* secondView = platform::MapViewOfFile(second, platform::kFileMapAllAccess, 0, 0, 0);
    ASSERT_NE(secondView, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(secondView)[kSize - 1], 0x5A);
    EXPECT_TRUE(platform::UnmapViewOfFile(secondView));
    platform::CloseHandle(second);

    // The view stays usable after its handle is closed. (Whether its name
    // still opens it then differs: not on Windows, yes on POSIX; the table
    // unmaps before it closes, so it depends on neither.)
    platform::CloseHandle(first);
    EXPECT_EQ(static_cast<unsigned char*>(view)[kSize - 1], 0x5A);
    // Together with the mark at the end this leaves both edges dirty, so a section that survived
    // would fail the zero check on the fresh one.
    static_cast<unsigned char*>(view)[0] = 1;

    // With both handles closed, this view is the last thing keeping the section alive. Unmapping
    // the same address again must report failure.
    EXPECT_TRUE(platform::UnmapViewOfFile(view));
    EXPECT_FALSE(platform::UnmapViewOfFile(view));
    Handle fresh = OpenSection(names, &created);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(created);
    void* freshView = platform::MapViewOfFile(fresh, platform::kFileMapAllAccess, 0, 0, kSize);
    ASSERT_NE(freshView, nullptr);
    EXPECT_TRUE(AllZero(freshView, kSize));
    platform::UnmapViewOfFile(freshView);
    platform::CloseHandle(fresh);
}

TEST(NamedSection, ViewBeyondTheSectionIsRefused) {
    PrivateObjects names;
    Handle section = OpenSection(names);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(platform::MapViewOfFile(section, platform::kFileMapAllAccess, 0, 0, kSize + 1), nullptr);
    // The offset is a multiple of 64 KiB, so it is refused for lying at the end of the section and
    // not for its alignment.
    EXPECT_EQ(platform::MapViewOfFile(section, platform::kFileMapAllAccess, 0, kSize, 1), nullptr);
    platform::CloseHandle(section);
}

// Threads open the same objects at the same moment, round after round.
// Each round exactly one of them creates each object, the creator alone owns
// the new mutex, and nobody sees a section that is not all zeros (nor one
// too short to read to its end) before the round's own writes; the writes
// of one round are gone in the next, once every handle was closed.
TEST(NamedObjects, CreationRaceHasOneCreatorAndNoHalfMadeObject) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    PrivateObjects names;
    support::Rendezvous sync(kThreads);
    // One tally per round, added to by all threads under seenLock and checked only after they are
    // joined.
    struct Seen {
        int mutexCreators = 0, sectionCreators = 0, owners = 0, failures = 0, notZero = 0, writesMissed = 0;
    };
    std::vector<Seen> seen(kRounds);
    std::mutex seenLock;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Four meetings split a round into phases: open and scan, write, read back, close.
                // Each phase starts only when every thread has finished the one before.
                sync.ArriveAndWait();
                bool mutexCreated = false, sectionCreated = false;
                Handle const mutex = OpenMutex(names, true, &mutexCreated);
                Handle const section = OpenSection(names, &sectionCreated);
                void* const view = section == nullptr
                                       ? nullptr
                                       : platform::MapViewOfFile(section, platform::kFileMapAllAccess, 0, 0, kSize);
                bool const zero = view != nullptr && AllZero(view, kSize);
                // Releasing doubles as the ownership test: no thread ever waits for the mutex, so
                // only initial ownership can make it succeed.
                bool const owner = mutex != nullptr && platform::ReleaseMutex(mutex);
                // Holds back the writes until every thread has finished its zero scan; otherwise a
                // slow scanner would count a neighbour's write as a dirty section.
                sync.ArriveAndWait();
                // Each thread marks a byte in a page of its own, thread 3 for example at 4096 * 3
                // + 7 = 12295, so no two threads write the same byte.
                if (view != nullptr) static_cast<unsigned char*>(view)[4096 * t + 7] = 1;
                sync.ArriveAndWait();
                bool allWrites = view != nullptr;
                for (int other = 0; allWrites && other < kThreads; ++other)
                    allWrites = static_cast<unsigned char*>(view)[4096 * other + 7] == 1;
                {
                    std::lock_guard<std::mutex> guard(seenLock);
                    Seen& s = seen[round];
                    s.mutexCreators += mutexCreated;
                    s.sectionCreators += sectionCreated;
                    s.owners += owner;
                    s.failures += mutex == nullptr || view == nullptr;
                    s.notZero += !zero;
                    s.writesMissed += !allWrites;
                }
                if (view != nullptr) platform::UnmapViewOfFile(view);
                if (section != nullptr) platform::CloseHandle(section);
                if (mutex != nullptr) platform::CloseHandle(mutex);
                // No thread may open the next round's objects until all have closed this round's.
                // A thread running ahead would join the old objects, and the next round would
                // count no creator and find old writes.
                sync.ArriveAndWait();
            }
        });
    for (auto& thread : threads) thread.join();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(seen[round].failures, 0);
        // Zero creators would mean that an object outlived its round, two that the threads did not
        // share one object.
        EXPECT_EQ(seen[round].mutexCreators, 1);
        EXPECT_EQ(seen[round].sectionCreators, 1);
        EXPECT_EQ(seen[round].owners, 1);
        EXPECT_EQ(seen[round].notZero, 0);
        EXPECT_EQ(seen[round].writesMissed, 0);
    }
}

}  // namespace
