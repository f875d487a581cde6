// A capture test: a simulated world, a lock table and a temporary folder of
// the test's own, RunStream called as a host calls it, and ways to look at
// the file it wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "board/registers.h"
#include "support/os.h"
#include "engine/capture.h"
#include "engine/sample_ring.h"
#include "support/lock_support.h"
#include "platform/device.h"
#include "platform/platform.h"
#include "sim/inspection.h"
#include "sim/world_config.h"
#include "vemostream.h"

namespace capturetest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kHalf = 0x200000;
inline constexpr std::uint64_t kBuffer = 2 * kHalf;
// The two warm-up halves are not kept: a lossless capture's file begins at
// this offset of the stream.
inline constexpr std::uint64_t kWarmUpBytes = 2 * kHalf;

struct RunResult {
    int result;
    std::string output;
};

// How long a test waits for a capture to reach a point it acts at.
inline constexpr std::chrono::seconds kWaitBound{120};

// Polls until done() holds; false after a generous bound, so that a broken
// capture fails the test instead of hanging it. Not a time measurement.
inline bool WaitUntil(std::function<bool()> const& done, std::chrono::seconds bound = kWaitBound) {
    auto const end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline Bytes ReadFile(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(std::filesystem::path const& path) {
    Bytes const bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

inline std::uint32_t WordAt(Bytes const& bytes, std::size_t offset) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + offset, 4);
    return w;
}

// Where a counting stream's words stop counting by one: the byte offset of
// the first word after each gap and the bytes the gap left out.
struct Gap {
    std::uint64_t offset;
    std::int64_t bytesSkipped;
};
inline std::vector<Gap> CountingGaps(Bytes const& bytes) {
    std::vector<Gap> gaps;
    for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) {
        std::uint32_t const expected = WordAt(bytes, at - 4) + 1;
        std::uint32_t const found = WordAt(bytes, at);
        if (found != expected)
            gaps.push_back({at, (static_cast<std::int64_t>(found) - static_cast<std::int64_t>(expected)) * 4});
    }
    return gaps;
}

inline sim::WorldConfig LosslessWorld(sim::DataPattern pattern = sim::DataPattern::Counter) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).data.mode = sim::DataMode::Lossless;
    world.boards.at(0).data.pattern = pattern;
    return world;
}

// A paced stream slow enough that a capture is still running when the test
// acts, with a FIFO deep enough that a loaded machine loses nothing, and a
// board thread that may be starved for as long as that FIFO lasts without
// the board calling it an anomaly: these tests are about the host's end.
inline sim::WorldConfig SlowWorld(double rateMBps) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).data.rateMBps = rateMBps;
    world.boards.at(0).data.fifoBytes = 64u << 20;
    world.boards.at(0).data.maxLagMs = 60000;
    return world;
}

inline std::uint64_t FileSize(std::filesystem::path const& file) {
    std::error_code error;
    std::uint64_t const size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

// The file of a capture that ended at h halves: h - 2 whole halves of the
// counting stream, from just after the warm-up on.
inline void ExpectWholeHalves(std::filesystem::path const& file, int halves) {
    ASSERT_GE(halves, 2);
    Bytes const bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), static_cast<std::uint64_t>(halves - 2) * kHalf);
    if (bytes.empty()) return;
    EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
    EXPECT_TRUE(CountingGaps(bytes).empty());
}

// A capture that hangs would otherwise hold its test until ctest's timeout
// and say nothing of what hung. Past its bound the watchdog asks the capture
// to stop as a host would, and the test is failed by name (Expired); should
// the capture not end even then, the process is aborted with a message
// after a further bound. The bounds are far beyond how long the capture
// can take on a slow machine, so a capture that passes never meets them.
class CaptureWatchdog {
public:
    static constexpr std::chrono::seconds kAbortAfter{30};

    CaptureWatchdog(std::string what, std::chrono::seconds bound)
        : what_(std::move(what)), bound_(bound), thread_([this] { Watch(); }) {}
    ~CaptureWatchdog() { Disarm(); }
    CaptureWatchdog(CaptureWatchdog const&) = delete;
    CaptureWatchdog& operator=(CaptureWatchdog const&) = delete;

