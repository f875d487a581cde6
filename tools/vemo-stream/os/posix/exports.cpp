#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "library/exports.h"
#include "locks/lock_table_layout.h"
#include "platform/posix/object_files.h"

namespace vemo {

bool LoadExports(std::string const& path, Exports& exports, std::string& error) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* why = ::dlerror();
        error = why != nullptr ? why : "dlopen failed";
        return false;
    }
    exports.pciStatus = reinterpret_cast<float (*)()>(::dlsym(handle, "PCI_Status"));
    exports.runStream = reinterpret_cast<int (*)(char const*)>(::dlsym(handle, "RunStream"));
    exports.stopStream = reinterpret_cast<void (*)()>(::dlsym(handle, "StopStream"));
    exports.transferringData = reinterpret_cast<int (*)()>(::dlsym(handle, "TransferringData"));
    if (!exports.pciStatus || !exports.runStream || !exports.stopStream || !exports.transferringData) {
        error = "it lacks one of PCI_Status, RunStream, StopStream and TransferringData";
        return false;
    }
    // There is no driver for Linux: the library always has the stand-in inside.
    exports.standIn = true;
    return true;
}

std::string LockObjectsInTheWay() {
    for (char const* name : {locks::kMutexName, locks::kSectionName}) {
        char file[platform::posix::kMaxShmName + 1];
        if (!platform::posix::FormatShmObjectName(name, file)) continue;
        std::string const path = std::string("/dev/shm") + file;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        char why[96];
        if (!S_ISREG(st.st_mode))
            std::snprintf(why, sizeof why, "is not a plain file");
        else if (st.st_uid != ::geteuid())
            std::snprintf(why, sizeof why, "belongs to user %u, not to you (user %u)", static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(::geteuid()));
        else if ((st.st_mode & 077) != 0)
            std::snprintf(why, sizeof why, "is open to others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
        else
            continue;
        return "the lock table's file " + path + " " + why + "; its owner or root must remove it";
    }
    return {};
}

// A bare name, which dlopen looks for in LD_LIBRARY_PATH, then in the
// program's run path, then in the system's folders: an installed program
// loads the library installed with it, never a build's that it once came from.
std::string DefaultLibrary() { return VEMO_LIBRARY_NAME; }

}  // namespace vemo
