// What the library prints on standard output during RunStream, read as it
// comes: the facts of the session the host judges it by (error count, a
// halt, write failures, set-up failures, the transfer time), and what each
// line is, which text_passing.h needs to pass the lines on. The library is
// always asked for its verbose report, since only that tells the error count
// and the time. The words are the library's own (src/engine/report_words.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What one line of the library's is, beside what it adds to the report.
struct LineReading {
    bool verboseOnly = false;  // printed only with verbose on: the board list and reports, a blank line
    bool red = false;          // a data-error line, which the library colours through the console
    bool prompt = false;       // the board prompt, which waits for its answer on its line
};

// The longest line the reader holds while it waits for the line's end; the
// library's longest (a failed write's, with a path of 259 characters) is
// well below. A longer run without a line end is read as a line of its own
// there, so that no text makes the reader hold or rescan without bound.
constexpr std::size_t kLongestLibraryLine = 16384;

// Reads the library's text in pieces as they come, line by line.
class ReportReader {
public:
    // `knownPath`: the path the library was given (see ParseWriteFailure).
    explicit ReportReader(std::string knownPath) : knownPath_(std::move(knownPath)) {}

    // Called with each whole line, its bytes as printed (line end, escape
    // sequences and all), and what it is.
    using LineSink = std::function<void(std::string_view raw, LineReading const& reading)>;

    // Takes the next bytes; calls `sink` for each line they end, in order.
    void Take(std::string_view bytes, LineSink const& sink);
    // The end of the text: an unfinished last line is read too.
    void Finish(LineSink const& sink);

    // The bytes of the line not yet ended.
    std::string_view Pending() const { return pending_; }

    LibraryReport const& Report() const { return report_; }

private:
    LineReading Line(std::string_view raw);

    std::string knownPath_;
    std::string pending_;
    LibraryReport report_;
};

// The report of a whole text, as ReportReader reads it in any pieces.
LibraryReport ReadLibraryReport(std::string_view text, std::string_view knownPath);

// The set-up failure message `plain` (a line as PlainLine gives it) is, or
// empty when it is none: the message on a line of its own, after a failed
// driver command's figures if any, and for "Could not open file." the path
// in parentheses after it.
std::string_view SetUpFailureOf(std::string_view plain);

// The line without terminal escape sequences, carriage returns and the
// spaces at its end.
std::string PlainLine(std::string_view raw);

}  // namespace vemo
