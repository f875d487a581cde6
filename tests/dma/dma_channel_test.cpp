// DMA channel control on boards whose BAR 0 is plain memory, with every
// register access recorded, and a lock registry of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/device_access_log.h"
#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/registers.h"
#include "support/lock_support.h"
#include "locks/shared_lock_table.h"
#include "platform/named_objects.h"
#include "scripted_driver.h"

namespace board::test {
namespace {

using support::DeviceAccess;
using support::DeviceAccessLog;

// The high word is 0x12 and the low word 0x34567820, so a swapped or dropped half shows up in the
// recorded writes.
constexpr std::uint64_t kChainBus = 0x0000001234567820ull;
constexpr std::uint64_t kPeer = 0x1122334455667788ull;

// Byte offset of a channel register in BAR 0, the unit the access log records. Blocks are 0x40
// bytes apart: the control register is at 0x41C for channel 0 and 0x45C for channel 1.
std::uint32_t Off(std::uint32_t channel, std::uint32_t reg) { return reg::DmaChannelOffset(channel, reg); }

// Asks for the calling thread, not the process: a claim made on another thread of this test gives
// false. It goes through libraryState.lockRegistry, which must not be null.
bool HeldByMe(std::uint32_t board, std::uint32_t channel) {
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, board, channel);
    return libraryState.lockRegistry->IsHeldByCaller(locks::MakeLockKey(name));
}

// True whichever thread holds the lock, so false here shows that a release really freed it. Needs
// a registry too.
bool HeldByAnyone(std::uint32_t board, std::uint32_t channel) {
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, board, channel);
    return libraryState.lockRegistry->IsHeld(locks::MakeLockKey(name));
}

// Two boards of four channels each. lockObjects is declared before the other members and the table
// is created in the constructor's body, so the test's own object names are in place before the
// registry is opened and outlast its destruction.
class DmaChannelTest : public ::testing::Test {
protected:
    DmaChannelTest() {
        libraryState.lockRegistry = locks::SharedLockTable::Create(1);
        Register(buffer0, 0);
        Register(buffer1, 1);
    }
    // The registry pointer may already be null here, as a time-out in ConfigureDma leaves it. The
    // buffer entries are cleared because they point into this fixture's members, which are about
    // to go.
    ~DmaChannelTest() override {
        locks::SharedLockTable::Destroy(libraryState.lockRegistry);
        libraryState.lockRegistry = nullptr;
        std::memset(dmaBufferRegistry, 0, sizeof dmaBufferRegistry);
    }

    // A registered buffer of a board with the chain at kChainBus (+ board).
    struct FakeBuffer {
        // Only the address matters: it is the key by which ConfigureDma finds the buffer.
        int memory = 0;
        DmaBufferDesc desc{};
    };
    // The entry keeps pointers into b, so b must outlive it. Board 1's chain is at 0x1234568820,
    // stored as low word 0x34568820 and high word 0x12.
    void Register(FakeBuffer& b, std::uint32_t board) {
        std::uint64_t const chain = kChainBus + 0x1000 * board;
        b.desc.userAddress = &b.memory;
        b.desc.chainBusLow = static_cast<std::uint32_t>(chain);
        b.desc.chainBusHigh = static_cast<std::uint32_t>(chain >> 32);
        DmaBufferEntry& e = dmaBufferRegistry[board];
        e = {&b.memory, kDmaBufferKindScatterGather, nullptr, &b.desc, board, board};
    }

    // Direct access to the memory behind a register, to set what the library will read and to see
    // what it left there.
    std::uint32_t& Reg(std::uint32_t board, std::uint32_t channel, std::uint32_t reg) {
        return boards.Register(board, Off(channel, reg));
    }
    // Takes the writes out of the log, so each call sees only those since the last one. A call
    // whose result is dropped just empties the log before the step under test.
    std::vector<DeviceAccess> Writes(std::uint32_t board = 0) { return log.TakeWrites(boards.bar0(board)); }
    static DeviceAccess W(std::uint32_t offset, std::uint32_t value) { return {true, 4, offset, value}; }

