// vemo-stream: the host program of the capture library. It loads the library
// at run time, as a host application does, and calls its four exports:
//   vemo-stream capture --size 256 --output capture.bin    RunStream
//   vemo-stream status                                     PCI_Status
//   vemo-stream verify capture.bin                         checks a mode 0 capture
//   vemo-stream disk-check /data                           whether the disk keeps up
//   vemo-stream inspect capture.bin --mode 1               what a capture holds
//   vemo-stream convert capture.bin --mode 1 --to sigmf rec   a SigMF recording
// Each subcommand is a file of command/, gathered on one command line by
// command/program.cpp; this file only parses it and runs the one given.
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
    CLI::App app;
    Program program;
    Add(app, program);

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

    return Run(program);
}
