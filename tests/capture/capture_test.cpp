// Whole captures on the stand-in through RunStream: what the file holds in
// each mode, the report, data errors and their log, and the failures of the
// set-up, each of which releases everything and leaves the next capture
// working.
#include <cstring>

#include "capture_fixture.h"
#include "engine/repack.h"
#include "engine/sample_ring.h"
#include "sim/sim_fixture.h"

namespace capturetest {
namespace {

namespace reg = board::reg;

// The stream a lossless capture of `buffers` 4 MiB buffers records, re-packed
// slot by slot with the plain statement of the mode.
Bytes ExpectedFile(int mode, sim::DataPattern pattern, int buffers) {
    Bytes bytes(static_cast<std::size_t>(buffers) * kBuffer);
    sim::FillStream(pattern, sim::DefaultWorld().boards.at(0).data.seed, kWarmUpBytes, bytes.data(), bytes.size());
    for (std::size_t slot = 0; slot < bytes.size(); slot += kHalf) {
        std::uint8_t* const data = bytes.data() + slot;
        switch (mode) {
            case 1: engine::Repack8BitReference(data, kHalf); break;
            case 2: engine::Repack10BitReference(data, kHalf); break;
            case 3: engine::Repack16BitReference(data, kHalf); break;
            default: break;
        }
    }
    return bytes;
}

using CompleteCapture = CaptureTest;

TEST_F(CompleteCapture, SizeOneRecordsTwoHalvesAndReturnsFour) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::filesystem::path const file = File("one.bin");
    RunResult const run = Capture(Args(0, 1, 1, 1, file.string()));
    EXPECT_EQ(run.result, 4);
    Bytes const bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), kBuffer);
    EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4) << "the warm-up halves are not kept";
    EXPECT_TRUE(CountingGaps(bytes).empty());
    // The report, in order, with the board's list and the set-up line.
    for (char const* text : {"Number of VEMO boards   : 1 [0]->03:00.0 \n", "\nS/G DMA Stream to file ...\n",
                             "\nElapsed time for data transfer: ", "Transfer rate: ", " MB written to ",
                             "Total time for transfer and storage: "})
        EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    EXPECT_EQ(run.output.find("errors detected"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ErrorLog()));
    ExpectEverythingReleased();
}

// A board keeps its state from one session to the next: the stream is
// switched off at the end of every capture, so the next capture on the same
// board starts it afresh instead of taking it up where the last one stopped.
TEST_F(CompleteCapture, TheStreamIsOffAfterACaptureAndTheNextStartsItAfresh) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    for (char const* name : {"first.bin", "second.bin"}) {
        SCOPED_TRACE(name);
        std::filesystem::path const file = File(name);
        RunResult const run = Capture(Args(0, 1, 1, 0, file.string()));
        EXPECT_EQ(run.result, 4) << run.output;
        EXPECT_EQ(sim::PeekRegister(0, reg::kCaptureControl), 0u);
        Bytes const bytes = ReadFile(file);
        ASSERT_EQ(bytes.size(), kBuffer);
        EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
        EXPECT_TRUE(CountingGaps(bytes).empty());
    }
}

// Every mode on a random stream, against the plain re-packing of the same
// stream: each half lands once, in order, re-packed in place.
// A process that ended in the middle of a capture (killed) left the
// stream on, and no one has read the FIFO since: it overflowed. The next
// capture must start the stream afresh rather than take up that stale,
// broken stretch and its data error.
TEST_F(CompleteCapture, AStreamLeftOnByAnEndedProcessIsStartedAfresh) {
    // A FIFO smaller than the capture, so that what it kept from before
    // would show in the file, and still most of a second of the stream, so
    // that a loaded machine loses nothing during the capture itself.
    sim::WorldConfig world = SlowWorld(10);
    world.boards.at(0).data.fifoBytes = 8u << 20;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    {
        platform::Handle const device = sim::test::OpenBoard(0);
        ASSERT_NE(device, platform::kInvalidHandle);
        std::uint8_t* const bar0 = sim::test::MapBar(device, 0);
        ASSERT_NE(bar0, nullptr);
        sim::test::Dev().Write32(bar0 + reg::kCaptureControl, reg::kCaptureStreamEnable);
        sim::test::Dev().CloseHandle(device);  // a driver stops the channels of a closed handle, not the stream
    }
    // Long enough for the source to fill the FIFO at 10 MB/s and more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::filesystem::path const file = File("after-killed.bin");
    RunResult const run = Capture(Args(0, 2, 1, 0, file.string()));
    EXPECT_EQ(run.result, 6) << run.output;
    EXPECT_FALSE(std::filesystem::exists(ErrorLog())) << run.output;
    Bytes const bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), 2 * kBuffer);
    EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
    EXPECT_TRUE(CountingGaps(bytes).empty());
    ExpectEverythingReleased();
}

