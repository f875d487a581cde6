// Every fault at every call: each call the stand-in can fail (the driver
// commands, the SetupAPI calls, opening and closing a device) fails at its
// 1st, 2nd, ... matching call in turn, until a run passes with the fault
// never reached, across a whole session (start-up, board report, a short
// capture, shutdown) and across PCI_Status. Each run must end with the
// result its messages tell, release everything, and leave the next session
// of the process working.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "board/driver_protocol.h"
#include "capture_fixture.h"
#include "support/lock_support.h"
#include "sim/inspection.h"

namespace capturetest {
namespace {

namespace proto = board::proto;

constexpr std::uint32_t kInjected = 1117;  // ERROR_IO_DEVICE: no step produces it by itself
// More calls of one kind than any session makes: a loop that reaches it has
// lost its end.
constexpr std::uint32_t kCallBound = 2000;

// The driver command a call is, or 0 for the SetupAPI and handle calls.
std::uint32_t CodeOf(sim::Call call) {
    for (std::uint32_t code :
         {proto::kVemoReadConfig, proto::kVemoGetResourceInfo, proto::kVemoAllocDmaMemory, proto::kVemoFreeDmaMemory,
          proto::kVemoLockPageList, proto::kVemoClearPageList, proto::kVemoGetDriverVersion, proto::kVemoUserModeAdd,
          proto::kVemoUserModeRemove, proto::kVemoCancelWait})
        if (sim::CallOfCode(code) == call) return code;
    return 0;
}

bool Has(std::string const& text, char const* part) { return text.find(part) != std::string::npos; }

class FaultTable : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        // A table of the test's own keeps the section alive between sessions,
        // so a slot a session leaves held stays visible to the raw view.
        ownTable_ = locks::SharedLockTable::Create(1);
        raw_ = std::make_unique<support::RawTable>(lockObjects.sectionName());
        ASSERT_TRUE(raw_->ok());
    }
    void TearDown() override {
        raw_.reset();
        locks::SharedLockTable::Destroy(ownTable_);
        CaptureTest::TearDown();
    }

    // The lossless default world, or that with a second board, whose
    // opening after the first gives start-up a board to leave half done.
    static sim::WorldConfig WithBoards(std::uint32_t boards) {
        sim::WorldConfig world = LosslessWorld();
        for (std::uint32_t b = 1; b < boards; ++b) {
            world.boards.push_back(world.boards.front());
            world.boards.back().bus = 3 + b;
        }
        return world;
    }
    // The world of the table: one of the above with the one fault.
    static sim::WorldConfig Faulty(sim::Call call, std::uint32_t nth, std::uint32_t boards = 1) {
        sim::WorldConfig world = WithBoards(boards);
        sim::FaultConfig fault;
        fault.call = call;
        fault.error = kInjected;
        fault.nth = nth;
        world.faults = {fault};
        return world;
    }

    // The fault's count after a run: whether it failed a call, and how many
    // matching calls it saw.
    static sim::FaultCount Counted() {
        std::vector<sim::FaultCount> const counts = sim::FaultCounts();
        return counts.empty() ? sim::FaultCount{0, false} : counts.front();
    }

    // Nothing of the session is held: no handle, locked page, DMA block,
    // device information set, lock registry or channel lock, and the board
    // saw nothing that would have harmed real memory.
    // A release that itself failed leaves its one object: there is nothing
    // else to do with it (the library retries nothing), and the world's end
    // frees it before the next session.
    void ExpectNothingHeld(std::string const& what, std::optional<sim::Call> failedRelease = std::nullopt) {
        EXPECT_EQ(TransferringData(), 0) << what;
        EXPECT_EQ(board::libraryState.lockRegistry, nullptr) << what;
        sim::ResourceCounts const left = sim::Resources();
        EXPECT_EQ(left.handles, failedRelease == sim::Call::CloseHandle ? 1u : 0u) << what;
        EXPECT_EQ(left.pageLocks, 0u) << what;
        EXPECT_EQ(left.dmaBlocks, 0u) << what;
        EXPECT_EQ(left.deviceInfoSets, failedRelease == sim::Call::SetupDiDestroyDeviceInfoList ? 1u : 0u) << what;
        EXPECT_EQ(raw_->CountHeldBy(platform::GetCurrentProcessId()), 0) << what;
        std::vector<std::string> const anomalies = sim::Anomalies();
        EXPECT_TRUE(anomalies.empty()) << what << ": " << anomalies.front();
    }

    // A failed driver command prints its failure line with the error it got.
    static void ExpectFailureLine(sim::Call call, std::string const& output, std::string const& what) {
        std::uint32_t const code = CodeOf(call);
        if (code == 0) return;
        char line[48];
        std::snprintf(line, sizeof line, "(Cmd=%X, OBA=", static_cast<unsigned>(proto::CommandNumber(code)));
        std::size_t const at = output.find(line);
        ASSERT_NE(at, std::string::npos) << what << "\n" << output;
        EXPECT_NE(output.find("BR=0)=1117 ", at), std::string::npos) << what << "\n" << output;
    }

    std::unique_ptr<support::RawTable> raw_;
    locks::SharedLockTable* ownTable_ = nullptr;
};

