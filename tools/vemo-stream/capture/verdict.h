// What one RunStream call's facts mean: the status and the words the user is
// told. Everything here is a function of the facts alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/output_pace.h"
#include "capture/request.h"
#include "exit_status.h"
#include "library/report_reader.h"
#include "library/exports.h"
#include "os/files.h"
#include "os/signals.h"
#include "os/machine_load.h"

namespace vemo {

// Everything one RunStream call gave that its verdict and its stats line
// are drawn from, grouped by where each fact is read; GatherFacts (in
// capture/session.cpp) reads them all once RunStream has returned, and
// nothing judges the capture from anywhere else.
struct CaptureFacts {
    // The request: the one RunStream was given, as its scan reads it (the
    // fields it read among them, and for --output - the relay's pipe as its
    // path), and beside it the host's options that bear on what is said
    // (main's command line, passed to Capture).
    struct Request : ScannedRequest {
        // A record built by hand starts as a whole request of the defaults.
        Request() : ScannedRequest(WholeRequest({})) {}
        std::optional<unsigned> board;  // --board's answer to the prompt
        bool withStats = false;         // --stats: the stats line carries the error times
        bool quiet = false;             // -q: only the verdict of the host's own lines
        // --unpack: the relay turned each group of this many bytes into
        // this many 16-bit values.
        struct Unpack {
            std::size_t groupBytes = 1;
            std::size_t valuesPerGroup = 0;
        };
        std::optional<Unpack> unpack;
    } request;

    // RunStream's result, and when it ran: the monitor's polls of
    // TransferringData and the host's clock around the call.
    struct Run {
        int result = 0;
        // When the transfer was first and last seen, by the system clock
        // (CaptureMonitor::TransferSpan); empty when it never was.
        std::optional<std::chrono::system_clock::time_point> started, ended;
        double elapsedSeconds = 0;  // from before RunStream to the output's end
    } run;

    // The library's report: what it printed on standard output during
    // RunStream (LibraryText::Report).
    LibraryReport report;

    // The error log: the library's iqerrors in the capture's own folder,
    // looked at once RunStream has returned (StatFile, ReadErrorLog), and
    // where the host then kept it.
    struct ErrorLog {
        bool exists = false;  // the library made it, whole or not: errors occurred
        bool whole = false;   // it was read whole (ErrorLogWhole)
        bool halted = false;  // it holds "Err"
        std::vector<double> times;  // the times it holds, when whole
        std::string kept;           // where the host kept it; empty when nowhere
        bool left = false;          // not kept, since nobody asked (a device, a pipe, standard output)
    } log;

    // The output: what its path is and holds once RunStream has returned
    // (KindOfOutput, StatFile), the flush of a file to the disk
    // (OutputClaim::Sync), and its pace against the library's count from
    // the monitor's samples (JudgePace, RealTimeRate).
    struct Output {
        OutputKind kind = OutputKind::File;
        bool regular = false;  // a size check means something only for a plain file
        std::uint64_t bytes = 0;
        std::optional<double> syncSeconds;  // the flush before the file is called complete
        std::string syncFailure;            // why that flush failed: the data may not all be on the disk
        std::optional<PaceFacts> pace;
        std::optional<double> realTimeRate;  // the board's rate where the capture kept real time, bytes a second
    } output;

    // The relay, for --output -: what standard output took (StreamRelay).
    struct Relay {
        std::uint64_t bytes = 0;
        std::string failure;     // why standard output took no more
        bool abandoned = false;  // the relay let go of what it had not passed on
    } relay;

    // The signal watch: what asked the capture to end
    // (TerminationWatch::Received); empty when nothing did.
    struct Signals {
        std::string stoppedBy;
    } signals;

    // The machine: the library loaded and what the system tells of it once
    // RunStream has returned (Exports::standIn, CurrentMachineLoad, the
    // library's lock table).
    struct Machine {
        bool standIn = false;  // the library is the stand-in, whose board is a thread of this process
        MachineLoad load;      // told beside a loss on the stand-in
        std::string lockObjectsInTheWay;  // LockObjectsInTheWay() after a library that did not open
        // After "Failed to program DMA engine.": the boards whose DMA channel
        // another process holds, of the one chosen or else each one listed.
        std::vector<unsigned> heldChannels;
    } machine;
};

struct Verdict {
    ExitStatus status;
    std::string text;                // one line for the user
    std::vector<std::string> notes{};  // lines that follow it, each its own
};

// The bytes of the halves that a result counts: the first two halves are
// warm-up and never reach the file.
std::uint64_t CountedBytes(int result);

// The bytes that reached the output: a plain file's size, what standard
// output took, or for a device or pipe the halves counted less what the
// library reports lost.
std::uint64_t OutputBytes(CaptureFacts const& facts);

// The data errors of the capture: the library's own count, else (its report
// not printed, as a --raw request may ask) what its log tells; nothing when
// errors occurred that no figure counts.
std::optional<std::int64_t> DataErrors(CaptureFacts const& facts);
bool HadDataErrors(CaptureFacts const& facts);
// The first data error ended the capture: the library said so, its log holds
// "Err", or a halting request left a log that could not be read whole.
bool HaltedByError(CaptureFacts const& facts);

// The library's log, of `bytes` bytes, read as `times` or as "Err", is
// whole: each time a line of "%.3f\n" (its line end CR LF on Windows), and
// at least one of them. A log that is empty or cut short (its disk full) is
// not.
bool ErrorLogWhole(std::vector<double> const& times, bool halted, std::uint64_t bytes);

// Where the first write failed, when one did: the library's failure line,
// else a plain file shorter than the halves counted, else standard output
// taking no more, else a plain file longer than the halves counted (another
// writer mixed data into it), else a flush to the disk that failed.
struct WriteFailurePlace {
    std::optional<std::uint64_t> byte;
    std::optional<std::uint64_t> halves;
    std::string reason;
};
std::optional<WriteFailurePlace> FirstWriteFailure(CaptureFacts const& facts);

// What the facts mean: the status, the line and its notes. `shownPath`
// names the output for the user ("standard output" for -o -).
Verdict Judge(CaptureFacts const& facts, std::string const& shownPath);

// "1 (04:00.0)": a board by its index, and its place when the library
// listed it.
std::string BoardName(unsigned index, LibraryReport const& report);

// The boards to look for in the lock table after a set-up that failed with
// "Failed to program DMA engine.": the one chosen, or else each one listed;
// none after any other end.
std::vector<unsigned> BoardsToLookAt(LibraryReport const& report, std::optional<unsigned> chosen);

// RunStream's answer to a request it did not run, in words; a library that
// could not be opened is said to lack its driver unless lockObjectsInTheWay
// says what stood in its way.
std::string NotSetUpMeaning(int fields, int result, std::string const& lockObjectsInTheWay = {});

}  // namespace vemo
