// vemo-stream inspect FILE --mode M: what a capture file holds.
#include <cstdio>

#include "command/commands.h"
#include "command/common.h"
#include "file/inspect.h"

namespace vemo {

CLI::App* Add(CLI::App& app, InspectCommand& command) {
    CLI::App* const inspect = AddSubcommand(app, "inspect", "print what a capture file holds");
    inspect->add_option("file", command.file, "the capture file, or - for standard input")->required();
    inspect->add_option("-m,--mode", command.mode, "the capture's re-packing, 0 to 3")
        ->required()
        ->check(CLI::Range(0, 3));
    inspect->add_option("-s,--size", command.sizeText, kReadSizeHelp)->check(SizeCheck());
    return inspect;
}

int Run(InspectCommand const& command) {
    return InspectFile(command.file, command.mode, BytesToRead(command.sizeText), stdout);
}

}  // namespace vemo