TEST_F(CompleteCapture, EachModeWritesTheReferenceRepackingOfTheStream) {
    struct Case {
        int mode;
        sim::DataPattern pattern;
    };
    Case const cases[] = {{0, sim::DataPattern::Random},  {1, sim::DataPattern::Random},
                          {2, sim::DataPattern::Random},  {3, sim::DataPattern::Random},
                          {-1, sim::DataPattern::Random}, {4, sim::DataPattern::Counter}};
    int const buffers = 3;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld(c.pattern)));
        std::filesystem::path const file = File("mode.bin");
        RunResult const run = Capture(Args(c.mode, buffers, 0, 0, file.string()));
        EXPECT_EQ(run.result, 2 * buffers + 2);
        Bytes const bytes = ReadFile(file);
        Bytes const expected = ExpectedFile(c.mode, c.pattern, buffers);
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(bytes == expected);
        ExpectEverythingReleased();
    }
}

// On a paced board the halves complete one by one as the source produces
// them, so the last half 0 waits, un-re-armed, while the final half 1 is
// still coming: it must not be copied a second time in its place.
TEST_F(CompleteCapture, APacedBoardsLastHalvesAreEachCopiedOnce) {
    // A rate an instrumented build on two busy cores still keeps up with,
    // and a FIFO of seconds of it: nothing is lost on a loaded machine.
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).data.rateMBps = 25;
    world.boards.at(0).data.fifoBytes = 64u << 20;
    for (int buffers : {1, 2, 5}) {
        SCOPED_TRACE(buffers);
        // A fresh board: a capture that ran to its end leaves the stream on,
        // and the next would begin where the source then is.
        ASSERT_NO_FATAL_FAILURE(Use(world));
        std::filesystem::path const file = File("paced.bin");
        RunResult const run = Capture(Args(0, buffers, 1, 0, file.string()));
        EXPECT_EQ(run.result, 2 * buffers + 2) << run.output;
        Bytes const bytes = ReadFile(file);
        ASSERT_EQ(bytes.size(), buffers * kBuffer);
        EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
        EXPECT_TRUE(CountingGaps(bytes).empty());
    }
}

TEST_F(CompleteCapture, SizeZeroOrNegativeReportsTheBoardAndCreatesNoFile) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    for (int size : {0, -1, -100}) {
        SCOPED_TRACE(size);
        std::filesystem::path const file = File("none.bin");
        RunResult const run = Capture(Args(0, size, 1, 1, file.string()));
        EXPECT_EQ(run.result, 0);
        EXPECT_NE(run.output.find("Link width negotiated   : x8"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("S/G DMA"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(file));
        ExpectEverythingReleased();
    }
}

// A size whose end count does not fit 32 bits starts the channel and the
// writer, skips the loop and reports; nothing is copied.
TEST_F(CompleteCapture, ASizeWhoseEndCountWrapsSkipsTheLoop) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    for (int size : {(1 << 30) - 1, 0x7FFFFFFF}) {
        SCOPED_TRACE(size);
        std::filesystem::path const file = File("wrap.bin");
        RunResult const run = Capture(Args(0, size, 1, 1, file.string()));
        EXPECT_EQ(run.result, 0);
        EXPECT_NE(run.output.find("\nElapsed time for data transfer: "), std::string::npos);
        EXPECT_EQ(std::filesystem::file_size(file), 0u);
        ExpectEverythingReleased();
    }
}

