// Linux: the terminal's signals reach the console control handlers as their
// events, on a thread of the library's own; what no handler takes gets the
// signal's old disposition, so the process ends as it would without us.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console_control.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::mutex lock;
std::condition_variable changed;
struct Call {
    std::uint32_t type;
    std::uint32_t thread;
};
std::vector<Call> taken;
int passes = 0;

int Take(std::uint32_t type) {
    std::lock_guard<std::mutex> guard(lock);
    taken.push_back({type, GetCurrentThreadId()});
    changed.notify_all();
    return 1;
}

int Pass(std::uint32_t) {
    std::lock_guard<std::mutex> guard(lock);
    ++passes;
    return 0;
}

bool WaitForTaken(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return taken.size() >= count; });
}

TEST(ConsoleSignals, TerminalSignalsArriveAsEventsOnTheLibrarysThread) {
    ASSERT_TRUE(SetConsoleCtrlHandler(Take, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(Pass, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(Pass, true));  // no second entry
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(WaitForTaken(1));
    ::kill(::getpid(), SIGQUIT);
    ASSERT_TRUE(WaitForTaken(2));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(taken[0].type, kCtrlCEvent);
    EXPECT_EQ(taken[1].type, kCtrlBreakEvent);
    EXPECT_NE(taken[0].thread, GetCurrentThreadId());
    EXPECT_EQ(taken[0].thread, taken[1].thread);
    EXPECT_EQ(passes, 2);  // once per event, before the handler that took it
}

// Death tests re-run the test binary, so each one starts with no handler.
class ConsoleSignalsDeath : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConsoleSignalsDeath, AnUntakenEventEndsTheProcessByItsSignal) {
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(Pass, true);
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "");
}

int Closing(std::uint32_t type) {
    std::fprintf(stderr, "close handler ran for event %u\n", type);
    return 1;
}

TEST_F(ConsoleSignalsDeath, AHangUpRunsTheHandlersAndThenEndsTheProcess) {
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(Closing, true);
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "close handler ran for event 2");
}

int ExitIfCalled(std::uint32_t) { std::_Exit(4); }

TEST_F(ConsoleSignalsDeath, ASignalIgnoredBeforeRegistrationStaysIgnored) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            SetConsoleCtrlHandler(ExitIfCalled, true);
            ::kill(::getpid(), SIGHUP);
            // A signal sent after it is delivered after it: once that one
            // is handled, the ignored one has had its chance.
            SetConsoleCtrlHandler(ExitIfCalled, false);
            SetConsoleCtrlHandler(Take, true);
            ::kill(::getpid(), SIGINT);
            if (!WaitForTaken(1)) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
