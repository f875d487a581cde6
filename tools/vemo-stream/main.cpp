// vemo-stream: the host program of the capture library. It loads the library
// at run time, as a host application does, and calls its four exports:
//   vemo-stream capture --size 256 --output capture.bin    RunStream
//   vemo-stream status                                     PCI_Status
//   vemo-stream verify capture.bin                         checks a mode 0 capture
//   vemo-stream disk-check /data                           whether the disk keeps up
//   vemo-stream inspect capture.bin --mode 1               what a capture holds
//   vemo-stream convert capture.bin --mode 1 --to sigmf rec   a SigMF recording
// Each subcommand is a file of command/; this file only wires them to the
// command line and calls the one given.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "command/commands.h"
#include "command/common.h"
#include "exit_status.h"
#include "os/signals.h"
#include "os/standard_streams.h"

int main(int argc, char** argv) {
    using namespace vemo;
    TakeClosedStandardStreams();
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

    // In the order the help lists them.
    CaptureCommand capture;
    DiskCheckCommand diskCheck;
    InspectCommand inspect;
    ConvertCommand convert;
    StatusCommand status;
    VerifyCommand verify;
    CLI::App const* const captureApp = Add(app, capture);
    CLI::App const* const diskCheckApp = Add(app, diskCheck);
    CLI::App const* const inspectApp = Add(app, inspect);
    CLI::App const* const convertApp = Add(app, convert);
    CLI::App const* const statusApp = Add(app, status);
    CLI::App const* const verifyApp = Add(app, verify);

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

    if (*captureApp) return Run(capture, library);
    if (*diskCheckApp) return Run(diskCheck);
    if (*inspectApp) return Run(inspect);
    if (*convertApp) return Run(convert);
    if (*statusApp) return Run(status, library);
    if (*verifyApp) return Run(verify);
    return kExitUsage;
}
