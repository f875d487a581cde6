// Linux: Ctrl+C reaches the library's own console control handler, which
// stops the board and closes the library while the process goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "board/library_lifecycle.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "platform/console_control.h"

namespace board {
namespace {

// Registered after the library's handler, so it sees each event first and
// passes it on. Events are run one after the other on one thread: at the
// hang-up it sees what the Ctrl+C before it left behind.
int Witness(std::uint32_t type) {
    if (type != platform::kCtrlCloseEvent) return 0;
    bool captureStopped = false;
    for (sim::RegisterWrite const& w : sim::RegisterWrites(0))
        if (w.offset == reg::kCaptureControl && w.value == 0) captureStopped = true;
    std::fprintf(stderr, "boards %u, registry %s, capture %s\n", libraryState.boardCount,
                 libraryState.lockRegistry == nullptr ? "gone" : "kept", captureStopped ? "stopped" : "running");
    return 0;
}

TEST(LibrarySignalsDeath, CtrlCClosesTheLibraryAndTheProcessGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sim::ScopedWorld world(sim::DefaultWorld());
            std::uint32_t count = 0;
            BoardListEntry* list = nullptr;
            if (OpenLibrary(kVemoVendorId, 0, &count, &list) != 0 || count != 1) std::_Exit(3);
            sim::ClearRegisterWrites();
            platform::SetConsoleCtrlHandler(Witness, true);
            ::kill(::getpid(), SIGINT);
            // The shutdown has closed the board's device once the stand-in
            // holds no handle.
            auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (sim::Resources().handles != 0)
                if (std::chrono::steady_clock::now() > limit)
                    std::_Exit(4);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Still running after Ctrl+C; the hang-up runs the handlers and
            // then ends the process.
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "boards 0, registry gone, capture stopped");
}

}  // namespace
}  // namespace board