    support::PrivateObjects lockObjects;
    OpenBoards boards{2, 4};
    FakeBuffer buffer0, buffer1;
    DeviceAccessLog log;
};

TEST_F(DmaChannelTest, FreshChannelIsProgrammedAndStartedAsTheCaptureDoes) {
    ASSERT_EQ(ConfigureDma(0, 0, 1, &buffer0.memory, 4, 0, nullptr), 0u);
    EXPECT_EQ(Writes(), (std::vector<DeviceAccess>{
                            W(0x41C, 0x02000008),                  // scatter-gather, chain in B
                            W(0x410, 0x34567820), W(0x414, 0x12),  // chain, low word first
                            W(0x408, 0), W(0x40C, 0),              // peer address 0 in A
                        }));
    EXPECT_TRUE(HeldByMe(0, 0));

    // The size goes in before the start bit. The control word is what ConfigureDma left,
    // 0x02000008, plus start bit 0x1, 8 << 4 = 0x80 and 2 << 12 = 0x2000, which makes 0x02002089.
    ASSERT_EQ(StartDma(0, 0, 0x400000, 8, 0, 2), 0u);
    EXPECT_EQ(Writes(), (std::vector<DeviceAccess>{W(0x418, 0x400000), W(0x41C, 0x02002089)}));
}

