// The exit statuses of vemo-stream, one number per outcome, so a script can
// tell a capture that lost data from one that was merely stopped.
#pragma once

#include <string>
#include <string_view>

namespace vemo {

enum ExitStatus : int {
    kExitOk = 0,             // capture ran to its end, link reported, file whole
    kExitPatternBroken = 1,  // verify: the count breaks (or the file is empty)
    kExitUsage = 2,          // the command line was refused; nothing was captured or written
    kExitNoLibrary = 3,      // the library could not be loaded
    kExitNotSetUp = 4,       // capture: RunStream answered 1, 0 or -1 .. -7
    kExitEndedEarly = 5,     // capture: fewer halves than asked (stopped, Ctrl+C)
    kExitDataErrors = 6,     // capture: the library logged data errors
    kExitWriteFailed = 7,    // capture: the file holds less than the halves counted
    kExitUnreadable = 8,     // verify, inspect, convert: the file cannot be read
    kExitDiskSlow = 9,       // disk-check: the disk falls behind the board
    kExitNoDriver = 10,      // status: -1
    kExitNoBoard = 11,       // status: -2
    kExitBusy = 12,          // status: -3
    kExitUnknownLink = 13,   // status: a value of no known meaning
    kExitCannotWrite = 14,   // disk-check, convert: the test file or the output cannot be written
    kExitLayout = 15,        // inspect, convert: the file is not whole groups of its mode
};

// The table above as the help texts show it: the program's --help lists
// every status with the subcommands it belongs to, each subcommand's --help
// only its own.
struct ExitStatusLine {
    int status;
    char const* commands;  // the subcommands that end with it, space-separated; empty: all
    char const* meaning;
};
inline constexpr ExitStatusLine kExitStatusLines[] = {
    {kExitOk, "capture", "the capture ran to its end (or, with size 0, the board report was printed)"},
    {kExitOk, "status", "the link was reported"},
    {kExitOk, "verify", "the file is whole: the count never breaks"},
    {kExitOk, "disk-check", "the disk keeps up with the board"},
    {kExitOk, "inspect", "the file was read"},
    {kExitOk, "convert", "the recording was written"},
    {kExitPatternBroken, "verify", "the count breaks somewhere, or the file is empty"},
    {kExitUsage, "", "the command line was refused (nothing was captured or written)"},
    {kExitUsage, "capture", "the output names no file's place: its folder is missing or not a folder, or it is a folder"},
    {kExitNoLibrary, "capture status", "the library could not be loaded"},
    {kExitNotSetUp, "capture", "not set up (RunStream answered 1, 0 or -1 to -7)"},
    {kExitNotSetUp, "capture", "the output file is another capture's: that process holds its lock (nothing was loaded)"},
    {kExitEndedEarly, "capture", "ended early (stopped, Ctrl+C, SIGQUIT, SIGTERM, SIGHUP); the file holds the halves counted"},
    {kExitDataErrors, "capture", "data errors occurred (the library wrote its iqerrors log)"},
    {kExitWriteFailed, "capture", "the file is shorter than the halves counted (a write failed)"},
    {kExitWriteFailed, "capture",
     "the file is longer than the halves counted (another writer mixed data into it), or its flush to the disk failed"},
    {kExitUnreadable, "verify inspect convert", "the file cannot be read"},
    {kExitDiskSlow, "disk-check", "the disk falls behind the board"},
    {kExitNoDriver, "status", "no driver: the library could not be opened (-1)"},
    {kExitNoBoard, "status", "no board found (-2)"},
    {kExitBusy, "status", "busy: a capture or another status query has the library open (-3)"},
    {kExitUnknownLink, "status", "a value of no known meaning"},
    {kExitCannotWrite, "capture", "--check-disk: its test file cannot be written (nothing was captured)"},
    {kExitCannotWrite, "capture", "the output cannot be written (permission, a read-only file system; nothing was loaded)"},
    {kExitCannotWrite, "capture", "the output's file system has less free space than the capture (without --allow-short)"},
    {kExitCannotWrite, "disk-check", "the test file cannot be written (nothing is left behind)"},
    {kExitCannotWrite, "convert", "the recording cannot be written (nothing is left behind)"},
    {kExitLayout, "inspect convert", "the file is not a whole number of its mode's groups"},
};

inline bool ExitStatusBelongsTo(ExitStatusLine const& line, std::string_view command) {
    std::string_view rest = line.commands;
    if (rest.empty()) return true;
    while (!rest.empty()) {
        std::size_t const space = rest.find(' ');
        if (rest.substr(0, space) == command) return true;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return false;
}

// `command` empty: the program's whole table, each line naming its
// subcommands.
inline std::string ExitStatusHelp(std::string_view command) {
    std::string text = "Exit status:\n";
    for (ExitStatusLine const& line : kExitStatusLines) {
        if (!command.empty() && !ExitStatusBelongsTo(line, command)) continue;
        std::string number = std::to_string(line.status);
        text += "  " + number + std::string(4 - number.size(), ' ');
        if (command.empty() && *line.commands != '\0') {
            std::string names = line.commands;
            for (std::size_t at = names.find(' '); at != std::string::npos; at = names.find(' ', at + 2))
                names.replace(at, 1, ", ");
            text += names + ": ";
        }
        text += std::string(line.meaning) + "\n";
    }
    return text;
}

}  // namespace vemo