// ---- data errors ----------------------------------------------------------

// A board whose capture logic reports a data error at every look: the
// status read of the library answers with the error bit set.
std::atomic<std::uint32_t> statusReads{0};
std::uint32_t ErrorEveryTime(void const volatile* address) {
    std::uint32_t value = platform::defaultDeviceCalls.Read32(address);
    void* const bar0 = board::libraryState.barAddresses != nullptr ? board::libraryState.barAddresses[0][0] : nullptr;
    if (bar0 != nullptr && address == static_cast<std::uint8_t const volatile*>(bar0) + reg::kCaptureStatus) {
        statusReads.fetch_add(1);
        value |= reg::kCaptureStatusDataError;
    }
    return value;
}

using DataErrors = CaptureTest;

TEST_F(DataErrors, HaltingAtTheFirstCopiedHalfReturnsTwoWithNothingWrittenAndLogsErr) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    platform::deviceCalls.Read32 = ErrorEveryTime;
    std::filesystem::path const file = File("halt.bin");
    RunResult const run = Capture(Args(0, 4, 1, 1, file.string()));
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_NE(run.output.find("Transfer halted due to data error. Try reducing the bandwidth or bit-depth.\n"),
              std::string::npos)
        << run.output;
    // One error of no copied half: the share divides by zero.
    EXPECT_NE(run.output.find("1 (inf%) errors detected in data stream.\n"), std::string::npos) << run.output;
    EXPECT_EQ(ReadText(ErrorLog()), "Err");
    ExpectEverythingReleased();
}

// Tolerated errors are counted once per half, the first 256 timed, and
// every flagged half still written.
TEST_F(DataErrors, ToleratedErrorsAreCountedTimedUpTo256AndTheirHalvesKept) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    platform::deviceCalls.Read32 = ErrorEveryTime;
    int const buffers = 130;  // 260 copied halves
    RunResult const run = Capture(Args(0, buffers, 0, 1, support::NullDevicePath()));
    EXPECT_EQ(run.result, 2 * buffers + 2);
    EXPECT_NE(run.output.find("260 (100.00%) errors detected in data stream.\n"), std::string::npos) << run.output;
    std::string const log = ReadText(ErrorLog());
    std::vector<double> times;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t const end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every time ends its line";
        std::string line = log.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a text file on Windows
        ASSERT_EQ(line.size() - line.find('.'), 4u) << line;        // three decimals
        times.push_back(std::stod(line));
        at = end + 1;
    }
    ASSERT_EQ(times.size(), 256u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]);
    EXPECT_GE(times.front(), 0.0);
    ExpectEverythingReleased();
}

// The board raises the data error as it completes each half listed. An
// error of a warm-up half (0 or 1) is cleared by the re-arm at the second
// one, before any half is checked: the capture is clean.
TEST_F(DataErrors, ErrorHalvesOfTheBoardAreCountedAndTheirDataStillWritten) {
    struct Case {
        char const* name;
        std::vector<std::uint64_t> halves;
        std::uint64_t raised;  // by the board: an error already standing is not raised again
        int errors;
        char const* countLine;  // null: none
    };
    Case const cases[] = {
        // Three halves apart: an error is seen at its own half's check or
        // the one before, so none can merge with the next.
        {"three copied halves", {4, 7, 10}, 3, 3, "3 (25.00%) errors detected in data stream.\n"},
        {"the first warm-up half", {0}, 1, 0, nullptr},
        {"the second warm-up half", {1}, 1, 0, nullptr},
        {"both warm-up halves", {0, 1}, 1, 0, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        sim::WorldConfig world = LosslessWorld();
        world.boards.at(0).data.errorHalves = c.halves;
        ASSERT_NO_FATAL_FAILURE(Use(world));
        std::filesystem::path const file = File("errors.bin");
        std::filesystem::remove(ErrorLog());
        RunResult const run = Capture(Args(0, 6, 0, 1, file.string()));
        EXPECT_EQ(run.result, 14);
        if (c.countLine != nullptr)
            EXPECT_NE(run.output.find(c.countLine), std::string::npos) << run.output;
        else
            EXPECT_EQ(run.output.find("errors detected"), std::string::npos) << run.output;
        Bytes const bytes = ReadFile(file);
        ASSERT_EQ(bytes.size(), 6 * kBuffer);
        EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4);
        EXPECT_TRUE(CountingGaps(bytes).empty());
        EXPECT_EQ(sim::Stats(0).dataErrors, c.raised);
        if (c.errors > 0) {
            std::string const log = ReadText(ErrorLog());
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.errors);
        } else {
            EXPECT_FALSE(std::filesystem::exists(ErrorLog()));
        }
        ExpectEverythingReleased();
    }
}

