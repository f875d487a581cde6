// The lock table shared by real processes: this test and lock_child helpers
// started beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sstream>
#include <vector>

#include "support/lock_support.h"
#include "support/os.h"
#include "platform/named_objects.h"

namespace {

using locks::MakeLockKey;
using locks::SharedLockTable;
using support::Ask;
using support::ChildProcess;
using support::PrivateObjects;
using support::RaisedCode;
using support::RawTable;
using support::StartChild;
using support::UniqueLockName;
using support::Worker;

std::uint32_t ChildProcessId(ChildProcess& child) {
    std::istringstream ids(Ask(child, "ids"));
    std::uint32_t pid = 0;
    ids >> pid;
    return pid;
}

// On the real objects, as the product uses them; the lock names are this
// test's own, since other programs may use the table meanwhile.
TEST(CrossProcess, ClaimsOnTheRealObjectsAreSharedByProcesses) {
    std::string const mine = UniqueLockName("xp.parent");
    std::string const theirs = UniqueLockName("xp.child");
    SharedLockTable* table = SharedLockTable::Create(1);
    ASSERT_TRUE(table->TryAcquire(mine.c_str()));

    auto first = StartChild();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Ask(*first, "create"), "ok");
    EXPECT_EQ(Ask(*first, "acquire " + mine), "false");
    EXPECT_EQ(Ask(*first, "acquire " + theirs), "true");

    EXPECT_TRUE(table->IsHeld(MakeLockKey(theirs.c_str())));
    EXPECT_FALSE(table->IsHeldByCaller(MakeLockKey(theirs.c_str())));
    EXPECT_FALSE(table->TryAcquire(theirs.c_str()));
    table->Release(theirs.c_str());
    EXPECT_EQ(Ask(*first, "held " + theirs), "true");

    auto second = StartChild();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Ask(*second, "create"), "ok");
    EXPECT_EQ(Ask(*second, "held " + mine), "true");
    EXPECT_EQ(Ask(*second, "held " + theirs), "true");

    // The first child's destroy frees its claim and nothing else.
    EXPECT_EQ(Ask(*first, "destroy"), "ok");
    EXPECT_FALSE(table->IsHeld(MakeLockKey(theirs.c_str())));
    EXPECT_EQ(Ask(*second, "held " + mine), "true");

    first->Send("exit");
    second->Send("exit");
    EXPECT_EQ(first->Wait(support::kChildEndMs), 0);
    EXPECT_EQ(second->Wait(support::kChildEndMs), 0);
    SharedLockTable::Destroy(table);
}

// The child claims a lock and then holds the mutex when it dies.
void KillWhileHoldingLockAndMutex(ChildProcess& child, std::string const& lock) {
    ASSERT_EQ(Ask(child, "create"), "ok");
    ASSERT_EQ(Ask(child, "acquire " + lock), "true");
    ASSERT_EQ(Ask(child, "hold-mutex"), "held " + std::to_string(platform::kWaitObject0));
    child.Kill();
}

