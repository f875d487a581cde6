// The machine's load as the system tells it. On the stand-in the board is a
// thread of the capturing process itself, so a loaded machine loses data
// where a real board would not; a capture that lost data says so with these
// figures. One implementation per system, chosen by the build.
#pragma once

#include <optional>

namespace vemo {

struct MachineLoad {
    std::optional<double> loadAverage;   // runnable threads over the last minute (getloadavg)
    std::optional<unsigned> processors;  // processors online
};

// What the system tells now; a figure it does not tell stays empty (the
// load average on Windows, which keeps none).
MachineLoad CurrentMachineLoad();

}  // namespace vemo
