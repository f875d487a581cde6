// Whether a process id still names a running process: the lock table frees
// a slot on that answer, so a wrong "ended" would hand a live capture's
// channel to a second holder, and a wrong "running" would keep a dead
// capture's channel unclaimable.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/child_process.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using platform::ProcessHasEnded;

TEST(ProcessEnd, RunningProcessesAreRunningAndEndedOnesEnded) {
    EXPECT_FALSE(ProcessHasEnded(platform::GetCurrentProcessId()));

    auto child = support::ChildProcess::Start({});
    ASSERT_NE(child, nullptr);
    std::uint32_t const pid = child->processId();
    EXPECT_FALSE(ProcessHasEnded(pid));
    child->Kill();
    EXPECT_TRUE(ProcessHasEnded(pid));

    // Ids no process can have; on Linux the second would be a process group
    // if it reached kill() as it stands.
    for (std::uint32_t const id : {0xFFFF0001u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_TRUE(ProcessHasEnded(id)) << id;
}

#if !defined(_WIN32)
// A child that exited but that its parent has not waited for yet still
// answers kill(): it has ended all the same.
TEST(ProcessEnd, AZombieHasEnded) {
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    // Only its exit is waited for here, not the child itself.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(ProcessHasEnded(static_cast<std::uint32_t>(pid)));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// A process that exists but is not this user's is running, whatever kill()
// may say about the right to signal it.
TEST(ProcessEnd, InitIsRunning) { EXPECT_FALSE(ProcessHasEnded(1)); }
#endif

}  // namespace
