// The console control handler list: order, the first handler that takes an
// event ends it, and registering again adds nothing.
#include <gtest/gtest.h>

#include <vector>

#include "platform/console_control.h"

namespace platform {
namespace {

std::vector<int> calls;

int First(std::uint32_t) {
    calls.push_back(1);
    return 0;
}
int Second(std::uint32_t) {
    calls.push_back(2);
    return 0;
}
int Taker(std::uint32_t type) {
    calls.push_back(10 + static_cast<int>(type));
    return 1;
}

class ConsoleHandlers : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    void TearDown() override {
        for (ConsoleCtrlHandler h : {First, Second, Taker}) SetConsoleCtrlHandler(h, false);
    }
};

TEST_F(ConsoleHandlers, MostRecentFirstUntilOneTakesTheEvent) {
    ASSERT_TRUE(SetConsoleCtrlHandler(Taker, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(First, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(Second, true));
    EXPECT_TRUE(DispatchConsoleEvent(kCtrlBreakEvent));
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 11}));
}

TEST_F(ConsoleHandlers, RegisteringAgainAddsNothing) {
    ASSERT_TRUE(SetConsoleCtrlHandler(Taker, true));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SetConsoleCtrlHandler(First, true));
    EXPECT_TRUE(DispatchConsoleEvent(kCtrlCEvent));
    EXPECT_EQ(calls, (std::vector<int>{1, 10}));
}

// The library's own handler may already be in the list (other tests of the
// process start the library); it passes log-off and shut-down on.
TEST_F(ConsoleHandlers, AnEventNoHandlerTakesIsPassedOn) {
    ASSERT_TRUE(SetConsoleCtrlHandler(First, true));
    EXPECT_FALSE(DispatchConsoleEvent(kCtrlLogoffEvent));
    ASSERT_TRUE(SetConsoleCtrlHandler(First, false));
    EXPECT_FALSE(SetConsoleCtrlHandler(First, false));
    EXPECT_FALSE(DispatchConsoleEvent(kCtrlShutdownEvent));
    EXPECT_EQ(calls, (std::vector<int>{1}));
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, true));
}

}  // namespace
}  // namespace platform
