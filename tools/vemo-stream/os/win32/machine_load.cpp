#include <windows.h>

#include "os/machine_load.h"

namespace vemo {

MachineLoad CurrentMachineLoad() {
    MachineLoad load;
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    if (info.dwNumberOfProcessors > 0) load.processors = info.dwNumberOfProcessors;
    return load;
}

}  // namespace vemo