// Whatever stands at the log's name that is not a regular file is left as
// it was, and the capture tells at once that it could not write the log: a
// named pipe would swallow the times (or hold the open until a reader came),
// a link would carry them to a file the link's maker chose. A regular file
// of an earlier session is replaced.
TEST_F(DataErrors, AnErrorLogNameThatIsNoRegularFileIsRefusedAtOnceAndLeftAsItWas) {
    struct Case {
        char const* name;
        std::function<bool()> plant;   // false: the system has no such thing
        std::function<void()> expect;  // on what stands there afterwards
        bool written;                  // the log is written
        char const* folder = nullptr;  // the temporary folder, below the test's, during RunStream
    };
    std::filesystem::path const log = ErrorLog();
    std::filesystem::path const target = File("target.txt");
    auto const plantTarget = [&] {
        std::ofstream(target, std::ios::binary) << "someone else's";
        return true;
    };
    auto const linkTo = [&](std::filesystem::path const& to) {
        std::error_code error;
        std::filesystem::create_symlink(to, log, error);
        return !error;
    };
    Case const cases[] = {
        {"a named pipe without a reader", [&] { return support::MakeFifo(log.string()); },
         [&] { EXPECT_TRUE(std::filesystem::is_fifo(log)); }, false},
        {"a link to another file", [&] { return plantTarget() && linkTo(target); },
         [&] { EXPECT_EQ(ReadText(target), "someone else's"); }, false},
        {"a link to nothing", [&] { return linkTo(File("nowhere.txt")); },
         [&] { EXPECT_FALSE(std::filesystem::exists(File("nowhere.txt"))); }, false},
        {"a folder", [&] { return std::filesystem::create_directory(log); },
         [&] { EXPECT_TRUE(std::filesystem::is_directory(log)); }, false},
        {"a missing temporary folder", [] { return true; },
         [&] { EXPECT_FALSE(std::filesystem::exists(folder_ / "missing")); }, false, "missing"},
        {"an older, longer log",
         [&] {
             std::ofstream(log, std::ios::binary) << "0.001\n0.002\n0.003\n";
             return true;
         },
         [&] { EXPECT_EQ(ReadText(log), "Err"); }, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(log);
        std::filesystem::remove(target);
        if (!c.plant()) continue;
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
        platform::deviceCalls.Read32 = ErrorEveryTime;
        std::string const separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
        // Pointed elsewhere only once the test's output capture has its own
        // temporary file.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        if (c.folder != nullptr) support::UseTempFolder((folder_ / c.folder).string() + separator);
        int const result = RunStream(Args(0, 4, 1, 0, File("halt.bin").string()).c_str());
        support::UseTempFolder(folder_.string() + separator);
        std::fflush(stdout);
        RunResult const run{result, ::testing::internal::GetCapturedStdout()};
        platform::deviceCalls = platform::defaultDeviceCalls;
        EXPECT_EQ(run.result, 2);
        bool const told = run.output.find("Could not open error list file.\n") != std::string::npos;
        EXPECT_EQ(told, !c.written) << run.output;
        c.expect();
        ExpectEverythingReleased();
    }
}

// A board paced faster than the host takes its halves loses data in its
// FIFO: the errors are reported, and the counting pattern breaks only next
// to a flagged half, by whole 16-byte FIFO words. The host is late with
// every third half: its copy into the ring waits first.
std::vector<bool> flaggedChecks;  // one per CaptureStatus read after the set-up's
std::uint32_t RecordTheChecks(void const volatile* address) {
    std::uint32_t const value = platform::defaultDeviceCalls.Read32(address);
    void* const bar0 = board::libraryState.barAddresses != nullptr ? board::libraryState.barAddresses[0][0] : nullptr;
    if (bar0 != nullptr && address == static_cast<std::uint8_t const volatile*>(bar0) + reg::kCaptureStatus &&
        statusReads.fetch_add(1) > 0)
        flaggedChecks.push_back((value & reg::kCaptureStatusDataError) != 0);
    return value;
}
std::atomic<int> copies{0};
void SlowCopy(void const* half) {
    if (copies.fetch_add(1) % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    engine::defaultCaptureResources.CopyHalf(half);
}

TEST_F(DataErrors, APacedBoardFasterThanTheHostLosesWholeFifoWordsNextToFlaggedHalves) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).data.fifoBytes = 64u << 10;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    statusReads = 0;
    copies = 0;
    flaggedChecks.clear();
    platform::deviceCalls.Read32 = RecordTheChecks;
    engine::captureResources.CopyHalf = SlowCopy;
    std::filesystem::path const file = File("paced.bin");
    int const buffers = 8;
    RunResult const run = Capture(Args(0, buffers, 0, 1, file.string()));
    EXPECT_EQ(run.result, 2 * buffers + 2);
    ASSERT_EQ(flaggedChecks.size(), 2u * buffers);
    EXPECT_NE(run.output.find("errors detected in data stream."), std::string::npos) << run.output;
    Bytes const bytes = ReadFile(file);
    ASSERT_EQ(bytes.size(), buffers * kBuffer);
    std::vector<Gap> const gaps = CountingGaps(bytes);
    EXPECT_FALSE(gaps.empty());
    int told = 0;
    for (Gap const& gap : gaps) {
        std::uint64_t const half = gap.offset / kHalf;
        bool const wholeWords = gap.bytesSkipped > 0 && gap.bytesSkipped % 16 == 0;
        // The first half kept may lose data before the warm-up's re-arm
        // pulse, which clears the errors of the stream's start with it.
        bool const nextToAnError = half == 0 || flaggedChecks[half] || flaggedChecks[half - 1];
        if (wholeWords && nextToAnError) continue;
        ADD_FAILURE() << "gap of " << gap.bytesSkipped << " bytes at byte " << gap.offset << " in half " << half
                      << (nextToAnError ? "" : ", next to no flagged half");
        if (++told == 5) break;
    }
}

