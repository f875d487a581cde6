// The lock table within one process, on named objects of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/lock_support.h"
#include "locks/md5.h"

namespace {

using locks::LockKey;
using locks::MakeLockKey;
using locks::SharedLockTable;
using support::RawTable;
using support::Worker;

// A holder that no live thread is: process and thread ids far from real ones.
constexpr std::uint32_t kOtherProcess = 0xFFFF0001;
constexpr std::uint32_t kOtherThread = 0xFFFF0002;

LockKey FillerKey(std::uint32_t i) {
    LockKey key{};
    std::memcpy(key.data(), &i, sizeof i);
    key[15] = 0xF1;
    return key;
}

void HoldAsOther(locks::LockSlot& slot, LockKey const& key) { slot = {kOtherProcess, kOtherThread, 1, 0, key}; }

class LockTable : public ::testing::Test {
protected:
    void SetUp() override { table = SharedLockTable::Create(1); }
    void TearDown() override { SharedLockTable::Destroy(table); }

    // Opened after the table, so the table is the section's creator.
    RawTable& raw() {
        if (!raw_) raw_ = std::make_unique<RawTable>(objects.sectionName());
        return *raw_;
    }

    support::PrivateObjects objects;
    SharedLockTable* table = nullptr;

private:
    std::unique_ptr<RawTable> raw_;
};

TEST_F(LockTable, NewSectionGetsItsHeaderAndFreeSlots) {
    ASSERT_TRUE(raw().ok());
    EXPECT_TRUE(raw().existed());
    auto const& header = raw().header();
    EXPECT_EQ(header.formatWord, 1u);
    EXPECT_EQ(header.reserved4, 0u);
    EXPECT_EQ(header.slotAreaSize, 0xFFFE0u);
    EXPECT_EQ(header.reserved12, 0u);
    for (auto b : header.reserved16) EXPECT_EQ(b, 0);
    EXPECT_EQ(raw().CountHeldBy(0), static_cast<int>(locks::kSlotCount));
}

TEST_F(LockTable, ClaimTakesTheLowestFreeSlotAndWritesItsHolder) {
    for (std::uint32_t i = 0; i < 5; ++i) HoldAsOther(raw().slot(i), FillerKey(i));
    raw().slot(2) = {};
    SharedLockTable* tagged = SharedLockTable::Create(7);

    ASSERT_TRUE(tagged->TryAcquire("claim"));
    locks::LockSlot const& slot = raw().slot(2);
    EXPECT_EQ(slot.processId, platform::GetCurrentProcessId());
    EXPECT_EQ(slot.threadId, platform::GetCurrentThreadId());
    EXPECT_EQ(slot.ownerTag, 7u);
    EXPECT_EQ(slot.reserved, 0u);
    EXPECT_EQ(slot.key, MakeLockKey("claim"));
    EXPECT_EQ(raw().slot(5).processId, 0u);

    SharedLockTable::Destroy(tagged);
    EXPECT_EQ(raw().slot(2).processId, 0u);
    EXPECT_EQ(raw().CountHeldBy(kOtherProcess), 4);
}

TEST_F(LockTable, SameThreadTwiceHoldsOneSlotThatOneReleaseFrees) {
    LockKey const key = MakeLockKey("twice");
    EXPECT_TRUE(table->TryAcquire("twice"));
    EXPECT_TRUE(table->TryAcquire("twice"));
    EXPECT_EQ(raw().CountHeld(key), 1);
    EXPECT_TRUE(table->IsHeldByCaller(key));

    table->Release("twice");
    EXPECT_FALSE(table->IsHeld(key));
    EXPECT_EQ(raw().CountHeld(key), 0);
}

TEST_F(LockTable, AnotherThreadIsRefusedAndCannotRelease) {
    LockKey const key = MakeLockKey("mine");
    ASSERT_TRUE(table->TryAcquire("mine"));
    Worker other;
    other.Run([&] {
        EXPECT_FALSE(table->TryAcquire("mine"));
        EXPECT_TRUE(table->IsHeld(key));
        EXPECT_FALSE(table->IsHeldByCaller(key));
        table->Release("mine");
    });
    EXPECT_TRUE(table->IsHeldByCaller(key));
    EXPECT_EQ(raw().CountHeld(key), 1);

    table->Release("mine");
    EXPECT_TRUE(other.Run([&] { return table->TryAcquire("mine"); }));
    other.Run([&] { table->Release("mine"); });
}

TEST_F(LockTable, ReleaseClearsEveryMatchingSlotOfTheCallerAndNothingElse) {
    LockKey const key = MakeLockKey("doubled");
    ASSERT_TRUE(table->TryAcquire("doubled"));
    ASSERT_TRUE(table->TryAcquire("kept"));
    int const first = raw().Find(key);
    ASSERT_GE(first, 0);
    raw().slot(100) = raw().slot(static_cast<std::uint32_t>(first));
    ASSERT_EQ(raw().CountHeld(key), 2);

    table->Release("doubled");
    EXPECT_EQ(raw().CountHeld(key), 0);
    for (std::uint8_t b : raw().slot(100).key) EXPECT_EQ(b, 0);
    EXPECT_TRUE(table->IsHeldByCaller(MakeLockKey("kept")));
}

TEST_F(LockTable, SecondTableAttachesToTheSlotsAndKeepsTheHeader) {
    ASSERT_TRUE(table->TryAcquire("before"));
    raw().header().reserved4 = 0xABCD;  // would be cleared by a second header write

    SharedLockTable* second = SharedLockTable::Create(1);
    EXPECT_TRUE(second->IsHeld(MakeLockKey("before")));
    EXPECT_EQ(raw().header().reserved4, 0xABCDu);
    raw().header().reserved4 = 0;
    ASSERT_TRUE(second->TryAcquire("after"));
    EXPECT_TRUE(table->IsHeldByCaller(MakeLockKey("after")));
    SharedLockTable::Destroy(second);
}

TEST_F(LockTable, DestroyFreesOnlyTheDestroyingThreadsSlots) {
    Worker a, b, c;
    SharedLockTable* shared = a.Run([] { return SharedLockTable::Create(1); });
    EXPECT_TRUE(a.Run([&] { return shared->TryAcquire("a.1") && shared->TryAcquire("a.2"); }));
    EXPECT_TRUE(b.Run([&] { return shared->TryAcquire("b.1"); }));
    SharedLockTable* own = c.Run([] { return SharedLockTable::Create(1); });
    EXPECT_TRUE(c.Run([&] { return own->TryAcquire("c.1"); }));
    ASSERT_TRUE(table->TryAcquire("main.1"));

    a.Run([&] { SharedLockTable::Destroy(shared); });
    EXPECT_FALSE(table->IsHeld(MakeLockKey("a.1")));
    EXPECT_FALSE(table->IsHeld(MakeLockKey("a.2")));
    EXPECT_TRUE(table->IsHeld(MakeLockKey("b.1")));
    EXPECT_TRUE(table->IsHeld(MakeLockKey("c.1")));
    EXPECT_TRUE(table->IsHeld(MakeLockKey("main.1")));
    c.Run([&] { SharedLockTable::Destroy(own); });
}

TEST_F(LockTable, EmptyNameIsAValidName) {
    LockKey const key = MakeLockKey("");
    EXPECT_EQ(key, locks::Md5(nullptr, 0));
    ASSERT_TRUE(table->TryAcquire(""));
    EXPECT_TRUE(table->IsHeld(key));
    Worker other;
    EXPECT_FALSE(other.Run([&] { return table->TryAcquire(""); }));
    table->Release("");
    EXPECT_FALSE(table->IsHeld(key));
}

TEST_F(LockTable, NullNameClaimsAndReleasesNothing) {
    EXPECT_FALSE(table->TryAcquire(nullptr));
    table->Release(nullptr);
    EXPECT_EQ(raw().CountHeldBy(platform::GetCurrentProcessId()), 0);
}

TEST_F(LockTable, FullTableRefusesANewName) {
    for (std::uint32_t i = 0; i + 1 < locks::kSlotCount; ++i) HoldAsOther(raw().slot(i), FillerKey(i));

    ASSERT_TRUE(table->TryAcquire("last"));
    EXPECT_EQ(raw().Find(MakeLockKey("last")), static_cast<int>(locks::kSlotCount - 1));
    EXPECT_FALSE(table->TryAcquire("one.too.many"));
    EXPECT_FALSE(table->IsHeld(MakeLockKey("one.too.many")));
    EXPECT_TRUE(table->TryAcquire("last"));  // held already: no new slot needed

    table->Release("last");
    EXPECT_TRUE(table->TryAcquire("one.too.many"));
}

// The slot count comes from the header, which another process wrote.
TEST_F(LockTable, ScansStayInsideTheSectionWhateverTheHeaderSays) {
    for (std::uint32_t i = 0; i < locks::kSlotCount; ++i) HoldAsOther(raw().slot(i), FillerKey(i));
    raw().header().slotAreaSize = 0xFFFFFFFF;
    EXPECT_FALSE(table->TryAcquire("beyond"));
    EXPECT_FALSE(table->IsHeld(MakeLockKey("beyond")));
    EXPECT_TRUE(table->IsHeld(FillerKey(locks::kSlotCount - 1)));

    raw().header().slotAreaSize = 32 * 10;  // ten slots
    EXPECT_TRUE(table->IsHeld(FillerKey(9)));
    EXPECT_FALSE(table->IsHeld(FillerKey(10)));
    raw().header().slotAreaSize = locks::kSlotAreaSize;
}

// A slot of the key whose process has ended is taken over by the next
// claim; one of a live process, this one's other threads included, even one
// that ended, is not.
TEST_F(LockTable, AClaimTakesOverTheSlotOfAnEndedProcessOnly) {
    LockKey const orphan = MakeLockKey("orphan");
    HoldAsOther(raw().slot(3), orphan);  // no process can have that id
    ASSERT_TRUE(table->TryAcquire("orphan"));
    EXPECT_EQ(raw().Find(orphan), 0);  // the lowest free slot, as for any claim
    EXPECT_EQ(raw().CountHeld(orphan), 1);
    EXPECT_EQ(raw().slot(3).processId, 0u);
    for (std::uint8_t b : raw().slot(3).key) EXPECT_EQ(b, 0);
    table->Release("orphan");

    {
        Worker ended;
        ASSERT_TRUE(ended.Run([&] { return table->TryAcquire("ended.thread"); }));
    }
    EXPECT_FALSE(table->TryAcquire("ended.thread"));
    EXPECT_EQ(raw().CountHeld(MakeLockKey("ended.thread")), 1);
}

// A header that another process damaged or forged: a smaller slot area would
// hide the slot of the lock's holder from the scan, so no claim succeeds
// until the header is the format's again, while the caller still gives back
// what it holds wherever its slot lies.
TEST_F(LockTable, AHeaderNotOfTheFormatRefusesClaimsButNotReleases) {
    struct Damage {
        char const* what;
        std::uint32_t formatWord;
        std::uint32_t slotAreaSize;
    };
    Damage const damages[] = {
        {"slot area hiding the holder", locks::kFormatWord, 32 * 3},
        {"no slot area", locks::kFormatWord, 0},
        {"slot area beyond the section", locks::kFormatWord, 0xFFFFFFFF},
        {"another format", 2, locks::kSlotAreaSize},
        {"zeroed", 0, 0},
    };
    for (Damage const& damage : damages) {
        SCOPED_TRACE(damage.what);
        Worker holder;
        for (std::uint32_t i = 0; i < 5; ++i) HoldAsOther(raw().slot(i), FillerKey(i));
        ASSERT_TRUE(holder.Run([&] { return table->TryAcquire("theirs"); }));
        ASSERT_TRUE(table->TryAcquire("mine"));
        raw().slot(2) = {};  // a free slot inside the hiding area
        raw().header().formatWord = damage.formatWord;
        raw().header().slotAreaSize = damage.slotAreaSize;

        EXPECT_FALSE(table->TryAcquire("theirs"));
        EXPECT_FALSE(table->TryAcquire("new.name"));
        EXPECT_TRUE(table->TryAcquire("mine"));  // held already
        EXPECT_EQ(raw().CountHeld(MakeLockKey("theirs")), 1);
        EXPECT_EQ(raw().CountHeld(MakeLockKey("mine")), 1);
        EXPECT_EQ(raw().CountHeld(MakeLockKey("new.name")), 0);
        table->Release("mine");
        EXPECT_EQ(raw().CountHeld(MakeLockKey("mine")), 0);
        holder.Run([&] { SharedLockTable::Destroy(SharedLockTable::Create(1)); });  // destroy: its slots go
        EXPECT_EQ(raw().CountHeld(MakeLockKey("theirs")), 0);

        raw().header().formatWord = locks::kFormatWord;
        raw().header().slotAreaSize = locks::kSlotAreaSize;
        EXPECT_TRUE(table->TryAcquire("new.name"));
        table->Release("new.name");
        for (std::uint32_t i = 0; i < 5; ++i) raw().slot(i) = {};
    }
}

// A claim whose writer ended before writing the process id leaves its key
// in a slot that is still free.
TEST_F(LockTable, KeyLeftInAFreeSlotIsNoLock) {
    LockKey const key = MakeLockKey("half.made");
    raw().slot(0) = {0, 0, 1, 0, key};
    EXPECT_FALSE(table->IsHeld(key));
    EXPECT_TRUE(table->TryAcquire("half.made"));
    EXPECT_EQ(raw().slot(0).processId, platform::GetCurrentProcessId());
    EXPECT_EQ(raw().CountHeld(key), 1);
}

}  // namespace
