// The library's text passed on to the user as the report reader reads it:
// all of it at once, or with --quiet only what the library prints whether
// verbose is on or not; the data-error lines marked for colour, and the
// answer standard input gives the board prompt shown after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "library/report_reader.h"

namespace vemo {

// A piece of the library's text to pass on; `red` marks the data-error lines,
// which the library colours through the console (a Windows console loses the
// colour when standard output is a pipe, so its relay sets it again).
// `afterMark`: the bytes were written after the host's mark (see Take).
struct PassedText {
    std::string bytes;
    bool red = false;
    bool afterMark = false;
};

class LibraryText {
public:
    // `quiet`: pass on only what the library prints whether verbose is on or
    // not (its failure messages and the board prompt), none of its report.
    LibraryText(bool quiet, std::string knownPath) : quiet_(quiet), reader_(std::move(knownPath)) {}

    // Passes on nothing at all: the text is only read for its report.
    void Silence() { quiet_ = silent_ = true; }
    // The answer standard input gives the board prompt (--board): shown
    // after the prompt, where the terminal would have echoed a typed one.
    void EchoPromptAnswer(std::string answer) { promptAnswer_ = std::move(answer); }

    // Takes the next bytes the library wrote; returns what to pass on, in
    // order. Not quiet, that is every byte at once, unchanged. A NUL byte,
    // which the library never prints, is the host's own mark in the stream
    // (put there once the transfer was seen): it is dropped, and what comes
    // after it is passed with `afterMark`.
    std::vector<PassedText> Take(std::string_view bytes);
    // The end of the library's output: an unfinished last line is read too.
    std::vector<PassedText> Finish();

    // Whether the mark has been taken.
    bool Marked() const { return marked_; }

    LibraryReport const& Report() const { return reader_.Report(); }

private:
    std::vector<PassedText> TakeBytes(std::string_view bytes);

    bool quiet_;
    bool silent_ = false;
    bool marked_ = false;
    std::string promptAnswer_;
    ReportReader reader_;
};

}  // namespace vemo
