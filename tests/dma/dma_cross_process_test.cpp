// ConfigureDma against another process that uses the same lock registry:
// the lock_child helper holds a channel lock or the registry's mutex.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/console_handler.h"
#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/registers.h"
#include "support/lock_support.h"
#include "platform/console_control.h"

namespace board::test {
namespace {

using support::Ask;

std::string LockName(std::uint32_t channel) {
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, 0, channel);
    return name;
}

// A channel's registers as the board holds them.
std::vector<std::uint32_t> ChannelRegisters(std::uint32_t channel) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t r = reg::kDmaConfig0; r <= reg::kDmaStatus; r += 4)
        words.push_back(sim::PeekRegister(0, reg::DmaChannelOffset(channel, r)));
    return words;
}

class DmaCrossProcessTest : public WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Use(sim::DefaultWorld()));
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_EQ(AllocSgBuffer(0, 0x400000, &address, 1, &desc), 0u);
        child = support::StartChild(lockObjects);
        ASSERT_NE(child, nullptr);
        ASSERT_EQ(Ask(*child, "create"), "ok");
        sim::ClearRegisterWrites();
    }
    void TearDown() override {
        // Ended before the library closes, so the registry's mutex is free
        // for its destruction whatever the test left the child holding.
        child.reset();
        WorldTest::TearDown();
    }

    // Before the library starts, so its registry and the child's use them.
    support::PrivateObjects lockObjects;
    std::unique_ptr<support::ChildProcess> child;
    void* address = nullptr;
    DmaBufferDesc desc{};
};

// The claim comes before every check of the channel, so a channel beyond
// the board's four is refused for the claim, not for its number.
TEST_F(DmaCrossProcessTest, ChannelClaimedByAnotherProcessGives1AndLeavesItsRegistersAlone) {
    for (std::uint32_t channel : {0u, 7u}) {
        SCOPED_TRACE(channel);
        ASSERT_EQ(Ask(*child, "acquire " + LockName(channel)), "true");
        std::vector<std::uint32_t> const before = ChannelRegisters(channel);
        EXPECT_EQ(ConfigureDma(0, channel, 1, address, 4, 0, nullptr), 1u);
        EXPECT_TRUE(sim::RegisterWrites(0).empty());
        EXPECT_EQ(ChannelRegisters(channel), before);
        EXPECT_EQ(Ask(*child, "held " + LockName(channel)), "true");
    }
    // Once the other process lets go, the same call claims and programs it.
    ASSERT_EQ(Ask(*child, "release " + LockName(0)), "ok");
    EXPECT_EQ(ConfigureDma(0, 0, 1, address, 4, 0, nullptr), 0u);
    EXPECT_EQ(sim::PeekRegister(0, reg::DmaChannelOffset(0, reg::kDmaAddressBLow)), desc.chainBusLow);
    EXPECT_EQ(Ask(*child, "acquire " + LockName(0)), "false");
    EXPECT_EQ(ReleaseDmaChannel(0, 0), 0u);
    EXPECT_EQ(Ask(*child, "held " + LockName(0)), "false");
}

// The registry's mutex held past the claim's 3000 ms: the library gives up
// its registry and says so with the registry's code 2, and can be started
// afresh once it is closed.
TEST_F(DmaCrossProcessTest, RegistryMutexHeldByAnotherProcessGives513AndCostsTheRegistry) {
    ASSERT_EQ(Ask(*child, "hold-mutex"), "held " + std::to_string(platform::kWaitObject0));
    std::vector<std::uint32_t> const before = ChannelRegisters(0);
    EXPECT_EQ(ConfigureDma(0, 0, 1, address, 4, 0, nullptr), 513u);
    EXPECT_EQ(libraryState.lockRegistry, nullptr);
    EXPECT_TRUE(sim::RegisterWrites(0).empty());
    EXPECT_EQ(ChannelRegisters(0), before);
    ASSERT_EQ(Ask(*child, "release-mutex"), "ok");

    // Nothing can be claimed without a registry; the channel stays alone.
    // Releasing and the console handler have no lock left to give back, and
    // the handler still stops the board and closes the library.
    EXPECT_EQ(ConfigureDma(0, 0, 1, address, 4, 0, nullptr), 1u);
    EXPECT_TRUE(sim::RegisterWrites(0).empty());
    EXPECT_EQ(ReleaseDmaChannel(0, 0), 0u);
    EXPECT_EQ(ConsoleControlHandler(platform::kCtrlCEvent), 1);
    EXPECT_EQ(libraryState.boardCount, 0u);
    EXPECT_EQ(sim::Resources().pageLocks, 0u);

    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(AllocSgBuffer(0, 0x400000, &address, 1, &desc), 0u);
    EXPECT_EQ(ConfigureDma(0, 0, 1, address, 4, 0, nullptr), 0u);
    EXPECT_EQ(Ask(*child, "acquire " + LockName(0)), "false");
}

}  // namespace
}  // namespace board::test