// Direction 0 puts the chain in pair A and the peer in pair B; a nonzero direction, 7 as well as
// 1, swaps them. The peer kind is signed and checked only against its upper bound, so -5 passes
// and writes the peer address.
TEST_F(DmaChannelTest, DirectionChoosesWhichPairTakesTheChainAndPeerKind8WritesNoPeer) {
    struct Case {
        char const* name;
        std::uint32_t direction;
        std::int32_t peerKind;
        std::vector<DeviceAccess> writes;
    };
    std::uint32_t const peerLow = 0x55667788, peerHigh = 0x11223344;
    Case const cases[] = {
        {"direction 0 with peer",
         0,
         0,
         {W(0x45C, 0x01000008), W(0x448, 0x34567820), W(0x44C, 0x12), W(0x450, peerLow), W(0x454, peerHigh)}},
        {"direction 0, no peer", 0, 8, {W(0x45C, 0x01000008), W(0x448, 0x34567820), W(0x44C, 0x12)}},
        {"direction 7 with peer",
         7,
         3,
         {W(0x45C, 0x02000008), W(0x450, 0x34567820), W(0x454, 0x12), W(0x448, peerLow), W(0x44C, peerHigh)}},
        {"direction 1, no peer", 1, 8, {W(0x45C, 0x02000008), W(0x450, 0x34567820), W(0x454, 0x12)}},
        {"negative peerKind passes",
         1,
         -5,
         {W(0x45C, 0x02000008), W(0x450, 0x34567820), W(0x454, 0x12), W(0x448, peerLow), W(0x44C, peerHigh)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a cleared control word, so bits left by the case before cannot
        // reach the expected value.
        Reg(0, 1, reg::kDmaControl) = 0;
        Writes();
        EXPECT_EQ(ConfigureDma(0, 1, c.direction, &buffer0.memory, c.peerKind, kPeer, nullptr), 0u);
        EXPECT_EQ(Writes(), c.writes);
    }
}

TEST_F(DmaChannelTest, ConfigureKeepsOnlyTheUntouchedControlBitsAndStartOnlyAddsBits) {
    Reg(0, 2, reg::kDmaControl) = 0xFFFFFFFF;
    // From all ones, bits 0-2, 4-13, 24 and 26-28 come out clear. That takes in the start bit and
    // the fields StartDma fills; as StartDma only ORs its values in, stale field bits would
    // otherwise mix with the new ones.
    ASSERT_EQ(ConfigureDma(0, 2, 1, &buffer0.memory, 8, 0, nullptr), 0u);
    EXPECT_EQ(Reg(0, 2, reg::kDmaControl), 0xE2FFC008u);
    Reg(0, 2, reg::kDmaControl) = 0x80000000u;
    // 15 << 4, 7 << 8 and 3 << 12 give 0x37F0, and the start bit makes it 0x37F1; bit 31, set
    // beforehand, survives.
    ASSERT_EQ(StartDma(0, 2, 123, 15, 7, 3), 0u);
    EXPECT_EQ(Reg(0, 2, reg::kDmaControl), 0x800037F1u);
    EXPECT_EQ(Reg(0, 2, reg::kDmaSize), 123u);
}

// The low 12 bits of each value replace bits 16-27 and the rest of the register stays: 0x12345678
// with 0x123 becomes 0x11235678.
TEST_F(DmaChannelTest, ConfigPairFillsBits16To27OfBothConfigRegisters) {
    struct Case {
        std::uint16_t pair[2];
        std::uint32_t before0, before1, after0, after1;
    } const cases[] = {
        {{0xABC, 0x123}, 0, 0, 0x0ABC0000, 0x01230000},
        {{0xABC, 0x123}, 0xFFFFFFFF, 0x12345678, 0xFABCFFFF, 0x11235678},
        // Bits 12-15 of a value never reach the register.
        {{0xFABC, 0x7123}, 0, 0, 0x0ABC0000, 0x01230000},
    };
    for (Case const& c : cases) {
        Reg(0, 3, reg::kDmaConfig0) = c.before0;
        Reg(0, 3, reg::kDmaConfig1) = c.before1;
        ASSERT_EQ(ConfigureDma(0, 3, 1, &buffer0.memory, 8, 0, c.pair), 0u);
        EXPECT_EQ(Reg(0, 3, reg::kDmaConfig0), c.after0);
        EXPECT_EQ(Reg(0, 3, reg::kDmaConfig1), c.after1);
    }
    // With a null pair, no write may land below the low word of address A, which is 0x4C8 for
    // channel 3.
    Reg(0, 3, reg::kDmaConfig0) = 0x5;
    Writes();
    ASSERT_EQ(ConfigureDma(0, 3, 1, &buffer0.memory, 8, 0, nullptr), 0u);
    for (DeviceAccess const& w : Writes()) EXPECT_GE(w.address, Off(3, reg::kDmaAddressALow));
}

TEST_F(DmaChannelTest, BufferUnknownOrOfAnotherBoardLeavesTheAddressesAlone) {
    int unknown = 0;
    for (void const* buffer : {static_cast<void const*>(&unknown), static_cast<void const*>(&buffer1.memory)}) {
        EXPECT_EQ(ConfigureDma(0, 0, 1, buffer, 4, kPeer, nullptr), 1u);
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(HeldByMe(0, 0));  // the claim came first and remains
    }
    // The same buffer is accepted on its own board, so the refusal above came from the board and
    // not from a missing entry.
    EXPECT_EQ(ConfigureDma(1, 0, 1, &buffer1.memory, 4, kPeer, nullptr), 0u);
}

// The claimed column shows where the claim falls in the order: the board number and the null
// buffer are checked before it, the channel number, the busy bit and the peer kind after it. Each
// row that expects no claim names a lock that no earlier row has taken.
TEST_F(DmaChannelTest, ArgumentAndStateChecksInTheirOrder) {
    // One bit per channel: bit 2 marks channel 2 as busy.
    libraryState.boardStates[0].busyChannels = 1u << 2;
    struct Case {
        char const* name;
        std::uint32_t board, channel;
        void const* buffer;
        std::int32_t peerKind;
        std::uint32_t result;
        bool claimed;
    } const cases[] = {
        {"board beyond count", 2, 0, &buffer0.memory, 4, 2, false},
        {"no buffer", 0, 0, nullptr, 4, 2, false},
        {"channel beyond count", 0, 4, &buffer0.memory, 4, 2, true},
        {"channel 15 of 4", 0, 15, &buffer0.memory, 4, 2, true},
        {"busy channel", 0, 2, &buffer0.memory, 4, 9, true},
        {"peerKind above 8", 0, 1, &buffer0.memory, 9, 2, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConfigureDma(c.board, c.channel, 1, c.buffer, c.peerKind, 0, nullptr), c.result);
        EXPECT_EQ(HeldByMe(c.board, c.channel), c.claimed);
    }
    EXPECT_EQ(StartDma(0, 2, 1, 0, 0, 0), 9u);
    EXPECT_TRUE(Writes().empty());

    // A missing BAR 0 mapping gives 6 from ConfigureDma but 1 from the other two calls. A closed
    // board handle gives 6 from all three, and ConfigureDma finds it before it claims the channel.
    libraryState.barAddresses[0][0] = nullptr;
    EXPECT_EQ(ConfigureDma(0, 0, 1, &buffer0.memory, 4, 0, nullptr), 6u);
    EXPECT_EQ(StartDma(0, 0, 1, 0, 0, 0), 1u);
    EXPECT_EQ(ReleaseDmaChannel(0, 0), 1u);
    libraryState.boardHandles[1] = platform::kInvalidHandle;
    EXPECT_EQ(ConfigureDma(1, 0, 1, &buffer1.memory, 4, 0, nullptr), 6u);
    EXPECT_FALSE(HeldByMe(1, 0));
    EXPECT_EQ(StartDma(1, 0, 1, 0, 0, 0), 6u);
    EXPECT_EQ(ReleaseDmaChannel(1, 0), 6u);
    EXPECT_EQ(StartDma(2, 0, 1, 0, 0, 0), 2u);
    EXPECT_EQ(ReleaseDmaChannel(2, 0), 2u);
    // Channel 4 is out of range too, but the closed handle is found first, so the answer is 6 and
    // not 2.
    EXPECT_EQ(StartDma(1, 4, 1, 0, 0, 0), 6u);
    EXPECT_TRUE(Writes(1).empty());
}

// The fields are 4, 3 and 2 bits wide, so 16, 8 and 4 are the first values refused. The check
// comes before the size is written: a refused start makes no write, an accepted one makes two,
// size and control.
TEST_F(DmaChannelTest, StartRefusesControlFieldsBeyondTheirWidthAndWritesNothing) {
    struct Case {
        std::uint8_t c4, c8, c12;
        std::uint32_t result;
    } const cases[] = {{16, 0, 0, 2}, {0, 8, 0, 2}, {0, 0, 4, 2}, {255, 255, 255, 2}, {15, 7, 3, 0}};
    for (Case const& c : cases) {
        Reg(0, 0, reg::kDmaControl) = 0;
        Writes();
        EXPECT_EQ(StartDma(0, 0, 0x1000, c.c4, c.c8, c.c12), c.result);
        EXPECT_EQ(Writes().size(), c.result == 0 ? 2u : 0u);
    }
    EXPECT_EQ(StartDma(0, 4, 0x1000, 0, 0, 0), 2u);
    EXPECT_EQ(ReleaseDmaChannel(0, 4), 2u);
}

// Only with more channels than any board has can a block reach past the
// 767 dwords the channel registers may use: channel 31's DmaStatus is dword
// 760, channel 32's dword 776.
TEST_F(DmaChannelTest, ChannelBlockBeyondTheRegisterWindowIsRefused) {
    // Raises the count so that channels 31 and 32 pass the channel number check and only the
    // register window can refuse them.
    libraryState.boardStates[0].channelCount = 40;
    EXPECT_EQ(ConfigureDma(0, 31, 1, &buffer0.memory, 8, 0, nullptr), 0u);
    EXPECT_EQ(StartDma(0, 31, 1, 0, 0, 0), 0u);
    EXPECT_EQ(ReleaseDmaChannel(0, 31), 0u);
    Writes();
    EXPECT_EQ(ConfigureDma(0, 32, 1, &buffer0.memory, 8, 0, nullptr), 6u);
    EXPECT_EQ(StartDma(0, 32, 1, 0, 0, 0), 1u);
    EXPECT_EQ(ReleaseDmaChannel(0, 32), 1u);
    EXPECT_TRUE(Writes().empty());
    // The claim precedes the window check, and the refused release returned before freeing it, so
    // the lock is still held.
    EXPECT_TRUE(HeldByMe(0, 32));
}

TEST_F(DmaChannelTest, ReleaseStopsTheChannelAndFreesTheLockOnceIdle) {
    ASSERT_EQ(ConfigureDma(0, 1, 1, &buffer0.memory, 4, 0, nullptr), 0u);
    ASSERT_EQ(StartDma(0, 1, 0x400000, 8, 0, 2), 0u);
    // One active status bit stands for a transfer still running. The release clears only the start
    // bit, 0x02002089 to 0x02002088, answers 10 and keeps the lock, so the caller has to call
    // again.
    Reg(0, 1, reg::kDmaStatus) = 1u << 4;
    Writes();
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 10u);
    EXPECT_EQ(Writes(), (std::vector<DeviceAccess>{W(0x45C, 0x02002088)}));
    EXPECT_TRUE(HeldByMe(0, 1));
    // Stopping: the start bit is already clear, so nothing is written again.
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 10u);
    EXPECT_TRUE(Writes().empty());
    // Every status bit outside the active mask is set, to show that those do not hold up the
    // release.
    Reg(0, 1, reg::kDmaStatus) = ~reg::kDmaStatusActiveMask;
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 0u);
    EXPECT_FALSE(HeldByAnyone(0, 1));
}

