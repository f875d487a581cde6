// A capture test: a simulated world, a lock table and a temporary folder of
// the test's own, RunStream called as a host calls it, and ways to look at
// the file it wrote.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "board/registers.h"
#include "support/os.h"
#include "engine/capture.h"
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

// Polls until done() holds; false after a generous bound, so that a broken
// capture fails the test instead of hanging it. Not a time measurement.
inline bool WaitUntil(std::function<bool()> const& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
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

// RunStream on a thread of its own, as a host runs it.
class BackgroundCapture {
public:
    explicit BackgroundCapture(std::string args)
        : args_(std::move(args)), thread_([this] {
              result_ = RunStream(args_.c_str());
              done_ = true;
          }) {}
    ~BackgroundCapture() {
        if (thread_.joinable()) thread_.join();
    }
    int Join() {
        thread_.join();
        return result_;
    }
    bool done() const { return done_; }

private:
    std::string args_;
    std::atomic<int> result_{0};
    std::atomic<bool> done_{false};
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
    }

    std::filesystem::path File(char const* name) const { return folder_ / name; }
    std::filesystem::path ErrorLog() const { return folder_ / "iqerrors"; }

    // "mode size bandwidth halt verbose path".
    static std::string Args(int mode, int size, int halt, int verbose, std::string const& path, int bandwidth = 200) {
        return std::to_string(mode) + " " + std::to_string(size) + " " + std::to_string(bandwidth) + " " +
               std::to_string(halt) + " " + std::to_string(verbose) + " " + path;
    }

    static RunResult Capture(std::string const& args) {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        int const result = RunStream(args.c_str());
        std::fflush(stdout);
        return {result, ::testing::internal::GetCapturedStdout()};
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
};

}  // namespace capturetest
