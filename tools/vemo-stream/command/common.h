// What the subcommands share: the checks of options several of them take,
// the refusal of a command line, and loading the library.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "library/exports.h"

namespace vemo {

// Adds the subcommand `name` to `app`, its help ending in its own exit
// statuses.
CLI::App* AddSubcommand(CLI::App& app, std::string const& name, std::string const& description);

// A size as capture's --size takes it (ParseSize), named SIZE in the help.
CLI::Validator SizeCheck();

// A rate in MB/s or MiB/s (ParseRate), named RATE in the help.
CLI::Validator RateCheck();

// A bandwidth setting with or without its unit ("200", "200MB"), left as
// the number CLI::Range then checks.
CLI::Validator BandwidthUnit();

// The help of --size for the commands that read a capture file.
extern char const* const kReadSizeHelp;

// The bytes a --size checked by SizeCheck() asks to read; nothing when the
// option was not given.
std::optional<std::uint64_t> BytesToRead(std::string const& text);

// Says `why` as the program's own line and returns the usage status.
int Refuse(std::string const& why);

// Loads the library at `path` (the build's own when empty) into `exports`;
// false, once the reason is said, when it does not load.
bool LoadChosenLibrary(std::string const& path, Exports& exports);

}  // namespace vemo