TEST_F(DmaChannelTest, EveryActiveStatusBitKeepsTheLock) {
    ASSERT_EQ(ConfigureDma(0, 0, 1, &buffer0.memory, 4, 0, nullptr), 0u);
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        // Tests each bit of the mask by itself, so one dropped from the library's check would show
        // as a release that answers 0 too early.
        if (((reg::kDmaStatusActiveMask >> bit) & 1u) == 0) continue;
        Reg(0, 0, reg::kDmaStatus) = 1u << bit;
        EXPECT_EQ(ReleaseDmaChannel(0, 0), 10u) << bit;
    }
    Reg(0, 0, reg::kDmaStatus) = 0;
    EXPECT_EQ(ReleaseDmaChannel(0, 0), 0u);
}

TEST_F(DmaChannelTest, ChannelClaimedByAnotherThreadIsRefusedAndNotTouched) {
    // Another thread holds what it claims until the end of the test: the
    // registry frees a lock only for its own thread.
    support::Worker other;
    other.Run([] {
        char name[kDmaLockNameCapacity];
        FormatDmaLockName(name, 0, 3);
        ASSERT_TRUE(libraryState.lockRegistry->TryAcquire(name));
    });
    Writes();
    EXPECT_EQ(ConfigureDma(0, 3, 1, &buffer0.memory, 4, 0, nullptr), 1u);
    EXPECT_TRUE(Writes().empty());
    // Stopping and releasing does not free another thread's claim.
    EXPECT_EQ(ReleaseDmaChannel(0, 3), 0u);
    EXPECT_TRUE(HeldByAnyone(0, 3));
    EXPECT_FALSE(HeldByMe(0, 3));
}

