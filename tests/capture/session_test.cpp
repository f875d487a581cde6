// The session around a capture: the board list, the prompt and the answer
// read from standard input, and the results when the library cannot be
// opened or finds no board.
#include "capture_fixture.h"
#include "platform/console_control.h"

namespace capturetest {
namespace {

sim::BoardConfig BoardAt(std::uint32_t bus, std::uint32_t lanes) {
    sim::BoardConfig board = LosslessWorld().boards.at(0);
    board.bus = bus;
    board.link.width = lanes;
    return board;
}

class Session : public CaptureTest {
protected:
    // Standard input holds text for the prompt.
    void Answer(std::string const& text) {
        std::filesystem::path const input = File("stdin.txt");
        std::ofstream(input, std::ios::binary) << text;
        ASSERT_NE(std::freopen(input.string().c_str(), "r", stdin), nullptr);
    }
    void UseThreeBoards() {
        sim::WorldConfig world = LosslessWorld();
        world.boards = {BoardAt(3, 8), BoardAt(4, 4), BoardAt(5, 2)};
        ASSERT_NO_FATAL_FAILURE(Use(world));
    }
};

TEST_F(Session, WithThreeBoardsTheAnswerPicksTheBoardThatCaptures) {
    ASSERT_NO_FATAL_FAILURE(UseThreeBoards());
    ASSERT_NO_FATAL_FAILURE(Answer("2\n"));
    std::filesystem::path const file = File("board2.bin");
    RunResult const run = Capture(Args(0, 1, 1, 1, file.string()));
    EXPECT_EQ(run.result, 4);
    EXPECT_NE(
        run.output.find("Number of VEMO boards   : 3 [0]->03:00.0 [1]->04:00.0 [2]->05:00.0 \nSelect Board(0-2): "),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Link width negotiated   : x2"), std::string::npos) << run.output;
    EXPECT_EQ(sim::Stats(0).bytesDelivered, 0u);
    EXPECT_EQ(sim::Stats(1).bytesDelivered, 0u);
    EXPECT_GE(sim::Stats(2).bytesDelivered, 2 * kBuffer);
    EXPECT_EQ(ReadFile(file).size(), kBuffer);
    ExpectEverythingReleased();
}

TEST_F(Session, AnAnswerThatIsNoBoardIndexIsRefused) {
    // A number beyond 32 bits is refused, not cut to a board's index.
    for (char const* answer : {"3\n", "x\n", "-1\n", "", "4294967296\n", "4294967297\n"}) {
        SCOPED_TRACE(answer);
        ASSERT_NO_FATAL_FAILURE(UseThreeBoards());
        ASSERT_NO_FATAL_FAILURE(Answer(answer));
        std::filesystem::path const file = File("refused.bin");
        // Not verbose: the prompt and the refusal are printed all the same.
        RunResult const run = Capture(Args(0, 1, 1, 0, file.string()));
        EXPECT_EQ(run.result, -5);
        EXPECT_EQ(run.output, "\nSelect Board(0-2): Incorrect board index!\n");
        EXPECT_FALSE(std::filesystem::exists(file));
        ExpectEverythingReleased();
    }
}

// A console event or a stop request while the prompt waits for an answer:
// the wait ends, the session closes the library itself and ends with the
// prompt's own refusal (or, when the request came before the prompt, with 0
// and no prompt), and nothing after it reads the library the event closed.
// A console event returns only once the session is over.
TEST_F(Session, AConsoleEventOrAStopAtThePromptEndsTheSessionThere) {
    struct Case {
        char const* name;
        std::function<void()> interrupt;
        bool consoleEvent;
    };
    Case const cases[] = {
        {"Ctrl+C", [] { EXPECT_TRUE(platform::DispatchConsoleEvent(platform::kCtrlCEvent)); }, true},
        {"console close", [] { EXPECT_TRUE(platform::DispatchConsoleEvent(platform::kCtrlCloseEvent)); }, true},
        {"StopStream", [] { StopStream(); }, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(UseThreeBoards());
        support::PipedStandardInput input;
        ASSERT_TRUE(input.ok());
        std::filesystem::path const file = File("prompted.bin");
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        BackgroundCapture capture(Args(0, 1, 1, 1, file.string()));
        ASSERT_TRUE(WaitUntil(LibraryStarted));
        c.interrupt();
        if (c.consoleEvent) {
            EXPECT_FALSE(LibraryStarted());
        }
        // Should the session still wait, the answer lets it go on, and the
        // checks below see what it does with the closed library.
        input.Write("1\n");
        int const result = capture.Join();
        std::fflush(stdout);
        std::string const output = ::testing::internal::GetCapturedStdout();
        std::string const refusal = "\nSelect Board(0-2): Incorrect board index!\n";
        if (output.find("Select Board") != std::string::npos) {
            EXPECT_EQ(result, -5);
            ASSERT_GE(output.size(), refusal.size());
            EXPECT_EQ(output.substr(output.size() - refusal.size()), refusal);
        } else {
            EXPECT_EQ(result, 0) << output;
        }
        EXPECT_EQ(output.find("Version of API"), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(file));
        ExpectEverythingReleased();
    }
}

TEST_F(Session, OneBoardIsTakenWithoutAPrompt) {
    ASSERT_NO_FATAL_FAILURE(Use(LosslessWorld()));
    RunResult const run = Capture(Args(0, 0, 1, 0, File("x.bin").string()));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, "\n");
}

TEST_F(Session, NoDriverOrNoBoardAnswerWithTheirCodes) {
    struct Case {
        char const* name;
        sim::WorldConfig world;
        int result;
        char const* message;
    };
    sim::WorldConfig noDriver = LosslessWorld();
    noDriver.driver.present = false;
    sim::WorldConfig noBoard = LosslessWorld();
    noBoard.boards.clear();
    // A device of the driver's class that is not one of ours, and one of
    // ours that is disabled: the driver answers, no board is counted.
    sim::WorldConfig noneCounted = LosslessWorld();
    noneCounted.boards.at(0).vendorId = 0x10EE;
    noneCounted.boards.push_back(LosslessWorld().boards.at(0));
    noneCounted.boards.back().bus = 4;
    noneCounted.boards.back().configFlags = 1;
    Case const cases[] = {
        {"no driver", noDriver, -3, "Failed to initialize Ostrel API.\n"},
        {"no board", noBoard, -3, "Failed to initialize Ostrel API.\n"},
        {"no board counted", noneCounted, -4, "VEMO PCIe Board not found.\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Use(c.world));
        RunResult const run = Capture(Args(0, 1, 1, 1, File("x.bin").string()));
        EXPECT_EQ(run.result, c.result);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(File("x.bin")));
        ExpectEverythingReleased();
    }
}

}  // namespace
}  // namespace capturetest