std::vector<sim::Call> EveryCall() {
    std::vector<sim::Call> calls;
    for (int i = 0; i < sim::kCallCount; ++i) calls.push_back(static_cast<sim::Call>(i));
    return calls;
}

// The session's result agrees with what it printed: the library not opened
// (-3), no board (-4), the capture not set up (0), or a capture that ran to
// its end with the whole file (4), which is what a failure the session
// tolerates (a report whose register could not be read, say) gives.
void ExpectSessionOutcome(RunResult const& run, std::filesystem::path const& file, std::string const& what) {
    switch (run.result) {
        case -3:
            EXPECT_TRUE(Has(run.output, "Failed to initialize Ostrel API.\n")) << what << "\n" << run.output;
            EXPECT_FALSE(std::filesystem::exists(file)) << what;
            break;
        case -4: EXPECT_TRUE(Has(run.output, "VEMO PCIe Board not found.\n")) << what << "\n" << run.output; break;
        case 0:
            EXPECT_TRUE(Has(run.output, "Failed to allocate write buffer.\n") ||
                        Has(run.output, "Failed to program DMA engine.\n") || Has(run.output, "DMA write error 1\n"))
                << what << "\n"
                << run.output;
            EXPECT_FALSE(Has(run.output, "Elapsed")) << what;
            break;
        case 4: {
            Bytes const bytes = ReadFile(file);
            ASSERT_EQ(bytes.size(), kBuffer) << what;
            EXPECT_EQ(WordAt(bytes, 0), kWarmUpBytes / 4) << what;
            EXPECT_TRUE(CountingGaps(bytes).empty()) << what;
            break;
        }
        default: ADD_FAILURE() << what << ": RunStream returned " << run.result << "\n" << run.output;
    }
}

TEST_F(FaultTable, EveryCallFailingAtEachOfItsCallsInASessionEndsCleanlyAndTheNextSessionWorks) {
    std::filesystem::path const file = File("faulted.bin");
    for (sim::Call const call : EveryCall()) {
        std::uint32_t n = 1;
        for (; n < kCallBound; ++n) {
            std::string const what = std::string(sim::CallName(call)) + " failing at call " + std::to_string(n);
            std::filesystem::remove(file);
            ASSERT_NO_FATAL_FAILURE(Use(Faulty(call, n)));
            RunResult const run = Capture(Args(0, 1, 1, 1, file.string()));
            sim::FaultCount const counted = Counted();
            if (!counted.fired) {
                // The fault was not reached: the session ran as without it.
                EXPECT_EQ(run.result, 4) << what << "\n" << run.output;
                ExpectNothingHeld(what);
                break;
            }
            ExpectFailureLine(call, run.output, what);
            ExpectSessionOutcome(run, file, what);
            ExpectNothingHeld(what, call);
            std::filesystem::remove(file);
            ExpectANewCaptureWorks();
            if (HasFatalFailure()) return;
        }
        EXPECT_LT(n, kCallBound) << sim::CallName(call);
        RecordProperty(sim::CallName(call), static_cast<int>(n - 1));
    }
}

// With one board and with two (RunStream would ask which one to take).
TEST_F(FaultTable, EveryCallFailingAtEachOfItsCallsInPciStatusEndsCleanlyAndTheNextOneWorks) {
    for (std::uint32_t const boards : {1u, 2u})
        for (sim::Call const call : EveryCall()) {
            std::uint32_t n = 1;
            for (; n < kCallBound; ++n) {
                std::string const what = std::to_string(boards) + " board(s), " + sim::CallName(call) +
                                         " failing at call " + std::to_string(n);
                ASSERT_NO_FATAL_FAILURE(Use(Faulty(call, n, boards)));
                std::fflush(stdout);
                ::testing::internal::CaptureStdout();
                float const status = PCI_Status();
                std::fflush(stdout);
                std::string const output = ::testing::internal::GetCapturedStdout();
                sim::FaultCount const counted = Counted();
                ExpectNothingHeld(what, counted.fired ? std::optional(call) : std::nullopt);
                if (!counted.fired) {
                    EXPECT_FLOAT_EQ(status, 4.08f) << what << "\n" << output;
                    break;
                }
                ExpectFailureLine(call, output, what);
                // No driver (the library not opened), no board, or the link: 0.00
                // when a configuration read of the board report failed and said
                // so, since the report then holds all zeros; never a busy answer.
                bool const linkUnread = call == sim::Call::VemoReadConfig && Has(output, "=1117 Failed to read ");
                EXPECT_TRUE(status == -1.0f || status == -2.0f || status == 4.08f || (linkUnread && status == 0.0f))
                    << what << ": " << status << "\n"
                    << output;
                ASSERT_NO_FATAL_FAILURE(Use(WithBoards(boards)));
                EXPECT_FLOAT_EQ(PCI_Status(), 4.08f) << "after " << what;
                ExpectNothingHeld("after " + what);
            }
            EXPECT_LT(n, kCallBound) << sim::CallName(call);
            RecordProperty("PCI_Status." + std::to_string(boards) + "." + sim::CallName(call), static_cast<int>(n - 1));
        }
}

}  // namespace
}  // namespace capturetest
