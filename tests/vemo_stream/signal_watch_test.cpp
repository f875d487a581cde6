// The termination watch's count of Ctrl+C, SIGQUIT and a hang-up on POSIX:
// from just before RunStream, its note goes in front of the library's handler
// as soon as that is in place, so that a signal however early in the transfer
// is told, and each one still reaches the library's handler. The library's
// hook is played by a handler the test puts in place as RunStream's start
// would; the signals are raised in the test's own process.
#include "os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vemo {
namespace {

constexpr int kLibrarySignals[] = {SIGINT, SIGQUIT, SIGHUP};

std::atomic<int> libraryGot{0};

extern "C" void LibraryHandler(int) { libraryGot.fetch_add(1); }

bool NoteInFront(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO);
}

// Waits, a bounded time, for `done`; true once it holds.
template <typename Done>
bool WaitFor(Done done) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void HookLikeTheLibrary() {
    for (int const signal : kLibrarySignals) {
        struct sigaction hook {};
        hook.sa_handler = LibraryHandler;
        ::sigemptyset(&hook.sa_mask);
        ::sigaction(signal, &hook, nullptr);
    }
}

// Each test starts from the dispositions of a fresh process and leaves them
// as it found them.
class SignalWatch : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < std::size(kLibrarySignals); ++i)
            ::sigaction(kLibrarySignals[i], nullptr, &saved_[i]);
    }
    void TearDown() override {
        if (watch_) watch_->Finish();
        for (std::size_t i = 0; i < std::size(kLibrarySignals); ++i)
            ::sigaction(kLibrarySignals[i], &saved_[i], nullptr);
    }

    // A watch started on the dispositions of a fresh process, none of the
    // library's in place; the one before it, if any, finished.
    TerminationWatch& Start() {
        if (watch_) watch_->Finish();
        watch_.reset();
        libraryGot.store(0);
        for (int const signal : kLibrarySignals) {
            struct sigaction fresh {};
            fresh.sa_handler = SIG_DFL;
            ::sigaction(signal, &fresh, nullptr);
        }
        std::string error;
        watch_ = TerminationWatch::Start([this] { stops_.fetch_add(1); }, error);
        EXPECT_NE(watch_, nullptr) << error;
        return *watch_;
    }

    // Raises each signal in turn and waits for the library's handler to
    // have had each.
    void Raise(std::vector<int> const& signals) {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            ::raise(signals[i]);
            int const expected = static_cast<int>(i) + 1;
            EXPECT_TRUE(WaitFor([&] { return libraryGot.load() >= expected; }))
                << "signal " << signals[i] << " did not reach the library's handler";
        }
    }

    std::unique_ptr<TerminationWatch> watch_;
    std::atomic<int> stops_{0};
    struct sigaction saved_[std::size(kLibrarySignals)] {};
};

TEST_F(SignalWatch, NamesTheFirstSignalThatCameOnceTheLibrarysHandlerIsInPlace) {
    struct Row {
        char const* what;
        std::vector<int> signals;
        char const* received;
    };
    Row const rows[] = {
        {"nothing", {}, ""},
        {"Ctrl+C", {SIGINT}, "Ctrl+C"},
        {"SIGQUIT (Ctrl+\\)", {SIGQUIT}, "SIGQUIT"},
        {"a hang-up", {SIGHUP}, "SIGHUP"},
        {"SIGQUIT, then Ctrl+C", {SIGQUIT, SIGINT}, "SIGQUIT"},
        {"Ctrl+C, then SIGQUIT", {SIGINT, SIGQUIT}, "Ctrl+C"},
    };
    for (Row const& row : rows) {
        TerminationWatch& watch = Start();
        watch.SessionStarting();
        // RunStream's start puts the library's handlers in place; nothing
        // has seen the transfer (no CountInterrupts).
        HookLikeTheLibrary();
        for (int const signal : kLibrarySignals)
            ASSERT_TRUE(WaitFor([&] { return NoteInFront(signal); }))
                << row.what << ": the watch's note never went in front of " << signal;
        Raise(row.signals);
        EXPECT_EQ(watch.Received(), row.received) << row.what;
        EXPECT_EQ(libraryGot.load(), static_cast<int>(row.signals.size())) << row.what << ": each reached the library";
        watch.Finish();
        // The note comes out again: the library's handler is back.
        for (int const signal : kLibrarySignals) EXPECT_FALSE(NoteInFront(signal)) << row.what;
    }
}

// With --board the board check's session left the library's handler in
// place before RunStream, which does not hook it again: the watch leaves it
// alone until the session is seen under way, and then counts.
TEST_F(SignalWatch, AHandlerLeftByAnEarlierSessionIsCountedOnceTheSessionIsUnderWay) {
    TerminationWatch& watch = Start();
    HookLikeTheLibrary();
    watch.SessionStarting();
    watch.CountInterrupts();
    EXPECT_TRUE(NoteInFront(SIGINT));
    Raise({SIGINT});
    EXPECT_EQ(watch.Received(), "Ctrl+C");
}

// Once RunStream has returned a counted Ctrl+C is no longer passed on: the
// library has no session to stop.
TEST_F(SignalWatch, AfterTheSessionACtrlCIsCountedButNotPassedOn) {
    TerminationWatch& watch = Start();
    watch.SessionStarting();
    HookLikeTheLibrary();
    ASSERT_TRUE(WaitFor([] { return NoteInFront(SIGINT); }));
    watch.SessionOver();
    ::raise(SIGINT);
    EXPECT_TRUE(WaitFor([&] { return watch.Received() == "Ctrl+C"; }));
    EXPECT_EQ(libraryGot.load(), 0);
}

}  // namespace
}  // namespace vemo
