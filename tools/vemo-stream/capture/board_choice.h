// capture --board N: the answer to the library's board prompt, given on the
// host's side. The library still reads it from standard input, so the host
// puts it there; and since with one board the library takes board 0 without
// asking, an index that names no board is refused before the capture, by a
// board check of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "library/exports.h"
#include "os/signals.h"
#include "os/standard_streams.h"
#include "library/report_reader.h"

namespace vemo {

// Reads a --board value: digits only, at most 32 bits. Empty when it is one;
// otherwise why not.
std::string BoardIndexProblem(std::string const& text);

// What the board check's session tells of `board`: kExitOk when the
// capture may ask for it; otherwise the status and the line for the user. `lockObjectsInTheWay` is said when the library could
// not be opened.
struct BoardCheck {
    ExitStatus status = kExitOk;
    std::string text;
};
BoardCheck JudgeBoardCheck(unsigned board, int result, LibraryReport const& report,
                           std::string const& lockObjectsInTheWay);

class ChosenBoard {
public:
    // Runs the board check: one RunStream request for the board report
    // alone (size 0: the library opens, lists its boards, takes the prompt's
    // answer, prints the chosen board's report and closes, writing no file)
    // with `board` as the answer. Its text is read, never shown. nullptr,
    // with `check` saying why, when the capture must not run.
    static std::unique_ptr<ChosenBoard> Check(Exports const& exports, unsigned board, BoardCheck& check);

    // Puts the answer in standard input for the capture's own prompt; call
    // just before the capture. False, with `why` set, when a Ctrl+C came
    // since the check or standard input cannot be given the answer.
    bool Arm(std::string& why);

    unsigned Index() const { return index_; }

private:
    ChosenBoard(unsigned index) : index_(index), watch_(std::make_unique<InterruptWatch>()) {}

    unsigned index_;
    std::unique_ptr<InterruptWatch> watch_;
    std::unique_ptr<StandardInputAnswer> answer_;
};

}  // namespace vemo