// ---- the set-up's failures ------------------------------------------------

using SetUpFailure = CaptureTest;

TEST_F(SetUpFailure, AnOutputPathThatCannotBeOpenedReleasesEverything) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::string const path = File("missing").string() + "/out.bin";
    RunResult const run = Capture(Args(0, 1, 1, 0, path));
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.output.find("\nCould not open file. (" + path + ")\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Elapsed"), std::string::npos);
    // CaptureControl is reset: the set-up left it on.
    EXPECT_EQ(sim::PeekRegister(0, reg::kCaptureControl), 0u);
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

// A named pipe that nobody reads: the open does not wait for a reader that
// may never come, with the board's stream on; the capture is refused as a
// path that cannot be opened. Windows has no such pipe in a folder; there a
// pipe name no server has made is the same case.
TEST_F(SetUpFailure, APipeWithoutAReaderIsRefusedAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::string path = File("fifo").string();
    if (!support::MakeFifo(path)) path = "\\\\.\\pipe\\vemo-nobody-" + std::to_string(platform::GetCurrentProcessId());
    RunResult const run = Capture(Args(0, 1, 1, 0, path));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, "\n\nCould not open file. (" + path + ")\n");
    EXPECT_EQ(sim::PeekRegister(0, reg::kCaptureControl), 0u);
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

