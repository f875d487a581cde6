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
#include "capture/stats_line.h"
#include "capture/verdict.h"
#include "file/sigmf_convert.h"
#include "library/text_passing.h"
#include "os/machine_load.h"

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
    if (kept.empty() && facts.kind == OutputKind::File && !path.empty()) kept = path + ".iqerrors";
    if (kept.empty()) return {};
    std::ifstream in(log, std::ios::binary);
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    std::unique_ptr<NewFile> file = NewFile::Create(kept, error);
    if (!file || !file->Write(content.data(), content.size(), error)) return {};
    return kept;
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
    int result = 0;
    std::optional<CaptureMonitor::Span> span;
    std::vector<OutputPace::Sample> paceSamples;
    std::optional<std::chrono::steady_clock::time_point> paceStart;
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
        CaptureMonitor monitor(exports, output.get(), bytes, target, options.stopAfter, lines);
        result = exports.runStream(args.c_str());
        if (options.reader) options.reader->Release();
        watch.SessionOver();
        monitor.Finish();
        span = monitor.TransferSpan();
        paceSamples = monitor.Pace().Samples();
        paceStart = monitor.PaceStart();
        output->Close();
        folder->Leave();
    }
    // The relay's last bytes may wait on a consumer that stopped reading:
    // SIGTERM and a second Ctrl+C still bound that wait.
    if (relay) relay->Finish();
    watch.Finish();
    auto const outputEnd = std::chrono::steady_clock::now();
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    CaptureFacts facts;
    facts.fields = scan.fields;
    facts.size = scan.size;
    facts.result = result;
    facts.kind = kind;
    // "Complete" means on the disk: a file's data is flushed before the
    // verdict, whichever descriptor wrote it, and a flush that fails is a
    // failed write.
    if (options.claim && result > 0) {
        options.claim->Keep();
        auto const syncStart = std::chrono::steady_clock::now();
        if (!options.claim->Sync(facts.syncFailure) && facts.syncFailure.empty()) facts.syncFailure = "unknown";
        facts.syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count();
    }
    facts.report = text.Report();
    facts.stoppedBy = watch.Received();
    facts.standIn = exports.standIn;
    if (facts.standIn) facts.load = CurrentMachineLoad();
    std::vector<double> errorTimes;
    std::string const log = folder->Path() + "iqerrors";
    FileFacts const logFacts = StatFile(log);
    facts.errorLogExists = logFacts.exists && logFacts.regular;
    facts.haltOnError = scan.haltOnError;
    if (logFacts.exists && logFacts.regular) {
        RunRecord record;
        if (ReadErrorLog(log, record, error) && ErrorLogWhole(record.errorTimes, record.halted, logFacts.size)) {
            facts.errorLogWritten = true;
            facts.loggedTimes = record.errorTimes.size();
            facts.logHalted = record.halted;
            errorTimes = record.errorTimes;
        }
    }
    if (relay) {
        facts.relayedBytes = relay->Bytes();
        facts.relayFailure = relay->Failure();
        facts.relayAbandoned = relay->Abandoned();
    } else if (scan.fields == 6) {
        FileFacts const file = StatFile(scan.path);
        // A device or a pipe has no size to compare; a missing file holds nothing.
        facts.fileIsRegular = kind == OutputKind::File && (file.regular || !file.exists);
        facts.fileBytes = file.size;
    }
    if (facts.errorLogWritten && HadDataErrors(facts)) {
        error.clear();
        facts.keptLog = KeepErrorLog(log, facts, scan.path, options.errorLog, error);
        facts.logLeft = facts.keptLog.empty() && error.empty();
        facts.withStats = options.withStats;
        if (facts.keptLog.empty() && !error.empty())
            std::fprintf(stderr, "vemo-stream: the error-time log cannot be kept: %s\n", error.c_str());
    }
    facts.bandwidth = scan.bandwidth;
    facts.boardMBps = BandwidthMBps(scan.bandwidth);
    if (paceStart && facts.report.transferSeconds)
        facts.pace = JudgePace(paceSamples, CountedBytes(result), *facts.report.transferSeconds, OutputBytes(facts),
                               std::chrono::duration<double>(outputEnd - *paceStart).count());
    facts.realTimeRate =
        RealTimeRate(paceSamples, CountedBytes(result), facts.report.transferSeconds.value_or(0), HadDataErrors(facts),
                     errorTimes.empty() ? std::nullopt : std::optional<double>(errorTimes.front()),
                     facts.pace && facts.pace->ringFilled, facts.boardMBps * 1e6);
    if (result == -3) facts.lockObjectsInTheWay = LockObjectsInTheWay();
    Verdict const verdict = Judge(facts, shownPath);
    std::fprintf(stderr, "vemo-stream: %s\n", verdict.text.c_str());
    if (options.unpack && !options.quiet)
        std::fprintf(stderr, "vemo-stream: --unpack: standard output took those as %.1f MiB of ci16 at full scale\n",
                     static_cast<double>(facts.relayedBytes / options.unpack->groupBytes *
                                         options.unpack->valuesPerGroup * 2) /
                         1048576.0);
    std::string const busy = BusyChannelNote(facts.report, options.board);
    if (!busy.empty()) std::fprintf(stderr, "vemo-stream: %s\n", busy.c_str());
    if (options.withStats)
        PrintStats(textOut, facts, verdict, scan, errorTimes, span, elapsed, shownPath, options.board);
    return verdict.status;
}


}  // namespace vemo
