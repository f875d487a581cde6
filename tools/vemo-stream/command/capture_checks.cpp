#include "command/capture_checks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "capture/disk_check.h"
#include "capture/units.h"
#include "command/common.h"
#include "exit_status.h"
#include "os/files.h"
#include "os/standard_streams.h"

namespace vemo {

namespace {

// The error-time log is written anew after the capture, what stands at its
// path removed first: standard output or error, a device, a pipe or a
// folder there would be lost or spoiled, and the user then told that the
// times are there (the capture's own file: ErrorLogIsOutput, once it is
// claimed). Empty when the path may take it.
constexpr char kLogOwnFile[] = "; the error-time log is a file of its own: give it another path";

std::string ErrorLogProblem(std::string const& log) {
    if (log.empty()) return {};
    std::string const given = "capture: --error-log " + log + " is ";
    std::string const own = kLogOwnFile;
    if (std::string const closed = ClosedStandardStream(log); !closed.empty())
        return given + closed + ", which is closed" + own;
    if (IsStandardOutput(log)) return given + "standard output, where the capture's text or data goes" + own;
    if (!OwnTextProblem(log).empty()) return given + "standard error, where vemo-stream's own text goes" + own;
    std::error_code ec;
    if (std::filesystem::is_directory(log, ec)) return given + "a folder" + own;
    // Found only after the capture, the times would be lost then.
    if (std::string const place = OutputPlaceProblem(log); !place.empty())
        return given + "at no file's place: " + place + "; the log is written once the capture has ended, and "
                       "its times would be lost then";
    FileFacts const facts = StatFile(log);
    if (facts.exists && !facts.regular)
        return given + (KindOfOutput(log) == OutputKind::Pipe ? "a pipe" : "a device") + ", not a file" + own;
    return {};
}

// The same file as the output, which exists once claimed: compared as the
// file system sees them, so that another case of the name on Windows, a
// link or a path through .. is caught as well as the name itself.
std::string ErrorLogIsOutput(std::string const& log, std::string const& output) {
    std::error_code ec;
    if (log.empty() || !std::filesystem::equivalent(log, output, ec) || ec) return {};
    return "capture: --error-log " + log + " is the capture's output, which the log would replace" + kLogOwnFile;
}

}  // namespace

Ending ReadRequest(CaptureCommand const& command, Asked& asked) {
    std::string& args = asked.args;
    ScannedRequest& scan = asked.scan;
    std::string const& output = command.output;
    std::string const& sizeText = command.sizeText;
    std::string const& durationText = command.durationText;
    std::string const& captureRate = command.rate;
    int const bandwidth = command.bandwidth;
    bool const toStdout = output == "-";
    asked.toStdout = toStdout;
    if (command.rawOption->count() > 0) {
        args = command.raw;
        scan = ScanRequest(command.raw);
    } else {
        if (sizeText.empty() && durationText.empty())
            return Refuse("capture: --size is required (or --duration, or --raw)");
        if (output.empty()) return Refuse("capture: --output is required (or --raw)");
        std::string error;
        std::optional<std::int32_t> size;
        if (!durationText.empty()) {
            std::optional<double> const seconds = ParseDuration(durationText, error);
            if (!seconds) return Refuse(error);
            std::optional<double> const given = captureRate.empty() ? std::nullopt : ParseRate(captureRate, error);
            double const rate = given.value_or(BandwidthMBps(bandwidth));
            size = BuffersForDuration(*seconds, rate, durationText, error);
            if (!size) return Refuse(error);
            std::uint64_t const bytes = static_cast<std::uint64_t>(*size) * kBufferBytes;
            char givenText[96];
            std::snprintf(givenText, sizeof givenText, "--rate %.1f MB/s (%.1f MiB/s), at bandwidth %d", rate,
                          MiBps(rate), bandwidth);
            std::fprintf(stderr,
                         "vemo-stream: --duration %s at %s: %d buffer%s, %s, "
                         "%.3f s of the board's stream\n",
                         durationText.c_str(), given ? givenText : BandwidthText(bandwidth).c_str(), *size,
                         *size == 1 ? "" : "s", Mebibytes(bytes).c_str(), bytes / (rate * 1e6));
        } else {
            size = ParseSize(sizeText, error);
            if (!size) return Refuse(error);
            if (std::string const note = LargeBareSizeNote(sizeText, *size); !note.empty())
                std::fprintf(stderr, "vemo-stream: %s\n", note.c_str());
        }
        std::string const problem = toStdout ? std::string() : PathProblem(output);
        if (!problem.empty()) return Refuse(problem);
        // The library always prints its report, since only that tells
        // the error count and the transfer time; --quiet filters it.
        scan = WholeRequest(CaptureRequest{command.mode, *size, bandwidth, command.halt, true, output});
        args = ArgumentString(scan);
    }
    if (command.unpack && !toStdout && !IsStandardOutput(scan.path))
        return Refuse("capture: --unpack is for the live stream of -o -: a file output keeps the capture as "
                      "captured, and convert makes a full-scale recording of it");
    if (command.unpack && scan.mode == 0)
        return Refuse("capture: --unpack needs a mode with samples (1 to 3): mode 0 is 32-bit words as captured");
    if (command.printArgs) {
        std::printf("%s\n", args.c_str());
        // The path printed is not the one the library would get.
        if (toStdout || (scan.fields == 6 && IsStandardOutput(scan.path)))
            std::fprintf(stderr,
                         "vemo-stream: --print-args: in the capture the library gets a pipe of vemo-stream's own "
                         "in place of %s, which vemo-stream passes on to standard output\n",
                         toStdout ? "-" : scan.path.c_str());
        return kExitOk;
    }
    return std::nullopt;
}

Ending CheckOutput(CaptureCommand const& command, Asked const& asked) {
    ScannedRequest const& scan = asked.scan;
    bool const toStdout = asked.toStdout;
    // Standard output by any name is relayed (Capture), so it must be able
    // to take the stream apart from the text; standard error by any name
    // is refused, since the host's own text goes there.
    if (scan.fields == 6) {
        bool const relayed = toStdout || IsStandardOutput(scan.path);
        if (std::string const problem = relayed ? StandardOutputProblem() : OwnTextProblem(scan.path);
            !problem.empty())
            return Refuse("capture: " + problem);
        // A terminal would draw the binary stream as text, and lose it.
        if (relayed && scan.size >= 1 && !command.forceTerminal && StandardOutputIsTerminal())
            return Refuse("capture: standard output is a terminal, which would show the capture's binary data as "
                          "text; send it to a file or a pipe (> FILE, | CONSUMER), or give --force");
    }

    if (std::string const problem = ErrorLogProblem(command.errorLog); !problem.empty())
        return Refuse(problem);
    // The stats line goes to standard output, unless that carries the stream.
    bool const streamed = toStdout || (scan.fields == 6 && IsStandardOutput(scan.path));
    if (command.withStats && !streamed && !ClosedStandardStream("/dev/stdout").empty())
        return Refuse("capture: --stats prints its line on standard output, which is closed; open it (> FILE), or "
                      "leave --stats out");

    // A file that cannot hold the capture ends it at the full disk, which
    // a user who typed a byte count for a count of buffers did not mean.
    // What the file holds now is freed when the library empties it.
    if (scan.fields == 6 && scan.size >= 1 && !toStdout && !IsStandardOutput(scan.path) &&
        KindOfOutput(scan.path) == OutputKind::File) {
        std::uint64_t const wanted = static_cast<std::uint64_t>(scan.size) * kBufferBytes;
        FileFacts const existing = StatFile(scan.path);
        if (std::optional<std::uint64_t> const free = FreeBytes(scan.path)) {
            std::uint64_t const room = *free + (existing.regular ? existing.size : 0);
            if (std::string const problem = RoomProblem(wanted, room); !problem.empty()) {
                if (!command.allowShort) {
                    std::fprintf(stderr, "vemo-stream: no capture: %s (--allow-short captures until it is full)\n",
                                 problem.c_str());
                    return kExitCannotWrite;
                }
                std::fprintf(stderr, "vemo-stream: --allow-short: %s: the capture ends where it is full\n",
                             problem.c_str());
            }
        }
    }
    return std::nullopt;
}

Ending ClaimOutput(Asked const& asked, std::string const& errorLog, std::unique_ptr<OutputClaim>& claim) {
    ScannedRequest const& scan = asked.scan;
    // One capture per output file, and an output that cannot be written
    // refused with the system's reason before anything is loaded: the
    // library's own open would empty another capture's file, and say only
    // "Could not open file." after the board report.
    if (scan.fields == 6 && scan.size >= 1 && !asked.toStdout && !IsStandardOutput(scan.path)) {
        OutputRefusal refusal;
        claim = OutputClaim::Take(scan.path, refusal);
        if (refusal.status != kExitOk) {
            std::fprintf(stderr, "vemo-stream: no capture: %s\n", refusal.text.c_str());
            return refusal.status;
        }
        if (!refusal.text.empty()) std::fprintf(stderr, "vemo-stream: %s\n", refusal.text.c_str());
        // A file the claim made is removed again with it.
        if (std::string const problem = ErrorLogIsOutput(errorLog, scan.path); !problem.empty()) {
            claim.reset();
            return Refuse(problem);
        }
    }
    return std::nullopt;
}

Ending HoldStandardOutput(Asked const& asked, std::unique_ptr<StandardOutputHold>& hold) {
    ScannedRequest const& scan = asked.scan;
    if (scan.fields != 6 || scan.size < 1 || !(asked.toStdout || IsStandardOutput(scan.path))) return std::nullopt;
    OutputRefusal refusal;
    hold = StandardOutputHold::Take(refusal);
    if (refusal.status != kExitOk) {
        std::fprintf(stderr, "vemo-stream: no capture: %s\n", refusal.text.c_str());
        return refusal.status;
    }
    return std::nullopt;
}

Ending FindReader(CaptureCommand const& command, Asked const& asked, std::unique_ptr<PipeReader>& reader) {
    ScannedRequest const& scan = asked.scan;
    bool const toStdout = asked.toStdout;
    // A named pipe's reader, which the library does not wait for, before
    // anything is loaded.
    std::optional<double> waitSeconds;
    if (command.waitOption->count() > 0) {
        std::string error;
        std::optional<double> const seconds = command.waitText.empty()
                                                  ? kReaderWaitSeconds
                                                  : ParseTime(command.waitText, "--wait-for-reader", true, error);
        if (!seconds) return Refuse("capture: " + error);
        waitSeconds = seconds;
    }
    if (scan.fields == 6 && !toStdout && !IsStandardOutput(scan.path) && KindOfOutput(scan.path) == OutputKind::Pipe) {
        if (scan.size >= 1) {
            OutputRefusal refusal;
            reader = PipeReader::Wait(scan.path, waitSeconds.value_or(0), waitSeconds.has_value(), refusal);
            if (!reader) {
                std::fprintf(stderr, "vemo-stream: no capture: %s\n", refusal.text.c_str());
                return refusal.status;
            }
        }
    } else if (waitSeconds) {
        return Refuse("capture: --wait-for-reader is for an output that is a named pipe, which " +
                      (scan.fields == 6 && !toStdout ? scan.path : std::string("standard output")) + " is not");
    }
    return std::nullopt;
}

Ending CheckDisk(Asked const& asked, TerminationWatch& watch) {
    ScannedRequest const& scan = asked.scan;
    if (scan.fields != 6 || asked.toStdout) return Refuse("capture: --check-disk needs a request with an output file");
    std::uint64_t const wanted = static_cast<std::uint64_t>(std::max(scan.size, 0)) * kBufferBytes;
    CaptureDiskPlan plan = PlanCaptureDiskCheck(wanted, FreeBytes(scan.path));
    if (std::string const noDisk = NoDiskAt(scan.path); !noDisk.empty()) plan = {false, 0, {noDisk}};
    for (std::string const& note : plan.notes) std::fprintf(stderr, "vemo-stream: --check-disk: %s\n", note.c_str());
    if (!plan.run) return std::nullopt;
    DiskCheckRequest request;
    request.place = scan.path;
    request.bytes = plan.bytes;
    request.bandwidth = scan.bandwidth;
    request.stopped = [&watch] { return !watch.Received().empty(); };
    DiskCheckResult const result = RunDiskCheck(request);
    if (result.stopped) {
        watch.Finish();
        std::fprintf(stderr,
                     "vemo-stream: no capture: stopped by %s during --check-disk's test, whose file is gone; "
                     "nothing was captured\n",
                     watch.Received().c_str());
        return kExitNotSetUp;
    }
    ExitStatus const checked = ReportDiskCheck(request, result, stdout);
    if (checked == kExitCannotWrite) return checked;
    std::optional<std::uint64_t> const safe = BytesBeforeOverflow(result.neededMBps, result.sustainedMBps);
    if (safe && wanted > *safe)
        std::fprintf(stderr,
                     "vemo-stream: warning: this capture of %s would overflow the ring after about "
                     "%s on this disk, and lose data from there on\n",
                     Mebibytes(wanted).c_str(), Mebibytes(*safe).c_str());
    std::fflush(stdout);
    return std::nullopt;
}

}  // namespace vemo
