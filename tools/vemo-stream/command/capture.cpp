// vemo-stream capture: one RunStream call, with everything checked that can
// be before the library is loaded (capture_checks.cpp), the SIGTERM watch,
// --check-disk's test and the board's choice around it.
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "capture/board_choice.h"
#include "capture/disk_check.h"
#include "capture/request.h"
#include "capture/session.h"
#include "command/capture_checks.h"
#include "command/commands.h"
#include "command/common.h"
#include "exit_status.h"
#include "file/layout.h"
#include "os/signals.h"

namespace vemo {

// Ties each option to a field of `command`, which must therefore outlive the parse. Rules between
// options that CLI11 can express are set here; those that depend on the values together, such as a
// missing size or --unpack with mode 0, are left to ReadRequest.
CLI::App* Add(CLI::App& app, CaptureCommand& command) {
    CLI::App* const capture = AddSubcommand(app, "capture", "record a capture with RunStream");
    auto* modeOption =
        capture
            ->add_option("-m,--mode", command.mode, "re-packing: 0 as captured, 1 8-bit interleave, 2 10-bit, 3 16-bit")
            ->check(CLI::Range(0, 3))
            ->capture_default_str();
    auto* sizeOption = capture->add_option("-s,--size", command.sizeText,
                                           "length in 4 MiB buffers (256), or in bytes with a unit "
                                           "(1GiB, 512MiB, 4194304B): a whole number of buffers");
    // Neither this nor --size is marked as required, since --raw can stand in for both;
    // ReadRequest refuses a request that has none of the three.
    auto* durationOption =
        capture
            ->add_option("--duration", command.durationText,
                         "length as a time (500ms, 10s, 2min, 1h): the whole buffers the board fills in it at "
                         "the bandwidth's rate, rounded up")
            ->excludes(sizeOption);
    // CLI11 puts a transform ahead of the checks, so the range is tested on the number that
    // BandwidthUnit leaves, not on the text as typed.
    auto* bandwidthOption =
        capture
            ->add_option("-b,--bandwidth", command.bandwidth,
                         "bandwidth setting in MB/s, 50 to 200 (200, 200MB): the board runs at code "
                         "(200 - setting) / 10, truncated, nominally (200 - 10 x code) MB/s, so 155 is code 4 at "
                         "160 MB/s, which the capture's first line then says")
            ->transform(BandwidthUnit())
            ->check(CLI::Range(50, 200))
            ->capture_default_str();
    auto* haltOption =
        capture->add_flag("-H,--halt-on-error", command.halt, "end the capture at the first data error");
    // Bound to no field, since being verbose is the default; the option exists to be accepted and
    // to exclude --quiet and --raw.
    CLI::Option* verboseOption =
        capture->add_flag("-v,--verbose")
            ->description("the library prints its board list, board report and transfer report (the default)");
    auto* quietOption =
        capture
            ->add_flag("-q,--quiet", command.quiet,
                       "the library prints only its failure messages; vemo-stream's verdict line is still printed, "
                       "for scripts and logs")
            ->excludes(verboseOption);
    auto* outputOption = capture->add_option(
        "-o,--output", command.output,
        "the output file (replaced if it exists), or - for standard output (all text then goes to standard error)");
    capture->add_flag("--force", command.forceTerminal,
                      "with -o -: write the capture to standard output even when that is a terminal");
    auto* rawOption = capture->add_option("--raw", command.raw,
                                          "pass \"mode size bandwidth haltOnError verbose path\" to RunStream "
                                          "as it stands, instead of the options above");
    // Kept so that ReadRequest can ask count() whether --raw was given; an empty string given to
    // --raw still counts as a request.
    command.rawOption = rawOption;
    // The --raw string carries all of these values itself, so none may stand beside it. --rate is
    // ruled out too, since it needs --duration.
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
            // Cuts the option's name from the front of the reason. ParseTime's errors must begin
            // with "--stop-after ": substr throws on a text shorter than that prefix.
            if (!value) return error.substr(std::string("--stop-after ").size());
            char number[40];
            // 17 significant digits bring a double back unchanged when CLI11 parses the text
            // again, so "500ms" becomes "0.5" and nothing is lost on the way to the field.
            std::snprintf(number, sizeof number, "%.17g", *value);
            text = number;
            return {};
        },
        "TIME");
    capture
        ->add_option("--stop-after", command.stopAfter,
                     "ask the library to stop after this much transfer: seconds (3) or a time as --duration's (500ms, "
                     "2min)")
        ->transform(seconds);
    capture
        ->add_option("--rate", command.rate,
                     "--duration's rate, for a board whose rate at the bandwidth setting differs: MB/s (10^6 bytes a "
                     "second; 150, 150MB/s) or MiB/s (143.1MiB/s)")
        ->check(RateCheck())
        ->needs(durationOption);
    // ChooseBoard passes this text to std::stoul, which throws on text that is no number, so a bad
    // index has to be turned away here.
    capture
        ->add_option("--board", command.board,
                     "the board to capture from, by its index in the library's board list: the answer to its "
                     "board prompt, refused before the capture when no board has that index")
        ->check(CLI::Validator([](std::string& text) { return BoardIndexProblem(text); }, "N"));
    capture->add_flag("--print-args", command.printArgs, "print the argument string for RunStream and load nothing");
    rawOption->excludes(capture->add_flag(
        "--unpack", command.unpack,
        "with -o -: standard output carries ci16 at full scale (16-bit little-endian I/Q pairs) in modes 1 to 3: "
        "mode 1 x256, mode 2's 10-bit groups unpacked and x64, mode 3 as it is; refused with a file output, which "
        "keeps the capture as captured (convert makes a full-scale recording of it)"));
    // With no TIME the text stays empty, just as when the option is absent. FindReader therefore
    // asks count() whether it was given, and takes kReaderWaitSeconds for an empty text.
    command.waitOption =
        capture
            ->add_option("--wait-for-reader", command.waitText,
                         "an output that is a named pipe: wait up to TIME (60 s without one) for its reader to open "
                         "it before the capture begins; without this a pipe with no reader is refused at once")
            ->expected(0, 1)
            ->type_name("[TIME]");
    capture->add_flag("--allow-short", command.allowShort,
                      "capture into a file system with less free space than the capture, and end where it is full "
                      "(status 7); without this such a capture is refused (status 14)");
    capture->add_flag("--check-disk", command.checkDisk,
                      "run disk-check at the output's place first, and warn when the capture would overflow the ring");
    capture->add_flag("--stats", command.withStats,
                      "print one JSON line of the capture's figures at the end (standard output)");
    capture->add_option("--error-log", command.errorLog,
                        "keep the library's error-time log at PATH when data errors occurred (without it: beside a "
                        "file output as OUTPUT.iqerrors, and not at all for a device, a pipe or standard output)");
    capture->add_flag("--progress", command.progress,
                      "off a terminal, a progress line every 10 s on standard error (on one, the line is always drawn)");
    return capture;
}

