#include "command/common.h"

#include <cstdio>

#include "capture/disk_check.h"
#include "capture/request.h"
#include "exit_status.h"

namespace vemo {

CLI::App* AddSubcommand(CLI::App& app, std::string const& name, std::string const& description) {
    CLI::App* const command = app.add_subcommand(name, description);
    command->footer(ExitStatusHelp(name));
    return command;
}

namespace {

// Passes what `parse` reads, and says its error otherwise.
template <typename Parse>
CLI::Validator ReadBy(Parse parse, char const* name) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            std::string error;
            return parse(text, error) ? std::string() : error;
        },
        name);
}

}  // namespace

CLI::Validator SizeCheck() { return ReadBy(ParseSize, "SIZE"); }

CLI::Validator RateCheck() { return ReadBy(ParseRate, "RATE"); }

// The library truncates a setting to a code of ten: 155 is code 4, 160 MB/s.
CLI::Validator BandwidthUnit() {
    return CLI::Validator([](std::string& text) { return BandwidthUnitProblem(text); }, "");
}

// A device has no length to read to; a regular file and a pipe are read
// to their end, or to SIZE when that comes first.
char const* const kReadSizeHelp =
    "how much to read, as capture's --size: needed for a device, which may never end (a pipe is read to its "
    "end)";

std::optional<std::uint64_t> BytesToRead(std::string const& text) {
    std::string error;
    if (text.empty()) return std::nullopt;
    // Checked by the option already.
    return static_cast<std::uint64_t>(*ParseSize(text, error)) * kBufferBytes;
}

int Refuse(std::string const& why) {
    std::fprintf(stderr, "vemo-stream: %s\n", why.c_str());
    return kExitUsage;
}

bool LoadChosenLibrary(std::string const& path, Exports& exports) {
    std::string const file = path.empty() ? DefaultLibrary() : path;
    std::string error;
    if (LoadExports(file, exports, error)) return true;
    std::fprintf(stderr, "vemo-stream: cannot load the library %s: %s\n", file.c_str(), error.c_str());
    return false;
}

}  // namespace vemo
