/*
 * Reads the one-minute load average and the number of online processors; a figure the system does
 * not give leaves its field untouched.
 */
#include <stdlib.h>
#include <unistd.h>

#include "os/machine_load.h"

namespace vemo {

MachineLoad CurrentMachineLoad() {
    MachineLoad load;
    double averages[1] = {};
    if (::getloadavg(averages, 1) == 1) load.loadAverage = averages[0];
    long const online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) load.processors = static_cast<unsigned>(online);
    return load;
}

}  // namespace vemo
