// The library's four exports as a host application reaches them: the file
// loaded at run time, never linked. One implementation per system
// (os/posix/exports.cpp, os/win32/exports.cpp), chosen by the build.
#pragma once

#include <string>

namespace vemo {

struct Exports {
    float (*pciStatus)() = nullptr;
    int (*runStream)(char const*) = nullptr;
    void (*stopStream)() = nullptr;
    int (*transferringData)() = nullptr;
    bool standIn = false;  // the library is the stand-in, whose board is a thread of this process
};

// Loads the library file at `path` as a host application does (dlopen,
// LoadLibraryA) and looks up its four exports. False, with `error` saying
// why, when the file does not load or lacks one of them. The library stays
// loaded for the life of the process. On Linux every build of the library
// is the stand-in; on Windows the one whose version resource names
// vemostream-sim.dll as its original file, whatever it is called now.
bool LoadExports(std::string const& path, Exports& exports, std::string& error);

// What stands in the way of the library's lock table when the library
// cannot be opened: on POSIX a file of this user's named lock objects in
// /dev/shm that the library refuses (another user's, not a plain file, or
// open to others), said in one phrase that names it; empty when there is
// none (always on Windows, whose objects are the system's).
std::string LockObjectsInTheWay();

// The product library of the build this program came from, when that file
// is still there; otherwise its bare file name, for the system's own search.
std::string DefaultLibrary();

}  // namespace vemo