    // The capture has ended: the watchdog lets it be.
    void Disarm() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        ended_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Disarms; fails the test when the capture had to be stopped.
    void Expired() {
        Disarm();
        if (fired_)
            ADD_FAILURE() << what_ << " hung: still running after " << bound_.count()
                          << " s, its bound, and was ended by StopStream";
    }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        if (ended_changed_.wait_for(lock, bound_, [this] { return ended_; })) return;
        fired_ = true;
        std::fprintf(stderr, "%s: still running after %lld s; asking it to stop\n", what_.c_str(),
                     static_cast<long long>(bound_.count()));
        lock.unlock();
        StopStream();
        lock.lock();
        if (ended_changed_.wait_for(lock, kAbortAfter, [this] { return ended_; })) return;
        std::fprintf(stderr, "%s: still running %lld s after StopStream; aborting the test program\n", what_.c_str(),
                     static_cast<long long>(kAbortAfter.count()));
        std::fflush(stderr);
        std::abort();
    }

    std::string const what_;
    std::chrono::seconds const bound_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
    bool fired_ = false;  // under mutex_ while the watch runs; read after it has ended
    std::thread thread_;
};

// Beyond how long a capture can take, how long the watchdog gives it: room
// for a machine many times slower than any the tests have run on.
inline constexpr std::chrono::seconds kHangMargin{60};
// What a lossless board and the writer behind it move at the least: an
// instrumented build on two busy cores, short of memory, was seen at 12.
inline constexpr double kLeastLosslessMBps = 5;

// The halves a capture of `args` ("mode size ...") runs to; a size whose
// end count wraps skips the loop.
inline std::int64_t HalvesOf(std::string const& args) {
    std::istringstream words(args);
    std::int64_t mode = 0, size = 0;
    words >> mode >> size;
    return size <= 0 || size >= (1 << 30) - 1 ? 0 : 2 * size + 2;
}

inline std::chrono::seconds SecondsFor(std::int64_t halves, double rateMBps) {
    double const seconds = static_cast<double>(halves) * static_cast<double>(kHalf) / (rateMBps * 1e6);
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, 1e6)) + 1);
}

// The watchdog's bound for a capture of `args` on a world whose slowest
// paced source makes `paceMBps` at full bandwidth (0: every board
// lossless): the time its halves take at a quarter of that rate (the lowest
// bandwidth), or at the least a lossless board delivers, and the margin.
inline std::chrono::seconds CaptureBound(std::string const& args, double paceMBps) {
    return SecondsFor(HalvesOf(args), paceMBps > 0 ? paceMBps / 4 : kLeastLosslessMBps) + kHangMargin;
}

// A capture on a thread of its own runs while its test waits, within
// kWaitBound, for the point it acts at; the test then stops it, and it ends
// once the drain has written what the ring holds (no more than a full ring,
// nor than the capture's size). Its watchdog allows for both.
inline std::chrono::seconds BackgroundBound(std::string const& args) {
    std::int64_t const held = std::min<std::int64_t>(HalvesOf(args), engine::kSessionSlotCount);
    return kWaitBound + SecondsFor(held, kLeastLosslessMBps) + kHangMargin;
}

