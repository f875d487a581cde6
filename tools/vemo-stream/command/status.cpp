// vemo-stream status: PCI_Status(), the board's PCIe link, and what it
// means.
#include <cmath>
#include <cstdio>
#include <string>

#include "command/commands.h"
#include "command/common.h"
#include "exit_status.h"

namespace vemo {

namespace {

int SayStatus(Exports const& exports) {
    float const value = exports.pciStatus();
    std::fflush(stdout);
    std::string meaning;
    int status = kExitOk;
    if (value == -1.0f) {
        std::string const inTheWay = LockObjectsInTheWay();
        meaning = inTheWay.empty() ? "no driver: the library could not be opened"
                                   : "the library could not be opened: " + inTheWay;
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

}  // namespace

CLI::App* Add(CLI::App& app, StatusCommand&) {
    return AddSubcommand(app, "status", "print PCI_Status(), the board's PCIe link, and what it means");
}

int Run(StatusCommand const&, std::string const& library) {
    Exports exports;
    if (!LoadChosenLibrary(library, exports)) return kExitNoLibrary;
    return SayStatus(exports);
}

}  // namespace vemo