// A stop request at each driver command of a session in turn, as a host's
// other thread may make it at any moment: one made before the output is
// opened ends the session there, quietly, with 0 and no file; one made
// later ends the capture with whole halves. Every session leaves nothing
// held, and the next one runs.
std::atomic<int> commandsLeft{0};
std::atomic<bool> stoppedBeforeTheOutput{false};
std::filesystem::path stopFile;
int StopAtACommand(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                   std::uint32_t outSize, std::uint32_t* returned, void* overlapped) {
    if (commandsLeft.fetch_sub(1) == 1) {
        stoppedBeforeTheOutput = !std::filesystem::exists(stopFile);
        StopStream();
    }
    return platform::defaultDeviceCalls.DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

TEST_F(SetUpFailure, AStopDuringTheSetUpEndsTheSessionAtOnce) {
    stopFile = File("stopped.bin");
    int quietEnds = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
        std::filesystem::remove(stopFile);
        commandsLeft = n;
        stoppedBeforeTheOutput = false;
        platform::deviceCalls.DeviceIoControl = StopAtACommand;
        RunResult const run = Capture(Args(0, 1, 1, 1, stopFile.string()));
        platform::deviceCalls = platform::defaultDeviceCalls;
        bool const stopped = commandsLeft.load() <= 0;
        if (stopped && stoppedBeforeTheOutput) {
            ++quietEnds;
            EXPECT_EQ(run.result, 0) << run.output;
            EXPECT_FALSE(std::filesystem::exists(stopFile));
            EXPECT_EQ(run.output.find("Elapsed"), std::string::npos) << run.output;
        } else if (run.result >= 2) {
            ExpectWholeHalves(stopFile, run.result);
        }
        ExpectEverythingReleased();
        if (!stopped || !stoppedBeforeTheOutput) break;
    }
    EXPECT_GT(quietEnds, 3);
    ExpectANewCaptureWorks();
}

// A driver whose page list joins pages gives fewer descriptors than the
// loop's two halves of 512 pages: the buffer is refused, not polled at the
// wrong places.
TEST_F(SetUpFailure, ABufferNotDescribedPageByPageIsRefused) {
    sim::WorldConfig world = LosslessWorld();
    world.driver.pageEntryBytes = 8192;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    std::filesystem::path const file = File("joined.bin");
    RunResult const run = Capture(Args(0, 1, 1, 0, file.string()));
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.output.find("Failed to allocate write buffer.\n"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(file));
    ExpectEverythingReleased();
}

void* NoRing(std::size_t, std::size_t) { return nullptr; }
bool NoWriter(std::thread&) { return false; }

TEST_F(SetUpFailure, ARingOrAWriterThatCannotBeHadEndsTheCaptureWithAMessage) {
    struct Case {
        char const* name;
        engine::CaptureResources resources;
        char const* message;
    };
    engine::CaptureResources noRing = engine::defaultCaptureResources;
    noRing.AllocateRing = NoRing;
    engine::CaptureResources noWriter = engine::defaultCaptureResources;
    noWriter.StartWriter = NoWriter;
    Case const cases[] = {
        {"ring", noRing, "Failed to allocate the 1 GiB ring buffer.\n"},
        {"writer", noWriter, "Failed to start the disk writer thread.\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
        engine::captureResources = c.resources;
        RunResult const run = Capture(Args(0, 1, 1, 1, File("x.bin").string()));
        engine::captureResources = engine::defaultCaptureResources;
        EXPECT_EQ(run.result, 0);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Elapsed"), std::string::npos);
        ExpectEverythingReleased();
        ExpectANewCaptureWorks();
    }
}

// The refused capture leaves the board's stream to the process that has the
// channel: no bandwidth of its own, no re-arm that would clear a data error
// the running capture has not seen yet.
TEST_F(SetUpFailure, AChannelClaimedByAnotherProcessIsRefusedAndTheNextCaptureWorks) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    std::unique_ptr<support::ChildProcess> child = support::StartChild(lockObjects);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(support::Ask(*child, "create"), "ok");
    ASSERT_EQ(support::Ask(*child, "acquire dma_lock.0.0"), "true");
    sim::ClearRegisterWrites();
    std::filesystem::path const file = File("refused.bin");
    RunResult const run = Capture(Args(0, 1, 1, 0, file.string(), 50));
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.output.find("Failed to program DMA engine.\n"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(file));
    for (sim::RegisterWrite const& w : sim::RegisterWrites(0))
        EXPECT_NE(w.offset, reg::kCaptureControl) << "written " << w.value;
    EXPECT_EQ(support::Ask(*child, "held dma_lock.0.0"), "true");
    child.reset();
    ExpectEverythingReleased();
    ExpectANewCaptureWorks();
}

