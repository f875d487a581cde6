// What one RunStream call's facts mean: the status and the words the user is
// told. Everything here is a function of the facts alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/output_pace.h"
#include "capture/request.h"
#include "exit_status.h"
#include "library/report_reader.h"
#include "os/host_os.h"
#include "os/machine_load.h"

namespace vemo {

// The outcome of one RunStream call that asked for `size` buffers.
struct CaptureFacts {
    int fields = 6;  // what RunStream's scan makes of the string (6: a request)
    std::int32_t size = 0;
    int result = 0;
    OutputKind kind = OutputKind::File;
    LibraryReport report;           // what the library printed
    bool errorLogWritten = false;   // the library wrote its log into the capture's own folder
    std::size_t loggedTimes = 0;    // the times it holds
    bool logHalted = false;         // it holds "Err"
    bool errorLogExists = false;    // the library made its log there, whole or not: errors occurred
    bool haltOnError = false;       // the request asked to end at the first data error
    std::string keptLog;            // where the host kept it; empty when nowhere
    bool logLeft = false;           // not kept, since nobody asked (a device, a pipe, standard output)
    bool withStats = false;         // the stats line carries the times
    bool fileIsRegular = false;     // a size check means something only for a plain file
    std::uint64_t fileBytes = 0;
    std::uint64_t relayedBytes = 0;  // --output -: what standard output took
    std::string relayFailure;        // --output -: why standard output took no more
    bool relayAbandoned = false;     // --output -: the relay let go of what it had not passed on
    std::string lockObjectsInTheWay;  // LockObjectsInTheWay() after a library that did not open
    std::string stoppedBy;            // what asked the host to stop (TerminationWatch::Received)
    bool standIn = false;             // the library is the stand-in (Exports::standIn)
    MachineLoad load;                 // the machine's load at the capture's end, told beside a loss on the stand-in
    std::optional<PaceFacts> pace;    // the output's pace against the library's count (CaptureMonitor's samples)
    std::optional<double> realTimeRate;  // the board's rate where the capture kept real time, bytes a second (RealTimeRate)
    double boardMBps = 0;             // the board's nominal rate at the bandwidth asked (10^6 bytes a second)
    int bandwidth = 0;                // the bandwidth asked
    std::optional<double> syncSeconds;  // a file's flush to the disk before it is called complete (OutputClaim::Sync)
    std::string syncFailure;            // why that flush failed: the data may not all be on the disk
};

struct Verdict {
    ExitStatus status;
    std::string text;  // one line for the user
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

// `shownPath` names the output for the user ("standard output" for -o -).
Verdict Judge(CaptureFacts const& facts, std::string const& shownPath);

// RunStream's answer to a request it did not run, in words; a library that
// could not be opened is said to lack its driver unless lockObjectsInTheWay
// says what stood in its way.
std::string NotSetUpMeaning(int fields, int result, std::string const& lockObjectsInTheWay = {});

}  // namespace vemo