namespace {

// --board N: the board check, then the answer armed for the capture's own
// prompt; `chosen` holds that answer, and must outlive the capture. An exit
// status, once said, when the capture must not run.
Ending ChooseBoard(Exports const& exports, std::string const& board, TerminationWatch& watch,
                   std::unique_ptr<ChosenBoard>& chosen, CaptureOptions& options) {
    // Without --board, options.board stays empty and no board check runs.
    if (board.empty()) return std::nullopt;
    BoardCheck check;
    chosen = ChosenBoard::Check(exports, static_cast<unsigned>(std::stoul(board)), check);
    std::string why;
    // Two ways to fail: with `chosen` null the reason and status are in `check`; with `chosen` set
    // it is Arm that failed, and the reason is in `why`.
    if (!chosen || !chosen->Arm(why)) {
        // The watch is finished before it is asked what it received, so that a signal during the
        // board check is told as the cause, ahead of whatever the check or Arm says.
        watch.Finish();
        std::string const by = watch.Received();
        if (!by.empty())
            std::fprintf(stderr,
                         "vemo-stream: no capture: stopped by %s before the capture began; nothing was written\n",
                         by.c_str());
        else
            std::fprintf(stderr, "vemo-stream: %s\n", chosen ? why.c_str() : check.text.c_str());
        // A signal or a failed Arm gives kExitNotSetUp; a board refused by the check keeps the
        // check's own status.
        int const status = !by.empty() || chosen ? kExitNotSetUp : check.status;
        watch.Done(status);
        return status;
    }
    options.board = chosen->Index();
    return std::nullopt;
}

}  // namespace

