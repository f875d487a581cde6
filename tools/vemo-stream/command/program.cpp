#include "command/commands.h"
#include "exit_status.h"

namespace vemo {

void Add(CLI::App& app, Program& program) {
    app.description("vemo-stream: records the VEMO capture board's stream to a file through the capture library.");
    app.footer(ExitStatusHelp(""));
    // Every line of the program's own begins with its name, the command
    // line's refusals too; the subcommands take this from the app as they
    // are added.
    app.failure_message([](CLI::App const* from, CLI::Error const& e) {
        return "vemo-stream: " + CLI::FailureMessage::simple(from, e);
    });
    // A path such as /tmp/capture.bin is a file, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.add_option("--library", program.library, "the library to load (default: " VEMO_DEFAULT_LIBRARY_TEXT ")");
    app.set_version_flag("--version", "vemo-stream " VEMO_VERSION);
    app.require_subcommand(1);

    program.captureApp = Add(app, program.capture);
    program.diskCheckApp = Add(app, program.diskCheck);
    program.inspectApp = Add(app, program.inspect);
    program.convertApp = Add(app, program.convert);
    program.statusApp = Add(app, program.status);
    program.verifyApp = Add(app, program.verify);
}

int Run(Program const& program) {
    if (*program.captureApp) return Run(program.capture, program.library);
    if (*program.diskCheckApp) return Run(program.diskCheck);
    if (*program.inspectApp) return Run(program.inspect);
    if (*program.convertApp) return Run(program.convert);
    if (*program.statusApp) return Run(program.status, program.library);
    if (*program.verifyApp) return Run(program.verify);
    return kExitUsage;
}

}  // namespace vemo
