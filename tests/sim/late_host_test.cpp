// A host that is really late loses data however the board's engine is
// modelled: the whole capturing process stopped (SIGSTOP) for far longer
// than the board's buffer and FIFO last, in a paced capture. The stop, not
// the machine's pace, makes the host late, and the capture stops itself at a
// set half rather than when the test's process comes to look, so the outcome
// does not depend on how the threads ran. The rate and the FIFO of 200 ms are ones an
// instrumented build on two busy processors keeps up with before the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "vemostream.h"
#include "engine/capture.h"
#include "platform/platform.h"
#include "sim/world_config.h"
#include "support/lock_support.h"
#include "support/os.h"

namespace sim::test {
namespace {

#if !defined(_WIN32)
// The capture's own loop stops the whole process once it has copied 4
// halves after the warm-up: the capture is under way, and however slowly the
// machine runs, it is stopped long before its end.
constexpr int kHalvesBeforeTheStop = 4;
std::atomic<int> halvesCopied{0};
void CopyThenStopAtTheSetHalf(void const* half) {
    engine::defaultCaptureResources.CopyHalf(half);
    if (halvesCopied.fetch_add(1) + 1 == kHalvesBeforeTheStop) raise(SIGSTOP);
}

// waitpid for the child's next stop or end; false when none comes within a
// bound that only a broken capture reaches.
bool WaitForChild(pid_t child, int options, int& status) {
    auto const bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < bound) {
        if (waitpid(child, &status, options | WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
#endif

TEST(LateHost, ACaptureProcessStoppedLongerThanItsBoardHoldsReportsADataError) {
#if defined(_WIN32)
    GTEST_SKIP() << "the capture's process is stopped with SIGSTOP";
#else
    support::PrivateObjects lockObjects;
    std::filesystem::path const folder =
        std::filesystem::temp_directory_path() / ("vemo-late-host-" + std::to_string(platform::GetCurrentProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    support::UseTempFolder(folder.string() + "/");
    std::filesystem::path const file = folder / "late.bin", output = folder / "output.txt";
    // 16 buffers of 4 MiB: 3.4 s of the source, 34 halves with the warm-up.
    std::string const args = "0 16 200 1 1 " + file.string();

    std::fflush(stdout);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(3);
        WorldConfig world = DefaultWorld();
        world.boards.at(0).data.rateMBps = 20;
        world.boards.at(0).data.fifoBytes = 4u << 20;
        std::string error;
        if (!SetWorld(world, &error)) _exit(4);
        engine::captureResources.CopyHalf = CopyThenStopAtTheSetHalf;
        int const result = RunStream(args.c_str());
        std::fflush(stdout);
        _exit(result == 34 ? 0 : result >= 2 && result < 34 ? 1 : 2);
    }
    auto read = [&] {
        std::ifstream in(output);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    int status = 0;
    bool const seen = WaitForChild(child, WUNTRACED, status);
    if (!seen) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(seen) << "the capture neither stopped nor ended:\n" << read();
    bool const stopped = WIFSTOPPED(status);
    if (stopped) {
        // At least a second against the 420 ms its 4 MiB buffer and 4 MiB
        // FIFO last at 20 MB/s; a later wake only makes the host later.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kill(child, SIGCONT);
        if (!WaitForChild(child, 0, status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the capture did not end after it went on:\n" << read();
        }
    }
    std::string const text = read();
    EXPECT_TRUE(stopped) << "the capture ended before it was stopped:\n" << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("Transfer halted due to data error."), std::string::npos) << text;
    std::filesystem::remove_all(folder);
#endif
}

}  // namespace
}  // namespace sim::test