// Another holder of the registry's mutex. It keeps the mutex until it goes
// out of scope, so every wait of the library inside that scope times out
// however late the test's own thread comes to run.
class MutexHolder {
public:
    // thread_ is declared after both promises, so they exist before the thread starts. The future
    // is taken in the capture, on the constructing thread, so the destructor can signal at any
    // time afterwards.
    explicit MutexHolder(std::string const& name)
        : thread_([this, name, done = release_.get_future()] {
              platform::Handle const mutex = platform::CreateMutexA(nullptr, false, name.c_str());
              bool const got =
                  mutex != nullptr && platform::WaitForSingleObject(mutex, 10000) == platform::kWaitObject0;
              // Reported on failure as well, or held() would block for good.
              held_.set_value(got);
              if (mutex == nullptr) return;
              done.wait();
              // A mutex belongs to the thread that acquired it, so this thread has to release it,
              // not the destructor.
              if (got) platform::ReleaseMutex(mutex);
              platform::CloseHandle(mutex);
          }) {}
    // The signal must come before the join, since the thread waits for it while it holds the
    // mutex.
    ~MutexHolder() {
        release_.set_value();
        thread_.join();
    }
    // Blocks until the thread has the mutex or has failed to get it. Call it once only: a second
    // get_future on the same promise throws.
    bool held() { return held_.get_future().get(); }

private:
    std::promise<bool> held_;
    std::promise<void> release_;
    std::thread thread_;
};

