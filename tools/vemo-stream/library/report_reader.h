// What the library prints on standard output during RunStream, read as it
// comes: the facts of the session the host judges it by (error count, a
// halt, write failures, set-up failures, the transfer time) and, with
// --quiet, which lines reach the user. The library is always asked for its
// verbose report, since only that tells the error count and the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// "Failed to write N bytes to PATH: REASON." and, from the library that
// stops writing at its first failure, " The file ends at byte B, after K
// whole halves." before the final full stop.
struct WriteFailureLine {
    std::uint64_t bytesLost = 0;
    std::string path;
    std::string reason;
    std::optional<std::uint64_t> endByte;
    std::optional<std::uint64_t> wholeHalves;
};

// Reads one such line; nothing when `line` is not one. `knownPath`, the path
// the library was given, tells where a path holding ": " ends.
std::optional<WriteFailureLine> ParseWriteFailure(std::string_view line, std::string_view knownPath);

struct LibraryReport {
    std::optional<std::int64_t> errorCount;  // "%d (%.2f%%) errors detected in data stream."
    std::string errorPercent;                // as printed, "%" left out
    bool halted = false;                     // "Transfer halted due to data error. ..."
    bool errorLogFailed = false;             // "Could not open error list file."
    std::optional<WriteFailureLine> writeFailure;  // the first
    bool dmaStartFailed = false;                   // "DMA write error 1"
    std::string setUpFailure;                      // the first set-up failure message, as printed
    std::optional<double> transferSeconds;         // "Elapsed time for data transfer: %.3f seconds"
    std::optional<double> rateMiBps;               // "Transfer rate: %.3f MB/sec ..."
    // The board list ("Number of VEMO boards : N [0]->03:00.0 ..."), and the
    // prompt's range when the library asked for a board.
    std::optional<unsigned> boardCount;
    std::vector<std::string> boardLocations;
    bool prompted = false;
    bool boardReported = false;  // the board report's last line came
};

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
    LibraryText(bool quiet, std::string knownPath) : quiet_(quiet), knownPath_(std::move(knownPath)) {}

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

    LibraryReport const& Report() const { return report_; }

private:
    void Line(std::string_view raw, std::vector<PassedText>& out, bool passed);

    std::vector<PassedText> TakeBytes(std::string_view bytes);

    bool quiet_;
    bool silent_ = false;
    bool marked_ = false;
    std::string promptAnswer_;
    bool echoDue_ = false;
    std::string knownPath_;
    std::string pending_;
    LibraryReport report_;
};

// The line without terminal escape sequences, carriage returns and the
// spaces at its end.
std::string PlainLine(std::string_view raw);

}  // namespace vemo
