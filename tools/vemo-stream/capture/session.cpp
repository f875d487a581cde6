#include "capture/session.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "capture/board_choice.h"
#include "capture/monitor.h"
#include "capture/output_pace.h"
#include "capture/run_record.h"
#include "capture/stats_line.h"
#include "capture/verdict.h"
#include "library/lock_table.h"
#include "library/text_passing.h"
#include "os/machine_load.h"
#include "os/private_folder.h"

namespace vemo {

namespace {

// Where the error-time log is kept: at --error-log's path, else beside a
// file output as OUTPUT.iqerrors. Standard output, a device or a pipe has
// no place beside it, and a log nobody asked for in the current folder is
// litter (a benchmark's sweep to /dev/null leaves one per capture), so
// there it is kept only when asked: empty `kept`, nothing written. Written
// anew, never through what is there: an old log of that name is removed
// first.
std::string KeepErrorLog(std::string const& log, CaptureFacts const& facts, std::string const& path,
                         std::string const& asked, std::string& error) {
    std::string kept = asked;
    if (kept.empty() && facts.output.kind == OutputKind::File && !path.empty()) kept = path + ".iqerrors";
    if (kept.empty()) return {};
    std::ifstream in(log, std::ios::binary);
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    // What the path leads to is removed only when it is a file (or a link
    // that leads nowhere): never a device, a pipe or a folder, nor the link
    // that is /dev/stdout.
    if (std::filesystem::file_status const there = std::filesystem::status(kept, ec);
        std::filesystem::exists(there) && !std::filesystem::is_regular_file(there)) {
        error = kept + " is not a file";
        return {};
    }
    // Nor another capture's output (a capture into OUTPUT.iqerrors beside
    // this one's): its claim says so, and the file is left to it.
    OutputRefusal refusal;
    if (std::unique_ptr<OutputClaim> claim = OutputClaim::Take(kept, refusal); claim)
        claim->Keep();
    else if (refusal.status == kExitNotSetUp) {
        error = kept + " is the output of another capture, which holds its lock; it was left to that capture";
        return {};
    }
    std::filesystem::remove(kept, ec);
    std::unique_ptr<NewFile> file = NewFile::Create(kept, error);
    if (!file || !file->Write(content.data(), content.size(), error)) return {};
    return kept;
}

// What the session holds of its own once RunStream has returned.
struct SessionEnd {
    int result = 0;
    std::optional<CaptureMonitor::Span> span;
    std::vector<OutputPace::Sample> paceSamples;
    std::optional<std::chrono::steady_clock::time_point> paceStart;
    std::chrono::steady_clock::time_point outputEnd;
    double elapsedSeconds = 0;
};

// Every fact of the capture, read from each source once RunStream has
// returned and the relay has ended. A file's data is flushed first:
// "complete" means on the disk, whichever descriptor wrote it, and a flush
// that fails is a failed write. The error-time log is kept here too, where
// its facts say it had errors to tell.
CaptureFacts GatherFacts(Exports const& exports, ScannedRequest const& scan, OutputKind kind,
                         CaptureOptions const& options, SessionEnd const& end, LibraryReport const& report,
                         std::string const& log, StreamRelay const* relay, TerminationWatch const& watch) {
    CaptureFacts facts;

    CaptureFacts::Request& request = facts.request;
    static_cast<ScannedRequest&>(request) = scan;
    request.board = options.board;
    request.withStats = options.withStats;
    request.quiet = options.quiet;
    if (options.unpack)
        request.unpack = CaptureFacts::Request::Unpack{options.unpack->groupBytes, options.unpack->valuesPerGroup};

    facts.run.result = end.result;
    if (end.span) {
        facts.run.started = end.span->started;
        facts.run.ended = end.span->ended;
    }
    facts.run.elapsedSeconds = end.elapsedSeconds;

    CaptureFacts::Output& output = facts.output;
    output.kind = kind;
    if (options.claim && end.result > 0) {
        options.claim->Keep();
        auto const syncStart = std::chrono::steady_clock::now();
        if (!options.claim->Sync(output.syncFailure) && output.syncFailure.empty()) output.syncFailure = "unknown";
        output.syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count();
    }

    facts.report = report;
    facts.signals.stoppedBy = watch.Received();

    CaptureFacts::Machine& machine = facts.machine;
    machine.standIn = exports.standIn;
    if (machine.standIn) machine.load = CurrentMachineLoad();
    if (end.result == -3) machine.lockObjectsInTheWay = LockObjectsInTheWay();
    if (std::vector<unsigned> const boards = BoardsToLookAt(report, options.board); !boards.empty())
        machine.heldChannels = HeldChannels(boards);

    CaptureFacts::ErrorLog& errorLog = facts.log;
    FileFacts const logFacts = StatFile(log);
    errorLog.exists = logFacts.exists && logFacts.regular;
    std::string error;
    if (errorLog.exists) {
        RunRecord record;
        if (ReadErrorLog(log, record, error) && ErrorLogWhole(record.errorTimes, record.halted, logFacts.size)) {
            errorLog.whole = true;
            errorLog.halted = record.halted;
            errorLog.times = record.errorTimes;
        }
    }

    if (relay) {
        facts.relay.bytes = relay->Bytes();
        facts.relay.failure = relay->Failure();
        facts.relay.abandoned = relay->Abandoned();
    } else if (scan.fields == 6) {
        FileFacts const file = StatFile(scan.path);
        // A device or a pipe has no size to compare; a missing file holds nothing.
        output.regular = kind == OutputKind::File && (file.regular || !file.exists);
        output.bytes = file.size;
    }

    if (errorLog.whole && HadDataErrors(facts)) {
        error.clear();
        errorLog.kept = KeepErrorLog(log, facts, scan.path, options.errorLog, error);
        errorLog.left = errorLog.kept.empty() && error.empty();
        if (errorLog.kept.empty() && !error.empty())
            std::fprintf(stderr, "vemo-stream: the error-time log cannot be kept: %s\n", error.c_str());
    }

    std::uint64_t const counted = CountedBytes(end.result);
    if (end.paceStart && report.transferSeconds)
        output.pace = JudgePace(end.paceSamples, counted, *report.transferSeconds, OutputBytes(facts),
                                std::chrono::duration<double>(end.outputEnd - *end.paceStart).count());
    std::vector<double> const& times = errorLog.times;
    output.realTimeRate =
        RealTimeRate(end.paceSamples, counted, report.transferSeconds.value_or(0), HadDataErrors(facts),
                     times.empty() ? std::nullopt : std::optional<double>(times.front()),
                     output.pace && output.pace->ringFilled, BandwidthMBps(scan.bandwidth) * 1e6);
    return facts;
}

}  // namespace

int Capture(Exports const& exports, std::string args, ScannedRequest scan, CaptureOptions options,
            TerminationWatch& watch) {
    std::uint64_t const target = scan.size > 0 ? static_cast<std::uint64_t>(scan.size) * kBufferBytes : 0;
    // Standard output by any name, also a raw string's path, goes through
    // the relay as --output - does (checked in main).
    if (!options.toStdout && scan.fields == 6 && IsStandardOutput(scan.path)) options.toStdout = true;
    std::FILE* const textOut = options.toStdout ? stderr : stdout;
    std::string const shownPath = options.toStdout ? "standard output" : scan.path;
    OutputKind const kind = options.toStdout     ? OutputKind::Stdout
                            : scan.fields == 6 ? KindOfOutput(scan.path)
                                               : OutputKind::File;

    // The library takes a temporary folder of at most 250 characters for
    // its log, and an output path of its own characters.
    auto const usable = [&](std::string const& folder) -> std::string {
        if (folder.size() > 250)
            return "its path would have " + std::to_string(folder.size()) +
                   " characters, more than the 250 the library takes";
        if (options.toStdout) return PathProblem(folder + "stream");
        return {};
    };
    std::string note, error;
    std::unique_ptr<PrivateFolder> folder = PrivateFolder::Make(usable, note, error);
    if (!folder) {
        std::fprintf(stderr, "vemo-stream: no capture: no folder of the capture's own for its error-time log: %s\n",
                     error.c_str());
        return kExitNotSetUp;
    }
    if (!note.empty()) std::fprintf(stderr, "vemo-stream: %s\n", note.c_str());

    std::unique_ptr<StreamRelay> relay;
    if (options.toStdout) {
        RelayHooks hooks{[&watch] { watch.CountInterrupts(); }, [&watch] { return watch.Hurried(); }};
        relay = StreamRelay::Open(*folder, std::move(hooks), error, options.unpack);
        if (!relay) {
            std::fprintf(stderr, "vemo-stream: no capture: %s\n", error.c_str());
            return kExitNotSetUp;
        }
        // A raw string is rebuilt from what the library would read of it,
        // with the relay's pipe for its path.
        scan.path = relay->Path();
        scan.pathTooLong = false;
        args = ArgumentString(scan);
        // The library knows only the pipe it writes into; said once, so its
        // lines that name it are read as standard output.
        if (!options.quiet)
            std::fprintf(stderr, "vemo-stream: the library's lines name %s, vemo-stream's pipe to standard output\n",
                         relay->Path().c_str());
    }

    LibraryText text(options.quiet, scan.path);
    if (options.board) text.EchoPromptAnswer(std::to_string(*options.board));
    SessionEnd end;
    auto const start = std::chrono::steady_clock::now();
    {
        folder->Enter();
        std::unique_ptr<LibraryOutput> output = LibraryOutput::Open(text, options.toStdout, error);
        if (!output) {
            folder->Leave();
            std::fprintf(stderr, "vemo-stream: no capture: the library's report cannot be read: %s\n",
                         error.c_str());
            return kExitNotSetUp;
        }
        std::function<std::uint64_t()> bytes;
        if (kind == OutputKind::Stdout)
            bytes = [&relay] { return relay->Bytes(); };
        else if (kind == OutputKind::File && scan.fields == 6)
            bytes = [&scan] { return StatFile(scan.path).size; };
        std::optional<ProgressLines> lines;
        if (options.progress) lines = ProgressLines{std::chrono::seconds(10), scan.haltOnError, scan.verbose};
        // Once the transfer is seen the library's handler of Ctrl+C is in
        // place, and a Ctrl+C is counted as it passes to it, for the verdict;
        // the watch counts from RunStream's start (SessionStarting), so that
        // one before the monitor's first look is told too.
        CaptureMonitor monitor(exports, output.get(), bytes, target, options.stopAfter, lines,
                               [&watch] { watch.CountInterrupts(); });
        watch.SessionStarting();
        end.result = exports.runStream(args.c_str());
        if (options.reader) options.reader->Release();
        watch.SessionOver();
        monitor.Finish();
        end.span = monitor.TransferSpan();
        end.paceSamples = monitor.Pace().Samples();
        end.paceStart = monitor.PaceStart();
        output->Close();
        folder->Leave();
    }
    // The relay's last bytes may wait on a consumer that stopped reading:
    // SIGTERM and a second Ctrl+C still bound that wait.
    if (relay) relay->Finish();
    watch.Finish();
    end.outputEnd = std::chrono::steady_clock::now();
    end.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    CaptureFacts const facts =
        GatherFacts(exports, scan, kind, options, end, text.Report(), folder->Path() + "iqerrors", relay.get(), watch);
    Verdict const verdict = Judge(facts, shownPath);
    std::fprintf(stderr, "vemo-stream: %s\n", verdict.text.c_str());
    for (std::string const& note : verdict.notes) std::fprintf(stderr, "vemo-stream: %s\n", note.c_str());
    if (options.withStats) PrintStats(textOut, facts, shownPath);
    return verdict.status;
}


}  // namespace vemo