// A device that refuses every write: the file loses every byte, the long
// capture ends at its first half, as after a stop, with the halves it
// counted by then (the one that failed and at most a ring's more), and one
// line tells how much was lost, why and where the file ends.
TEST_F(SetUpFailure, AFailedWriteIsToldWithTheBytesLostTheReasonAndTheFilesEnd) {
    if (support::FullDevicePath().empty()) GTEST_SKIP() << "no device that refuses writes";
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        RunResult const run = Capture(Args(0, 2000, 1, verbose, support::FullDevicePath()));
        EXPECT_GE(run.result, 3);
        EXPECT_LE(run.result, 2 + engine::kSessionSlotCount);
        std::string const line = "Failed to write " +
                                 std::to_string(static_cast<std::uint64_t>(run.result - 2) * kHalf) + " bytes to " +
                                 support::FullDevicePath() + ": " + std::strerror(ENOSPC) +
                                 ". The file ends at byte 0, after 0 whole halves.\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
        if (verbose != 0) {
            EXPECT_NE(run.output.find("0.000 MB written to "), std::string::npos) << run.output;
        }
        ExpectEverythingReleased();
    }
}

// The third half's write gets a quarter of it out and fails, and the writes
// after it would succeed again (a disk that had room once more): the file
// holds the first two halves, whole and in order, and nothing after them;
// the capture ends there or at its own end, whichever comes first.
std::atomic<int> outputWrites{0};
std::size_t ThirdWriteFails(void const* bytes, std::size_t count, std::FILE* file) {
    if (outputWrites.fetch_add(1) != 2) return std::fwrite(bytes, 1, count, file);
    std::size_t const put = std::fwrite(bytes, 1, count / 4, file);
    errno = ENOSPC;
    return put;
}

TEST_F(SetUpFailure, AFileWhoseWriteFailsHoldsTheWholeHalvesBeforeItAndNothingAfter) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    outputWrites = 0;
    engine::captureResources.WriteOutput = ThirdWriteFails;
    std::filesystem::path const file = File("filled.bin");
    RunResult const run = Capture(Args(0, 4, 1, 0, file.string()));
    EXPECT_GE(run.result, 5);
    EXPECT_LE(run.result, 10);
    EXPECT_EQ(outputWrites.load(), 3);
    std::string const line = "Failed to write " + std::to_string(static_cast<std::uint64_t>(run.result - 4) * kHalf) +
                             " bytes to " + file.string() + ": " + std::strerror(ENOSPC) +
                             ". The file ends at byte 4194304, after 2 whole halves.\n";
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    ExpectWholeHalves(file, 4);
    ExpectEverythingReleased();
}

// The span between two points of the capture clock is the monotonic one,
// whatever their calendar times say across midnight.
TEST(CaptureClock, SpansAcrossMidnightAreMeasuredOnTheMonotonicClock) {
    engine::CaptureClock before{}, after{};
    before.wall = {2026, 12, 4, 24, 23, 59, 59, 900};
    after.wall = {2026, 12, 5, 25, 0, 0, 0, 150};
    before.monotonic = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
    after.monotonic = before.monotonic + std::chrono::milliseconds(250);
    EXPECT_DOUBLE_EQ(engine::ElapsedSeconds(before, after), 0.25);
}

TEST(BandwidthCode, ClampsToFiftyAndTwoHundredAndTruncates) {
    std::pair<int, std::uint32_t> const cases[] = {{0, 15},  {-5, 15},  {49, 15}, {50, 15}, {55, 14},
                                                   {60, 14}, {100, 10}, {150, 5}, {185, 1}, {190, 1},
                                                   {195, 0}, {200, 0},  {201, 0}, {1000, 0}};
    for (auto const& [bandwidth, code] : cases) EXPECT_EQ(engine::BandwidthCode(bandwidth), code) << bandwidth;
}

}  // namespace
}  // namespace capturetest
