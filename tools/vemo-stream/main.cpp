// vemo-stream: the host program of the capture library. It loads the library
// at run time, as a host application does, and calls its four exports:
//   vemo-stream capture --size 256 --output capture.bin    RunStream
//   vemo-stream status                                     PCI_Status
//   vemo-stream verify capture.bin                         checks a mode 0 capture
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture_monitor.h"
#include "capture_request.h"
#include "exit_status.h"
#include "host_os.h"
#include "verify.h"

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
        meaning = "no driver: the library could not be opened";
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

// One RunStream call with the progress line and the checks around it.
int Capture(Exports const& exports, std::string const& args, RawScan const& scan, std::optional<double> stopAfter) {
    std::string const logPath = ErrorLogPath();
    FileFacts const logBefore = logPath.empty() ? FileFacts{} : StatFile(logPath);
    std::uint64_t const target = scan.size > 0 ? static_cast<std::uint64_t>(scan.size) * kBufferBytes : 0;

    int result = 0;
    {
        std::unique_ptr<ProgressTerminal> terminal = scan.fields == 6 ? ProgressTerminal::Open() : nullptr;
        CaptureMonitor monitor(exports, terminal.get(), scan.path, target, stopAfter);
        result = exports.runStream(args.c_str());
        monitor.Finish();
        std::fflush(stdout);
        if (terminal) terminal->Close();
    }
    std::fflush(stdout);

    CaptureFacts facts;
    facts.fields = scan.fields;
    facts.size = scan.size;
    facts.result = result;
    FileFacts const logAfter = logPath.empty() ? FileFacts{} : StatFile(logPath);
    facts.errorLogWritten = logAfter.exists && !(logAfter == logBefore);
    facts.errorLogPath = logPath;
    FileFacts const file = scan.path.empty() ? FileFacts{} : StatFile(scan.path);
    // A device or a pipe has no size to compare; a missing file holds nothing.
    facts.fileIsRegular = file.regular || !file.exists;
    facts.fileBytes = file.size;
    Verdict const verdict = Judge(facts, scan.path);
    std::fprintf(stderr, "vemo-stream: %s\n", verdict.text.c_str());
    return verdict.status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vemo-stream: records the VEMO capture board's stream to a file through the capture library."};
    app.footer(kExitStatusHelp);
    // A path such as /tmp/capture.bin is a file, not a Windows-style option.
    app.allow_windows_style_options(false);
    std::string library;
    app.add_option("--library", library,
                   "the library to load (default: " VEMO_DEFAULT_LIBRARY ", else " VEMO_LIBRARY_NAME
                   " found by the system)");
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
    auto* modeOption = capture->add_option("-m,--mode", mode,
                                           "re-packing: 0 as captured, 1 8-bit interleave, 2 10-bit, 3 16-bit")
                           ->check(CLI::Range(0, 3))
                           ->capture_default_str();
    auto* sizeOption = capture->add_option("-s,--size", sizeText,
                                           "length in 4 MiB buffers (256), or in bytes with a unit "
                                           "(1GiB, 512MiB, 4194304B): a whole number of buffers");
    auto* bandwidthOption =
        capture->add_option("-b,--bandwidth", bandwidth, "bandwidth setting, 50 to 200")
            ->check(CLI::Range(50, 200))
            ->capture_default_str();
    auto* haltOption = capture->add_flag("-H,--halt-on-error", halt, "end the capture at the first data error");
    CLI::Option* verboseOption = capture->add_flag("-v,--verbose")->description(
        "the library prints its board list, board report and transfer report (the default)");
    auto* quietOption = capture->add_flag("-q,--quiet", quiet, "the library prints only its failure messages")
                            ->excludes(verboseOption);
    auto* outputOption = capture->add_option("-o,--output", output, "the output file (replaced if it exists)");
    auto* rawOption = capture->add_option("--raw", raw,
                                          "pass \"mode size bandwidth haltOnError verbose path\" to RunStream "
                                          "as it stands, instead of the options above");
    for (CLI::Option* named : std::initializer_list<CLI::Option*>{modeOption, sizeOption, bandwidthOption, haltOption, verboseOption, quietOption, outputOption})
        rawOption->excludes(named);
    CLI::Validator const seconds(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            double const value = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(value >= 0) || !std::isfinite(value))
                return "expected a number of seconds, 0 or more, not \"" + text + "\"";
            return {};
        },
        "SECONDS");
    capture->add_option("--stop-after", stopAfter, "ask the library to stop after this many seconds of transfer")
        ->check(seconds);
    capture->add_flag("--print-args", printArgs, "print the argument string for RunStream and load nothing");

    auto* status = app.add_subcommand("status", "print PCI_Status(), the board's PCIe link, and what it means");

    auto* verify = app.add_subcommand("verify", "check a mode 0 capture of the counting stream word by word");
    std::string file;
    verify->add_option("file", file, "the capture file")->required();

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        int const code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (*verify) return VerifyFile(file, stdout);

    std::string args;
    RawScan scan;
    if (*capture) {
        if (*rawOption) {
            args = raw;
            scan = ScanRaw(raw);
        } else {
            if (sizeText.empty()) return Refuse("capture: --size is required (or --raw)");
            if (output.empty()) return Refuse("capture: --output is required (or --raw)");
            std::string error;
            std::optional<std::int32_t> const size = ParseSize(sizeText, error);
            if (!size) return Refuse(error);
            std::string const problem = PathProblem(output);
            if (!problem.empty()) return Refuse(problem);
            CaptureRequest const request{mode, *size, bandwidth, halt, !quiet, output};
            args = ArgumentString(request);
            scan = ScanRaw(args);
        }
        if (printArgs) {
            std::printf("%s\n", args.c_str());
            return kExitOk;
        }
    }

    Exports exports;
    if (!Load(library.empty() ? DefaultLibrary() : library, exports)) return kExitNoLibrary;
    if (*status) return Status(exports);
    return Capture(exports, args, scan, stopAfter >= 0 ? std::optional<double>(stopAfter) : std::nullopt);
}