TEST_F(DmaChannelTest, RegistryTimeOutInConfigureCostsTheRegistry) {
    // A table of another thread keeps the shared section alive and looks on.
    support::Worker observer;
    locks::SharedLockTable* view = nullptr;
    observer.Run([&] { view = locks::SharedLockTable::Create(1); });
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, 0, 1);
    // HeldByAnyone would not do here, because it goes through the registry pointer that this test
    // drives to null.
    auto const heldInView = [&] {
        bool held = false;
        observer.Run([&] { held = view->IsHeld(locks::MakeLockKey(name)); });
        return held;
    };
    ASSERT_EQ(ConfigureDma(0, 1, 1, &buffer0.memory, 4, 0, nullptr), 0u);
    ASSERT_TRUE(heldInView());
    {
        // The claim times out, and so does the registry's destruction, which
        // then gives back this thread's locks without the mutex.
        MutexHolder holder(lockObjects.mutexName());
        ASSERT_TRUE(holder.held());
        Writes();
        // 513 tells a time-out from a claim that was refused, which gives 1. ConfigureDma drops
        // the whole registry on it, so the claim on channel 1 goes as well.
        EXPECT_EQ(ConfigureDma(0, 0, 1, &buffer0.memory, 4, 0, nullptr), 513u);
        EXPECT_EQ(libraryState.lockRegistry, nullptr);
        EXPECT_TRUE(Writes().empty());
    }
    // Without a registry nothing can be claimed; releasing has nothing to free.
    EXPECT_EQ(ConfigureDma(0, 0, 1, &buffer0.memory, 4, 0, nullptr), 1u);
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 0u);
    // The destruction gave back this thread's claim.
    EXPECT_FALSE(heldInView());
    // The view is destroyed on the thread that created it.
    observer.Run([&] { locks::SharedLockTable::Destroy(view); });
}

TEST_F(DmaChannelTest, RegistryTimeOutInReleaseKeepsTheLockForALaterRelease) {
    ASSERT_EQ(ConfigureDma(0, 1, 1, &buffer0.memory, 4, 0, nullptr), 0u);
    ASSERT_EQ(StartDma(0, 1, 0x1000, 0, 0, 0), 0u);
    {
        MutexHolder holder(lockObjects.mutexName());
        ASSERT_TRUE(holder.held());
        // The channel is stopped before the lock is given back, so the start bit is clear although
        // the call fails. Unlike ConfigureDma, the release keeps the registry after a time-out,
        // and with it the claim.
        EXPECT_EQ(ReleaseDmaChannel(0, 1), 513u);
        EXPECT_EQ(Reg(0, 1, reg::kDmaControl) & reg::kDmaControlStart, 0u);
    }
    // Stops the test here if the registry is gone, since HeldByMe below dereferences it.
    ASSERT_NE(libraryState.lockRegistry, nullptr);
    EXPECT_TRUE(HeldByMe(0, 1));
    EXPECT_EQ(ReleaseDmaChannel(0, 1), 0u);
    EXPECT_FALSE(HeldByAnyone(0, 1));
}

}  // namespace
}  // namespace board::test
