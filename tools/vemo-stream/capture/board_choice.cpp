/*
 * Settles which board a capture may ask for by first running the library once with an empty
 * session and the board index as its prompt answer. The check captures what the library prints,
 * and the judging function turns the return code and that text into a status and a line for the
 * user. Only a passing check yields an object; it watches for Ctrl+C in the gap before the capture
 * and, when armed, puts the same answer in standard input again.
 */
#include "capture/board_choice.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "capture/request.h"
#include "capture/verdict.h"
#include "library/text_passing.h"

namespace vemo {

namespace {

// "there are 3 boards, 0 to 2: 0 (03:00.0), 1 (04:00.0), 2 (05:00.0)"
std::string BoardsFound(LibraryReport const& report) {
    // The count is read without a test, so call this only once the report is known to hold one;
    // JudgeBoardCheck tests it first.
    unsigned const count = *report.boardCount;
    std::string text = count == 1
                           ? "there is one board: "
                           : "there are " + std::to_string(count) + " boards, 0 to " + std::to_string(count - 1) + ": ";
    for (unsigned i = 0; i < count; ++i) text += (i > 0 ? ", " : "") + BoardName(i, report);
    return text;
}

}  // namespace

std::string BoardIndexProblem(std::string const& text) {
    bool digits = !text.empty();
    // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can be.
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits) return "expected a board index, a whole number 0 or more, not \"" + text + "\"";
    std::uint64_t value = 0;
    for (char c : text) {
        // Testing after each digit stops the loop before 64 bits can wrap: 4294967295 passes,
        // 4294967296 is refused at its last digit.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX) return "board index " + text + " is more than any board list holds";
    }
    return {};
}

// The order of the tests decides the message. A -5 with an index past the list is a wrong index; a
// -5 with a valid one can then only mean a stop at the prompt.
BoardCheck JudgeBoardCheck(unsigned board, int result, LibraryReport const& report,
                           std::string const& lockObjectsInTheWay) {
    std::string const returned = "RunStream returned " + std::to_string(result);
    // With one board the library takes board 0 whatever the answer; with
    // more it refuses the index itself (-5).
    if (report.boardCount && board >= *report.boardCount && (result == 0 || result == -5))
        return {kExitUsage, "capture: --board " + std::to_string(board) + " names no board: " + BoardsFound(report) +
                                "; nothing was captured"};
    // A result of 0 alone is not enough, since a stopped session returns 0 too; the board's own
    // report must have arrived.
    if (result == 0 && report.boardCount && report.boardReported) return {kExitOk, {}};
    if (result == -5)
        return {kExitNotSetUp, "no capture: the board check was stopped (Ctrl+C) at the board prompt (" + returned +
                                   "); nothing was written"};
    if (result == 0)
        return {kExitNotSetUp, "no capture: the board check ended before it reported board " + std::to_string(board) +
                                   " (" + returned + ": stopped, as by Ctrl+C); nothing was written"};
    std::string text =
        "no capture: the board check failed: " + returned + ": " + NotSetUpMeaning(6, result, lockObjectsInTheWay);
    if (!report.setUpFailure.empty()) text += " (the library says \"" + report.setUpFailure + "\")";
    return {kExitNotSetUp, text + "; nothing was written"};
}

std::unique_ptr<ChosenBoard> ChosenBoard::Check(Exports const& exports, unsigned board, BoardCheck& check) {
    // A session of size 0 opens no file; the name is the check's own all the
    // same, never the user's output.
    CaptureRequest const request{0, 0, 200, false, true, "vemo-stream-board-check"};
    std::string const args = ArgumentString(request);
    LibraryText text(true, request.path);
    text.Silence();
    std::string error;
    std::unique_ptr<LibraryOutput> output = LibraryOutput::Open(text, true, error);
    if (!output) {
        check = {kExitNotSetUp, "no capture: the board check's report cannot be read: " + error};
        return nullptr;
    }
    std::unique_ptr<StandardInputAnswer> answer = StandardInputAnswer::Open(std::to_string(board), error);
    if (!answer) {
        // The library's output is already being captured here, so it is released before giving up.
        output->Close();
        check = {kExitNotSetUp, "no capture: " + error};
        return nullptr;
    }
    int const result = exports.runStream(args.c_str());
    // From here a Ctrl+C is the host's to note, until the capture begins.
    std::unique_ptr<ChosenBoard> chosen(new ChosenBoard(board));
    answer.reset();
    output->Close();
    // The report is taken only after the output is closed. The lock objects are looked up for -3
    // alone.
    check = JudgeBoardCheck(board, result, text.Report(), result == -3 ? LockObjectsInTheWay() : std::string());
    if (check.status != kExitOk) return nullptr;
    return chosen;
}

// The answer is kept in the object, so the object must live until the capture's prompt has been
// answered.
bool ChosenBoard::Arm(std::string& why) {
    if (watch_->End()) {
        why = "no capture: stopped (Ctrl+C) after the board check, before the capture began; nothing was written";
        return false;
    }
    answer_ = StandardInputAnswer::Open(std::to_string(index_), why);
    if (!answer_) why = "no capture: " + why;
    return answer_ != nullptr;
}

}  // namespace vemo