// RunStream on a thread of its own, as a host runs it.
class BackgroundCapture {
public:
    explicit BackgroundCapture(std::string args, std::optional<std::chrono::seconds> bound = std::nullopt)
        : args_(std::move(args)),
          watchdog_("RunStream(\"" + args_ + "\") on a thread of its own", bound ? *bound : BackgroundBound(args_)),
          thread_([this] {
              result_ = RunStream(args_.c_str());
              done_ = true;
          }) {}
    ~BackgroundCapture() {
        if (!thread_.joinable()) return;
        thread_.join();
        watchdog_.Expired();
    }
    int Join() {
        thread_.join();
        watchdog_.Expired();
        return result_;
    }
    bool done() const { return done_; }

private:
    std::string args_;
    std::atomic<int> result_{0};
    std::atomic<bool> done_{false};
    CaptureWatchdog watchdog_;
    std::thread thread_;
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // Taken before the first test points the temporary folder elsewhere.
        static std::filesystem::path const base = std::filesystem::temp_directory_path();
        folder_ = base /
                  ("vemo-capture-" + std::to_string(platform::GetCurrentProcessId()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string folderText = folder_.string();
        folderText += static_cast<char>(std::filesystem::path::preferred_separator);
        support::UseTempFolder(folderText);
        paceMBps_ = 0;
    }

    void TearDown() override {
        board::CloseLibrary();
        platform::deviceCalls = platform::defaultDeviceCalls;
        engine::captureResources = engine::defaultCaptureResources;
        sim::ResetWorld();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void Use(sim::WorldConfig const& world) {
        std::string error;
        ASSERT_TRUE(sim::SetWorld(world, &error)) << error;
        paceMBps_ = 0;
        for (sim::BoardConfig const& board : world.boards)
            if (board.data.mode == sim::DataMode::Paced)
                paceMBps_ = paceMBps_ == 0 ? board.data.rateMBps : std::min(paceMBps_, board.data.rateMBps);
    }

    std::filesystem::path File(char const* name) const { return folder_ / name; }
    std::filesystem::path ErrorLog() const { return folder_ / "iqerrors"; }

    // "mode size bandwidth halt verbose path".
    static std::string Args(int mode, int size, int halt, int verbose, std::string const& path, int bandwidth = 200) {
        return std::to_string(mode) + " " + std::to_string(size) + " " + std::to_string(bandwidth) + " " +
               std::to_string(halt) + " " + std::to_string(verbose) + " " + path;
    }

    // RunStream on the test's thread, its standard output captured, under a
    // watchdog bounded by how long the capture can take on the world in use.
    static RunResult Capture(std::string const& args, std::optional<std::chrono::seconds> bound = std::nullopt) {
        CaptureWatchdog watchdog("RunStream(\"" + args + "\")", bound ? *bound : CaptureBound(args, paceMBps_));
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        int const result = RunStream(args.c_str());
        std::fflush(stdout);
        RunResult run{result, ::testing::internal::GetCapturedStdout()};
        watchdog.Expired();
        return run;
    }

    // The stand-in holds nothing of a capture once RunStream has returned,
    // and its board saw nothing that would have harmed real memory.
    static void ExpectEverythingReleased() {
        EXPECT_EQ(TransferringData(), 0);
        EXPECT_EQ(board::libraryState.lockRegistry, nullptr);
        sim::ResourceCounts const left = sim::Resources();
        EXPECT_EQ(left.handles, 0u);
        EXPECT_EQ(left.pageLocks, 0u);
        EXPECT_EQ(left.dmaBlocks, 0u);
        std::vector<std::string> const anomalies = sim::Anomalies();
        EXPECT_TRUE(anomalies.empty()) << anomalies.front();
    }

    // A size 1 capture of the lossless stream that must succeed, to show a
    // failure before it left nothing behind.
    void ExpectANewCaptureWorks() {
        Use(LosslessWorld());
        std::filesystem::path const file = File("after.bin");
        RunResult const run = Capture(Args(0, 1, 1, 0, file.string()));
        EXPECT_EQ(run.result, 4) << run.output;
        Bytes const bytes = ReadFile(file);
        ASSERT_EQ(bytes.size(), kBuffer);
        EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
        EXPECT_TRUE(CountingGaps(bytes).empty());
    }

    // Whether the library is started, read as its own operations read it
    // while a capture may run on another thread.
    static bool LibraryStarted() {
        board::LibraryStateGuard guard;
        return board::libraryState.lockRegistry != nullptr;
    }

    // Before any library start, so the capture's channel lock lives here.
    support::PrivateObjects lockObjects;
    std::filesystem::path folder_;
    // The slowest paced source of the world in use, for the watchdog's bound.
    static inline double paceMBps_ = 0;
};

}  // namespace capturetest
