// vemo-stream: the host program of the capture library. It loads the library
// at run time, as a host application does, and calls its four exports:
//   vemo-stream capture --size 256 --output capture.bin    RunStream
//   vemo-stream status                                     PCI_Status
//   vemo-stream verify capture.bin                         checks a mode 0 capture
//   vemo-stream disk-check /data                           whether the disk keeps up
//   vemo-stream inspect capture.bin --mode 1               what a capture holds
//   vemo-stream convert capture.bin --mode 1 --to sigmf rec   a SigMF recording
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "capture/board_choice.h"
#include "capture/monitor.h"
#include "capture/session.h"
#include "capture/request.h"
#include "exit_status.h"
#include "os/host_os.h"
#include "capture/disk_check.h"
#include "file/inspect.h"
#include "library/report_reader.h"
#include "file/layout.h"
#include "os/machine_load.h"
#include "capture/output_claim.h"
#include "file/sigmf_convert.h"
#include "os/termination.h"
#include "file/verify.h"

namespace {

using namespace vemo;

int Refuse(std::string const& why) {
    std::fprintf(stderr, "vemo-stream: %s\n", why.c_str());
    return kExitUsage;
}

bool Load(std::string const& path, Exports& exports) {
    std::string error;
    if (LoadExports(path, exports, error)) return true;
    std::fprintf(stderr, "vemo-stream: cannot load the library %s: %s\n", path.c_str(), error.c_str());
    return false;
}

int Status(Exports const& exports) {
    float const value = exports.pciStatus();
    std::fflush(stdout);
    std::string meaning;
    int status = kExitOk;
    if (value == -1.0f) {
        std::string const inTheWay = LockObjectsInTheWay();
        meaning = inTheWay.empty() ? "no driver: the library could not be opened"
                                   : "the library could not be opened: " + inTheWay;
        status = kExitNoDriver;
    } else if (value == -2.0f) {
        meaning = "no board found";
        status = kExitNoBoard;
    } else if (value == -3.0f) {
        meaning = "busy: a capture or another status query has the library open";
        status = kExitBusy;
    } else {
        // speed + lanes / 100, so the lanes are the hundredths.
        int const speed = static_cast<int>(value);
        int const lanes = static_cast<int>(std::lround((value - speed) * 100));
        char const* rate = speed == 2 ? "2.5" : speed == 4 ? "5.0" : speed == 8 ? "8.0" : nullptr;
        if (rate == nullptr || value < 0) {
            meaning = "a value of no known meaning";
            status = kExitUnknownLink;
        } else {
            meaning = std::string(rate) + " GT/s x" + std::to_string(lanes);
        }
    }
    std::printf("PCI_Status: %.2f (%s)\n", static_cast<double>(value), meaning.c_str());
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    TakeClosedStandardInput();
    CLI::App app{"vemo-stream: records the VEMO capture board's stream to a file through the capture library."};
    app.footer(ExitStatusHelp(""));
    // Every line of the program's own begins with its name, the command
    // line's refusals too; the subcommands take this from the app as they
    // are added.
    app.failure_message([](CLI::App const* from, CLI::Error const& e) {
        return "vemo-stream: " + CLI::FailureMessage::simple(from, e);
    });
    // A path such as /tmp/capture.bin is a file, not a Windows-style option.
    app.allow_windows_style_options(false);
    std::string library;
    app.add_option("--library", library,
                   "the library to load (default: " VEMO_DEFAULT_LIBRARY_TEXT ")");
    app.set_version_flag("--version", "vemo-stream " VEMO_VERSION);
    app.require_subcommand(1);

    auto* capture = app.add_subcommand("capture", "record a capture with RunStream");
    int mode = 0;
    std::string sizeText;
    int bandwidth = 200;
    bool halt = false;
    bool quiet = false;
    std::string output;
    std::string raw;
    double stopAfter = -1;
    bool printArgs = false;
    auto* modeOption =
        capture->add_option("-m,--mode", mode, "re-packing: 0 as captured, 1 8-bit interleave, 2 10-bit, 3 16-bit")
            ->check(CLI::Range(0, 3))
            ->capture_default_str();
    auto* sizeOption = capture->add_option("-s,--size", sizeText,
                                           "length in 4 MiB buffers (256), or in bytes with a unit "
                                           "(1GiB, 512MiB, 4194304B): a whole number of buffers");
    std::string durationText;
    auto* durationOption =
        capture
            ->add_option("--duration", durationText,
                         "length as a time (500ms, 10s, 2min, 1h): the whole buffers the board fills in it at "
                         "the bandwidth's rate, rounded up")
            ->excludes(sizeOption);
    // The library truncates a setting to a code of ten: 155 is code 4, 160 MB/s.
    CLI::Validator const bandwidthUnit([](std::string& text) { return BandwidthUnitProblem(text); }, "");
    auto* bandwidthOption =
        capture
            ->add_option("-b,--bandwidth", bandwidth,
                         "bandwidth setting in MB/s, 50 to 200 (200, 200MB): the board runs at code "
                         "(200 - setting) / 10, truncated, nominally (200 - 10 x code) MB/s, so 155 is code 4 at "
                         "160 MB/s, which the capture's first line then says")
            ->transform(bandwidthUnit)
            ->check(CLI::Range(50, 200))
            ->capture_default_str();
    auto* haltOption = capture->add_flag("-H,--halt-on-error", halt, "end the capture at the first data error");
    CLI::Option* verboseOption =
        capture->add_flag("-v,--verbose")
            ->description("the library prints its board list, board report and transfer report (the default)");
    auto* quietOption =
        capture
            ->add_flag("-q,--quiet", quiet,
                       "the library prints only its failure messages; vemo-stream's verdict line is still printed, "
                       "for scripts and logs")
            ->excludes(verboseOption);
    auto* outputOption = capture->add_option(
        "-o,--output", output,
        "the output file (replaced if it exists), or - for standard output (all text then goes to standard error)");
    bool forceTerminal = false;
    capture->add_flag("--force", forceTerminal,
                      "with -o -: write the capture to standard output even when that is a terminal");
    auto* rawOption = capture->add_option("--raw", raw,
                                          "pass \"mode size bandwidth haltOnError verbose path\" to RunStream "
                                          "as it stands, instead of the options above");
    for (CLI::Option* named :
         std::initializer_list<CLI::Option*>{modeOption, sizeOption, durationOption, bandwidthOption, haltOption,
                                             verboseOption, quietOption, outputOption})
        rawOption->excludes(named);
    // The same time as --duration's, passed on in seconds; CLI11 names the
    // option before the reason itself.
    CLI::Validator const seconds(
        [](std::string& text) -> std::string {
            std::string error;
            std::optional<double> const value = ParseTime(text, "--stop-after", true, error);
            if (!value) return error.substr(std::string("--stop-after ").size());
            char number[40];
            std::snprintf(number, sizeof number, "%.17g", *value);
            text = number;
            return {};
        },
        "TIME");
    capture
        ->add_option("--stop-after", stopAfter,
                     "ask the library to stop after this much transfer: seconds (3) or a time as --duration's (500ms, "
                     "2min)")
        ->transform(seconds);
    CLI::Validator const rateCheck(
        [](std::string& text) -> std::string {
            std::string error;
            return ParseRate(text, error) ? std::string() : error;
        },
        "RATE");
    std::string captureRate;
    capture
        ->add_option("--rate", captureRate,
                     "--duration's rate, for a board whose rate at the bandwidth setting differs: MB/s (10^6 bytes a "
                     "second; 150, 150MB/s) or MiB/s (143.1MiB/s)")
        ->check(rateCheck)
        ->needs(durationOption);
    std::string boardText;
    capture
        ->add_option("--board", boardText,
                     "the board to capture from, by its index in the library's board list: the answer to its "
                     "board prompt, refused before the capture when no board has that index")
        ->check(CLI::Validator([](std::string& text) { return BoardIndexProblem(text); }, "N"));
    capture->add_flag("--print-args", printArgs, "print the argument string for RunStream and load nothing");
    bool unpack = false;
    rawOption->excludes(capture->add_flag(
        "--unpack", unpack,
        "with -o -: standard output carries ci16 at full scale (16-bit little-endian I/Q pairs) in modes 1 to 3: "
        "mode 1 x256, mode 2's 10-bit groups unpacked and x64, mode 3 as it is; refused with a file output, which "
        "keeps the capture as captured (convert makes a full-scale recording of it)"));
    std::string waitText;
    CLI::Option* waitOption =
        capture
            ->add_option("--wait-for-reader", waitText,
                         "an output that is a named pipe: wait up to TIME (60 s without one) for its reader to open "
                         "it before the capture begins; without this a pipe with no reader is refused at once")
            ->expected(0, 1)
            ->type_name("[TIME]");
    bool checkDisk = false;
    bool withStats = false;
    bool allowShort = false;
    capture->add_flag("--allow-short", allowShort,
                      "capture into a file system with less free space than the capture, and end where it is full "
                      "(status 7); without this such a capture is refused (status 14)");
    capture->add_flag("--check-disk", checkDisk,
                      "run disk-check at the output's place first, and warn when the capture would overflow the ring");
    capture->add_flag("--stats", withStats,
                      "print one JSON line of the capture's figures at the end (standard output)");
    std::string errorLogPath;
    capture->add_option("--error-log", errorLogPath,
                        "keep the library's error-time log at PATH when data errors occurred (without it: beside a "
                        "file output as OUTPUT.iqerrors, and not at all for a device, a pipe or standard output)");
    bool progress = false;
    capture->add_flag("--progress", progress,
                      "off a terminal, a progress line every 10 s on standard error (on one, the line is always drawn)");

    CLI::Validator const sizeCheck(
        [](std::string& text) -> std::string {
            std::string error;
            return ParseSize(text, error) ? std::string() : error;
        },
        "SIZE");
    auto* diskCheck = app.add_subcommand("disk-check", "measure whether the disk at PATH keeps up with the board");
    std::string diskPlace;
    std::string diskSizeText;
    int diskBandwidth = 200;
    std::string diskRate;
    diskCheck->add_option("path", diskPlace, "a folder, or the output file a capture would write")->required();
    diskCheck->add_option("--size", diskSizeText, "the test file's length (default 1536MiB: past the 1 GiB ring)")
        ->check(sizeCheck);
    diskCheck->add_option("-b,--bandwidth", diskBandwidth, "the bandwidth setting whose rate the disk must keep")
        ->transform(bandwidthUnit)
        ->check(CLI::Range(50, 200))
        ->capture_default_str();
    diskCheck
        ->add_option("--rate", diskRate,
                     "the board's rate, instead of the bandwidth's: MB/s (10^6 bytes a second; 200, 200MB/s) or "
                     "MiB/s (190.7MiB/s)")
        ->check(rateCheck);

    auto* inspect = app.add_subcommand("inspect", "print what a capture file holds");
    std::string inspectFile;
    int inspectMode = 0;
    inspect->add_option("file", inspectFile, "the capture file, or - for standard input")->required();
    inspect->add_option("-m,--mode", inspectMode, "the capture's re-packing, 0 to 3")
        ->required()
        ->check(CLI::Range(0, 3));
    // A device has no length to read to; a regular file and a pipe are read
    // to their end, or to SIZE when that comes first.
    char const* const readSizeHelp =
        "how much to read, as capture's --size: needed for a device, which may never end (a pipe is read to its "
        "end)";
    std::string inspectSize;
    inspect->add_option("-s,--size", inspectSize, readSizeHelp)->check(sizeCheck);

    auto* convert =
        app.add_subcommand("convert", "write a capture as a SigMF recording OUT.sigmf-data and OUT.sigmf-meta");
    ConvertRequest conversion;
    std::string format;
    std::string statsFile, errorLog, datetime;
    double sampleRate = 0;
    convert->add_option("file", conversion.input, "the capture file, or - for standard input")->required();
    // Mode 0 gets past the range to be refused with its reason.
    convert->add_option("-m,--mode", conversion.mode, "the capture's re-packing, 1 to 3")
        ->required()
        ->check(CLI::Range(0, 3).description("INT in [1 - 3]"));
    convert->add_option("--to", format, "the format: sigmf")->required()->check(CLI::IsMember({"sigmf"}));
    convert->add_option("out", conversion.output, "the recording's name, without .sigmf-data")->required();
    convert->add_option("--sample-rate", sampleRate, "complex samples per second (core:sample_rate)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                char* end = nullptr;
                double const value = std::strtod(text.c_str(), &end);
                if (end == text.c_str() || *end != '\0' || !(value > 0) || !std::isfinite(value))
                    return "expected complex samples per second, a number above 0, not \"" + text + "\"";
                return {};
            },
            "RATE"));
    convert->add_option("--stats", statsFile, "the line of capture --stats: the start time and the error log");
    convert->add_option("--errors", errorLog, "the library's iqerrors log of the capture");
    convert->add_option("--datetime", datetime, "the first sample's time, ISO 8601 UTC (core:datetime)");
    convert->add_option("--hw", conversion.hw, "the recording hardware (core:hw)")->capture_default_str();
    convert->add_flag("--force", conversion.force, "replace a recording of that name");
    convert->add_flag("--raw-scale", conversion.rawScale,
                      "mode 2: keep the 10-bit values as they are (-512 to 511) instead of full-scale 16-bit");
    convert->add_flag("--unplaced-errors", conversion.unplacedErrors,
                      "write the recording even when its data errors cannot be placed (no rate, an unknown count)");
    convert->add_flag("--metadata-only", conversion.metadataOnly,
                      "write OUT.sigmf-meta alone (core:metadata_only), reading the capture only for its length");
    std::string convertSize;
    convert->add_option("-s,--size", convertSize, readSizeHelp)->check(sizeCheck);

    auto* status = app.add_subcommand("status", "print PCI_Status(), the board's PCIe link, and what it means");

    auto* verify = app.add_subcommand("verify", "check a mode 0 capture of the counting stream word by word");
    std::string file;
    verify->add_option("file", file, "the capture file, or - for standard input")->required();
    std::string verifySize;
    verify->add_option("-s,--size", verifySize, readSizeHelp)->check(sizeCheck);

    for (CLI::App* command : {capture, diskCheck, inspect, convert, status, verify})
        command->footer(ExitStatusHelp(command->get_name()));

    IgnoreWriteSignals();
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        // A word where the subcommand belongs is named, rather than told
        // that none was given.
        std::vector<std::string> const rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty() && e.get_name() == "RequiredError")
            return Refuse("\"" + rest.front() +
                          "\" is not a subcommand: capture, status, verify, disk-check, inspect or convert "
                          "(vemo-stream --help)");
        int const code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // Checked by the option already.
    auto const bytesToRead = [](std::string const& text) -> std::optional<std::uint64_t> {
        std::string error;
        if (text.empty()) return std::nullopt;
        return static_cast<std::uint64_t>(*ParseSize(text, error)) * kBufferBytes;
    };
    if (*verify) return VerifyFile(file, bytesToRead(verifySize), stdout);
    if (*inspect) return InspectFile(inspectFile, inspectMode, bytesToRead(inspectSize), stdout);
    if (*convert) {
        conversion.inputLimit = bytesToRead(convertSize);
        std::string error;
        if (!statsFile.empty() && !ReadStatsRecord(statsFile, conversion.record, error))
            return Refuse("convert: " + error);
        if (!errorLog.empty() && !ReadErrorLog(errorLog, conversion.record, error)) return Refuse("convert: " + error);
        if (!datetime.empty()) {
            conversion.record.started = datetime;
            conversion.record.startIsFirstSample = true;
        }
        if (sampleRate > 0) conversion.sampleRate = sampleRate;
        return ConvertToSigmf(conversion);
    }
    if (*diskCheck) {
        DiskCheckRequest request;
        request.place = diskPlace;
        if (!diskSizeText.empty()) {
            request.bytes = *bytesToRead(diskSizeText);
            request.bytesChosen = true;
        }
        request.bandwidth = diskBandwidth;
        std::string error;
        if (!diskRate.empty()) request.boardMBps = ParseRate(diskRate, error);
        return ReportDiskCheck(request, RunDiskCheck(request), stdout);
    }

    std::string args;
    ScannedRequest scan;
    bool const toStdout = *capture && output == "-";
    if (*capture) {
        if (*rawOption) {
            args = raw;
            scan = ScanRequest(raw);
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
                              rate * 1e6 / 1048576.0, bandwidth);
                std::fprintf(stderr,
                             "vemo-stream: --duration %s at %s: %d buffer%s, %.1f MiB, "
                             "%.3f s of the board's stream\n",
                             durationText.c_str(), given ? givenText : BandwidthText(bandwidth).c_str(), *size,
                             *size == 1 ? "" : "s", bytes / 1048576.0, bytes / (rate * 1e6));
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
            scan = WholeRequest(CaptureRequest{mode, *size, bandwidth, halt, true, output});
            args = ArgumentString(scan);
        }
        if (unpack && !toStdout && !IsStandardOutput(scan.path))
            return Refuse("capture: --unpack is for the live stream of -o -: a file output keeps the capture as "
                          "captured, and convert makes a full-scale recording of it");
        if (unpack && scan.mode == 0)
            return Refuse("capture: --unpack needs a mode with samples (1 to 3): mode 0 is 32-bit words as captured");
        if (printArgs) {
            std::printf("%s\n", args.c_str());
            // The path printed is not the one the library would get.
            if (toStdout || (scan.fields == 6 && IsStandardOutput(scan.path)))
                std::fprintf(stderr,
                             "vemo-stream: --print-args: in the capture the library gets a pipe of vemo-stream's own "
                             "in place of %s, which vemo-stream passes on to standard output\n",
                             toStdout ? "-" : scan.path.c_str());
            return kExitOk;
        }
    }

    // Standard output by any name is relayed (Capture), so it must be able
    // to take the stream apart from the text; standard error by any name
    // is refused, since the host's own text goes there.
    if (*capture && scan.fields == 6) {
        bool const relayed = toStdout || IsStandardOutput(scan.path);
        if (std::string const problem = relayed ? StandardOutputProblem() : OwnTextProblem(scan.path);
            !problem.empty())
            return Refuse("capture: " + problem);
        // A terminal would draw the binary stream as text, and lose it.
        if (relayed && scan.size >= 1 && !forceTerminal && StandardOutputIsTerminal())
            return Refuse("capture: standard output is a terminal, which would show the capture's binary data as "
                          "text; send it to a file or a pipe (> FILE, | CONSUMER), or give --force");
    }

    // A file that cannot hold the capture ends it at the full disk, which
    // a user who typed a byte count for a count of buffers did not mean.
    // What the file holds now is freed when the library empties it.
    if (*capture && scan.fields == 6 && scan.size >= 1 && !toStdout && !IsStandardOutput(scan.path) &&
        KindOfOutput(scan.path) == OutputKind::File) {
        std::uint64_t const wanted = static_cast<std::uint64_t>(scan.size) * kBufferBytes;
        FileFacts const existing = StatFile(scan.path);
        if (std::optional<std::uint64_t> const free = FreeBytes(scan.path)) {
            std::uint64_t const room = *free + (existing.regular ? existing.size : 0);
            if (std::string const problem = RoomProblem(wanted, room); !problem.empty()) {
                if (!allowShort) {
                    std::fprintf(stderr, "vemo-stream: no capture: %s (--allow-short captures until it is full)\n",
                                 problem.c_str());
                    return kExitCannotWrite;
                }
                std::fprintf(stderr, "vemo-stream: --allow-short: %s: the capture ends where it is full\n",
                             problem.c_str());
            }
        }
    }

    // One capture per output file, and an output that cannot be written
    // refused with the system's reason before anything is loaded: the
    // library's own open would empty another capture's file, and say only
    // "Could not open file." after the board report.
    std::unique_ptr<OutputClaim> claim;
    if (*capture && scan.fields == 6 && scan.size >= 1 && !toStdout && !IsStandardOutput(scan.path)) {
        OutputRefusal refusal;
        claim = OutputClaim::Take(scan.path, refusal);
        if (refusal.status != kExitOk) {
            std::fprintf(stderr, "vemo-stream: no capture: %s\n", refusal.text.c_str());
            return refusal.status;
        }
        if (!refusal.text.empty()) std::fprintf(stderr, "vemo-stream: %s\n", refusal.text.c_str());
    }

    // A named pipe's reader, which the library does not wait for, before
    // anything is loaded.
    std::unique_ptr<PipeReader> reader;
    std::optional<double> waitSeconds;
    if (*capture && waitOption->count() > 0) {
        std::string error;
        std::optional<double> const seconds =
            waitText.empty() ? kReaderWaitSeconds : ParseTime(waitText, "--wait-for-reader", true, error);
        if (!seconds) return Refuse("capture: " + error);
        waitSeconds = seconds;
    }
    if (*capture && scan.fields == 6 && !toStdout && !IsStandardOutput(scan.path) &&
        KindOfOutput(scan.path) == OutputKind::Pipe) {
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

    // SIGTERM, and on Windows the console's close, a logoff or a shutdown,
    // end the capture as Ctrl+C does. Watched from before the capture's
    // first thread (the board check's included), which inherits the
    // signal's block, and from before --check-disk's test, which it ends;
    // the library's stop is there to ask once it is loaded.
    std::atomic<void (*)()> libraryStop{nullptr};
    std::unique_ptr<TerminationWatch> watch;
    if (*capture) {
        std::string error;
        watch = TerminationWatch::Start(
            [&libraryStop] {
                if (void (*const stop)() = libraryStop.load()) stop();
            },
            error);
        if (!watch) {
            std::fprintf(stderr, "vemo-stream: no capture: %s\n", error.c_str());
            return kExitNotSetUp;
        }
    }

    if (*capture && checkDisk) {
        if (scan.fields != 6 || toStdout) return Refuse("capture: --check-disk needs a request with an output file");
        std::uint64_t const wanted = static_cast<std::uint64_t>(std::max(scan.size, 0)) * kBufferBytes;
        CaptureDiskPlan plan = PlanCaptureDiskCheck(wanted, FreeBytes(scan.path));
        if (std::string const noDisk = NoDiskAt(scan.path); !noDisk.empty()) plan = {false, 0, {noDisk}};
        for (std::string const& note : plan.notes)
            std::fprintf(stderr, "vemo-stream: --check-disk: %s\n", note.c_str());
        if (plan.run) {
            DiskCheckRequest request;
            request.place = scan.path;
            request.bytes = plan.bytes;
            request.bandwidth = scan.bandwidth;
            request.stopped = [&watch] { return !watch->Received().empty(); };
            DiskCheckResult const result = RunDiskCheck(request);
            if (result.stopped) {
                watch->Finish();
                std::fprintf(stderr,
                             "vemo-stream: no capture: stopped by %s during --check-disk's test, whose file is gone; "
                             "nothing was captured\n",
                             watch->Received().c_str());
                return kExitNotSetUp;
            }
            ExitStatus const checked = ReportDiskCheck(request, result, stdout);
            if (checked == kExitCannotWrite) return checked;
            std::optional<std::uint64_t> const safe = BytesBeforeOverflow(result.neededMBps, result.sustainedMBps);
            if (safe && wanted > *safe)
                std::fprintf(stderr,
                             "vemo-stream: warning: this capture of %.1f MiB would overflow the ring after about "
                             "%.1f MiB on this disk, and lose data from there on\n",
                             wanted / 1048576.0, *safe / 1048576.0);
            std::fflush(stdout);
        }
    }

    // A setting between two codes runs at the lower code's rate, which the
    // user did not type: said first. --duration's line has said it already.
    if (*capture && !quiet && durationText.empty() && scan.fields >= 3 &&
        BandwidthMBps(scan.bandwidth) != scan.bandwidth)
        std::fprintf(stderr, "vemo-stream: capture at %s\n", BandwidthText(scan.bandwidth).c_str());
    Exports exports;
    if (!Load(library.empty() ? DefaultLibrary() : library, exports)) return kExitNoLibrary;
    if (*status) return Status(exports);
    CaptureOptions options;
    options.stopAfter = stopAfter >= 0 ? std::optional<double>(stopAfter) : std::nullopt;
    options.withStats = withStats;
    options.errorLog = errorLogPath;
    options.quiet = quiet;
    options.toStdout = toStdout;
    options.progress = progress;
    options.claim = claim.get();
    options.unpack = unpack ? LayoutOf(scan.mode) : nullptr;
    options.reader = reader.get();
    libraryStop.store(exports.stopStream);
    std::string error;
    std::unique_ptr<ChosenBoard> chosen;
    if (!boardText.empty()) {
        BoardCheck check;
        chosen = ChosenBoard::Check(exports, static_cast<unsigned>(std::stoul(boardText)), check);
        std::string why;
        if (!chosen || !chosen->Arm(why)) {
            watch->Finish();
            std::string const by = watch->Received();
            if (!by.empty())
                std::fprintf(stderr,
                             "vemo-stream: no capture: stopped by %s before the capture began; nothing was written\n",
                             by.c_str());
            else
                std::fprintf(stderr, "vemo-stream: %s\n", chosen ? why.c_str() : check.text.c_str());
            int const status = !by.empty() || chosen ? kExitNotSetUp : check.status;
            watch->Done(status);
            return status;
        }
        options.board = chosen->Index();
    }
    int const captured = Capture(exports, args, scan, options, *watch);
    watch->Done(captured);
    return captured;
}