// Each step returns an Ending: empty to go on, or the exit status once the user has been told why.
// The order matters: ReadRequest fills `asked`, which the later steps read, and the output is
// checked, then claimed, before the library is loaded, so a refused request never reaches it.
int Run(CaptureCommand const& command, std::string const& library) {
    Asked asked;
    if (Ending const ended = ReadRequest(command, asked)) return *ended;
    if (Ending const ended = CheckOutput(command, asked)) return *ended;
    // The claim, the hold and the reader are declared ahead of the watch and the board's answer,
    // so they are released after them on every return. `options` holds plain pointers to the claim
    // and the reader, which must last until Capture has returned.
    std::unique_ptr<OutputClaim> claim;
    if (Ending const ended = ClaimOutput(asked, command.errorLog, claim)) return *ended;
    std::unique_ptr<StandardOutputHold> hold;
    if (Ending const ended = HoldStandardOutput(asked, hold)) return *ended;
    std::unique_ptr<PipeReader> reader;
    if (Ending const ended = FindReader(command, asked, reader)) return *ended;

    // SIGTERM, and on Windows the console's close, a logoff or a shutdown,
    // end the capture as Ctrl+C does. Watched from before the capture's
    // first thread (the board check's included), which inherits the
    // signal's block, and from before --check-disk's test, which it ends;
    // the library's stop is there to ask once it is loaded.
    std::atomic<void (*)()> libraryStop{nullptr};
    // Declared after libraryStop, which its callback holds by reference: locals are destroyed in
    // reverse order, so the watch goes first.
    std::unique_ptr<TerminationWatch> watch;
    {
        std::string error;
        watch = TerminationWatch::Start(
            [&libraryStop] {
                // Null until the library is loaded, when there is nothing to stop. It is read
                // once, so the pointer tested is the one called.
                if (void (*const stop)() = libraryStop.load()) stop();
            },
            error);
        if (!watch) {
            std::fprintf(stderr, "vemo-stream: no capture: %s\n", error.c_str());
            return kExitNotSetUp;
        }
    }

    // A disk found too slow only brings a warning. The capture is given up when the request has no
    // output file, a signal stops the test, or the test reports that the place cannot be written.
    if (command.checkDisk)
        if (Ending const ended = CheckDisk(asked, *watch)) return *ended;

    // Bandwidth is the third field, so a --raw string with fewer than three has no setting to tell
    // of. 155 runs at 160 MB/s and is announced; 160 runs as typed and is not.
    ScannedRequest const& scan = asked.scan;
    // A setting between two codes runs at the lower code's rate, which the
    // user did not type: said first. --duration's line has said it already.
    if (!command.quiet && command.durationText.empty() && scan.fields >= 3 &&
        BandwidthMBps(scan.bandwidth) != scan.bandwidth)
        std::fprintf(stderr, "vemo-stream: capture at %s\n", BandwidthText(scan.bandwidth).c_str());
    Exports exports;
    if (!LoadChosenLibrary(library, exports)) return kExitNoLibrary;
    CaptureOptions options;
    // A negative value stands for an option not given; 0 is kept as a real limit.
    options.stopAfter = command.stopAfter >= 0 ? std::optional<double>(command.stopAfter) : std::nullopt;
    options.withStats = command.withStats;
    options.errorLog = command.errorLog;
    options.quiet = command.quiet;
    options.toStdout = asked.toStdout;
    options.progress = command.progress;
    options.claim = claim.get();
    // ReadRequest has already refused --unpack for mode 0 and for a file output, so a layout is
    // looked up only for modes 1 to 3 on standard output.
    options.unpack = command.unpack ? LayoutOf(scan.mode) : nullptr;
    options.reader = reader.get();
    // Set before ChooseBoard, the first step after loading that is given the library's functions,
    // so a signal during the board check can already ask for a stop.
    libraryStop.store(exports.stopStream);
    // Lives here rather than in ChooseBoard because the armed answer is needed while Capture runs;
    // declared after `exports`, it is destroyed before it.
    std::unique_ptr<ChosenBoard> chosen;
    if (Ending const ended = ChooseBoard(exports, command.board, *watch, chosen, options)) return *ended;
    int const captured = Capture(exports, asked.args, scan, options, *watch);
    // The watch is told the same status that the process is about to return, as on ChooseBoard's
    // failure path.
    watch->Done(captured);
    return captured;
}

}  // namespace vemo