TEST(CrossProcess, KilledHolderLeavesNothingWhenNoOneElseHeldTheTable) {
    PrivateObjects objects;
    std::string const lock = UniqueLockName("killed");
    auto child = StartChild(objects);
    ASSERT_NE(child, nullptr);
    std::uint32_t const childPid = ChildProcessId(*child);
    KillWhileHoldingLockAndMutex(*child, lock);

    // The mutex went with its holder: the next one is new, and free.
    platform::Handle mutex = platform::CreateMutexA(nullptr, false, objects.mutexName().c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
    EXPECT_EQ(platform::WaitForSingleObject(mutex, 0), platform::kWaitObject0);
    platform::ReleaseMutex(mutex);
    platform::CloseHandle(mutex);

    SharedLockTable* table = SharedLockTable::Create(1);
    RawTable raw(objects.sectionName());
    EXPECT_EQ(raw.CountHeldBy(childPid), 0);
    EXPECT_EQ(raw.header().slotAreaSize, locks::kSlotAreaSize);
    EXPECT_FALSE(table->IsHeld(MakeLockKey(lock.c_str())));
    EXPECT_TRUE(table->TryAcquire(lock.c_str()));
    SharedLockTable::Destroy(table);
}

// A capture killed while another process keeps the table open must not
// leave its channel unclaimable until that process ends too.
TEST(CrossProcess, KilledHoldersLockGoesToTheNextClaimWhileALiveProcessHoldsTheTable) {
    PrivateObjects objects;
    std::string const lock = UniqueLockName("killed");
    std::string const mine = UniqueLockName("survivor");
    SharedLockTable* table = SharedLockTable::Create(1);
    auto dying = StartChild(objects);
    ASSERT_NE(dying, nullptr);
    std::uint32_t const childPid = ChildProcessId(*dying);
    KillWhileHoldingLockAndMutex(*dying, lock);

    // The abandoned mutex counts as obtained, and is given back; the slot
    // stays as the killed holder left it until a claim meets it.
    EXPECT_TRUE(table->IsHeld(MakeLockKey(lock.c_str())));
    EXPECT_TRUE(table->TryAcquire(mine.c_str()));
    RawTable raw(objects.sectionName());
    int const slot = raw.Find(MakeLockKey(lock.c_str()));
    ASSERT_GE(slot, 0);
    EXPECT_EQ(raw.slot(static_cast<std::uint32_t>(slot)).processId, childPid);

    auto later = StartChild(objects);
    ASSERT_NE(later, nullptr);
    ASSERT_EQ(Ask(*later, "create"), "ok");
    std::uint32_t const laterPid = ChildProcessId(*later);
    EXPECT_EQ(Ask(*later, "held " + lock), "true");
    EXPECT_EQ(Ask(*later, "acquire " + lock), "true");
    EXPECT_EQ(raw.CountHeld(MakeLockKey(lock.c_str())), 1);
    EXPECT_EQ(raw.CountHeldBy(childPid), 0);
    EXPECT_EQ(raw.CountHeldBy(laterPid), 1);
    // A live holder keeps its lock.
    EXPECT_EQ(Ask(*later, "acquire " + mine), "false");
    EXPECT_FALSE(table->TryAcquire(lock.c_str()));
    later->Send("exit");
    EXPECT_EQ(later->Wait(support::kChildEndMs), 0);
    EXPECT_TRUE(table->TryAcquire(lock.c_str()));
    SharedLockTable::Destroy(table);
}

// Every operation waits 3000 ms for a mutex that another process keeps; the
// waits run side by side, each on a thread of its own.
TEST(CrossProcess, MutexHeldElsewhereRaisesCode2AndChangesNoSlot) {
    PrivateObjects objects;
    Worker holder, other, claimer, tester, callerTester, creator;
    SharedLockTable* table = holder.Run([] { return SharedLockTable::Create(1); });
    ASSERT_TRUE(holder.Run([&] { return table->TryAcquire("held"); }));
    SharedLockTable* otherTable = other.Run([] { return SharedLockTable::Create(1); });
    ASSERT_TRUE(other.Run([&] { return otherTable->TryAcquire("other"); }));
    std::uint32_t const otherThread = other.Run([] { return platform::GetCurrentThreadId(); });

    RawTable raw(objects.sectionName());
    std::vector<unsigned char> before(locks::kSectionSize);
    std::memcpy(before.data(), &raw.header(), before.size());

    auto child = StartChild(objects);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(Ask(*child, "hold-mutex"), "held " + std::to_string(platform::kWaitObject0));

    auto release = holder.Post([&] { return RaisedCode([&] { table->Release("held"); }); });
    auto claim = claimer.Post([&] { return RaisedCode([&] { table->TryAcquire("new"); }); });
    auto held = tester.Post([&] { return RaisedCode([&] { table->IsHeld(MakeLockKey("held")); }); });
    auto byCaller = callerTester.Post([&] { return RaisedCode([&] { table->IsHeldByCaller(MakeLockKey("held")); }); });
    auto create =
        creator.Post([&] { return RaisedCode([&] { SharedLockTable::Destroy(SharedLockTable::Create(1)); }); });

    EXPECT_EQ(release.get(), 2);
    EXPECT_EQ(claim.get(), 2);
    EXPECT_EQ(held.get(), 2);
    EXPECT_EQ(byCaller.get(), 2);
    EXPECT_EQ(create.get(), 2);
    EXPECT_EQ(std::memcmp(before.data(), &raw.header(), before.size()), 0);

    // Destroy cannot raise, and it does not leave its thread's slot held for
    // as long as the section lives: without the mutex it gives back that
    // slot alone.
    int const otherSlot = raw.Find(MakeLockKey("other"));
    ASSERT_GE(otherSlot, 0);
    EXPECT_EQ(raw.slot(static_cast<std::uint32_t>(otherSlot)).threadId, otherThread);
    other.Run([&] { SharedLockTable::Destroy(otherTable); });
    EXPECT_EQ(raw.Find(MakeLockKey("other")), -1);
    EXPECT_EQ(raw.slot(static_cast<std::uint32_t>(otherSlot)).processId, 0u);
    std::size_t const otherAt =
        sizeof(locks::LockTableHeader) + sizeof(locks::LockSlot) * static_cast<std::size_t>(otherSlot);
    std::memcpy(before.data() + otherAt, &raw.slot(static_cast<std::uint32_t>(otherSlot)), sizeof(locks::LockSlot));
    EXPECT_EQ(std::memcmp(before.data(), &raw.header(), before.size()), 0) << "another slot changed";

    ASSERT_EQ(Ask(*child, "release-mutex"), "ok");
    EXPECT_TRUE(holder.Run([&] { return table->IsHeldByCaller(MakeLockKey("held")); }));
    EXPECT_FALSE(table->IsHeld(MakeLockKey("new")));
    holder.Run([&] { SharedLockTable::Destroy(table); });
}

// Processes open the objects at the same moment: one creates each, none sees
// anything but zeros in the section, and once all have closed them the next
// round starts from new objects again.
TEST(CrossProcess, CreationRaceAcrossProcessesHasOneCreator) {
    constexpr int kChildren = 6;
    constexpr int kRounds = 3;
    PrivateObjects objects;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(StartChild(objects));
        ASSERT_NE(children.back(), nullptr);
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& child : children) ASSERT_TRUE(child->Send("open-objects"));
        int mutexCreators = 0, sectionCreators = 0;
        for (auto& child : children) {
            std::string answer;
            ASSERT_TRUE(child->Receive(answer, 30000));
            std::istringstream fields(answer);
            int mutexNew = -1, owned = -1, sectionNew = -1;
            long nonZero = -1;
            fields >> mutexNew >> owned >> sectionNew >> nonZero;
            ASSERT_TRUE(fields) << answer;
            EXPECT_EQ(owned, mutexNew) << "only the creator owns the new mutex";
            mutexCreators += mutexNew;
            sectionCreators += sectionNew;
            EXPECT_EQ(nonZero, 0);
        }
        EXPECT_EQ(mutexCreators, 1);
        EXPECT_EQ(sectionCreators, 1);
        // What this round writes, the next one must not see.
        for (auto& child : children) ASSERT_EQ(Ask(*child, "mark-objects"), "ok");
        for (auto& child : children) ASSERT_EQ(Ask(*child, "close-objects"), "ok");
    }
    for (auto& child : children) child->Send("exit");
}

