// vemo-stream verify FILE: checks a mode 0 capture of the counting stream.
#include <cstdio>

#include "command/commands.h"
#include "command/common.h"
#include "file/verify.h"

namespace vemo {

CLI::App* Add(CLI::App& app, VerifyCommand& command) {
    CLI::App* const verify = AddSubcommand(app, "verify", "check a mode 0 capture of the counting stream word by word");
    verify->add_option("file", command.file, "the capture file, or - for standard input")->required();
    verify->add_option("-s,--size", command.sizeText, kReadSizeHelp)->check(SizeCheck());
    return verify;
}

int Run(VerifyCommand const& command) { return VerifyFile(command.file, BytesToRead(command.sizeText), stdout); }

}  // namespace vemo
