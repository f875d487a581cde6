// The exit statuses of vemo-stream, one number per outcome, so a script can
// tell a capture that lost data from one that was merely stopped.
#pragma once

namespace vemo {

enum ExitStatus : int {
    kExitOk = 0,             // capture ran to its end, link reported, file whole
    kExitPatternBroken = 1,  // verify: the count breaks (or the file is empty)
    kExitUsage = 2,          // the command line was refused; nothing was run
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

// The table above as the help text shows it.
inline constexpr char kExitStatusHelp[] =
    "Exit status:\n"
    "  0   the capture ran to its end / the link was reported / the file is whole\n"
    "  1   verify: the count breaks somewhere, or the file is empty\n"
    "  2   the command line was refused (nothing was run)\n"
    "  3   the library could not be loaded\n"
    "  4   capture: not set up (RunStream answered 1, 0 or -1 to -7)\n"
    "  5   capture: ended early (stopped, Ctrl+C); the file holds the halves counted\n"
    "  6   capture: data errors occurred (the library wrote its iqerrors log)\n"
    "  7   capture: the file is shorter than the halves counted (a write failed)\n"
    "  8   verify, inspect, convert: the file cannot be read\n"
    "  9   disk-check (and capture --check-disk): the disk falls behind the board\n"
    "  10  status: no driver: the library could not be opened (-1)\n"
    "  11  status: no board found (-2)\n"
    "  12  status: busy: a capture or another status query has the library open (-3)\n"
    "  13  status: a value of no known meaning\n"
    "  14  disk-check, convert: the test file or the output cannot be written (nothing is left behind)\n"
    "  15  inspect, convert: the file is not a whole number of its mode's groups\n";

}  // namespace vemo