// Processes of several threads each claim and release a few names in a
// loop. Whoever holds a name counts itself in a shared counter of that name
// while it holds it, so two holders at once show as an overlap.
TEST(CrossProcess, StressKeepsOneHolderPerNameAndLeaksNoSlot) {
    constexpr int kChildren = 4;
    constexpr int kThreads = 4;
    constexpr int kIterations = 400;
    PrivateObjects objects;
    std::string const counters = objects.sectionName() + "_COUNTERS";
    platform::Handle const counterSection = platform::CreateFileMappingA(
        platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0, 0x10000, counters.c_str());
    ASSERT_NE(counterSection, nullptr);
    auto* const counts = static_cast<std::uint32_t*>(
        platform::MapViewOfFile(counterSection, platform::kFileMapAllAccess, 0, 0, 0x10000));
    ASSERT_NE(counts, nullptr);

    SharedLockTable* table = SharedLockTable::Create(1);
    std::vector<std::string> const names = {"stress.0", "stress.1", "stress.2"};
    std::string command = "stress " + std::to_string(kThreads) + " " + std::to_string(kIterations) + " " + counters;
    for (auto const& name : names) command += " " + name;

    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(StartChild(objects));
        ASSERT_NE(children.back(), nullptr);
        ASSERT_EQ(Ask(*children.back(), "create"), "ok");
        pids.push_back(ChildProcessId(*children.back()));
    }
    for (auto& child : children) ASSERT_TRUE(child->Send(command));
    long claims = 0, overlaps = 0, timeouts = 0;
    for (auto& child : children) {
        std::string answer;
        ASSERT_TRUE(child->Receive(answer, 120000));
        std::istringstream fields(answer);
        std::string done;
        long childClaims = -1, childOverlaps = -1, childTimeouts = -1;
        fields >> done >> childClaims >> childOverlaps >> childTimeouts;
        ASSERT_EQ(done, "done") << answer;
        ASSERT_TRUE(fields) << answer;
        claims += childClaims;
        overlaps += childOverlaps;
        timeouts += childTimeouts;
    }
    // Waits that ran out were made again; how many shows how starved the run was.
    RecordProperty("mutexTimeouts", std::to_string(timeouts));
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(claims, 0);

    // The children still hold their tables: every claim was released.
    RawTable raw(objects.sectionName());
    for (auto const& name : names) EXPECT_EQ(raw.CountHeld(MakeLockKey(name.c_str())), 0) << name;
    for (auto pid : pids) EXPECT_EQ(raw.CountHeldBy(pid), 0);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(counts[i], 0u);

    for (auto& child : children) child->Send("exit");
    for (auto& child : children) EXPECT_EQ(child->Wait(support::kChildEndMs), 0);
    SharedLockTable::Destroy(table);
    platform::UnmapViewOfFile(counts);
    platform::CloseHandle(counterSection);
    support::RemoveNamedObject(counters);
}

}  // namespace
