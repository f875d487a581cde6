// What the Windows bodies share: the words of a Windows error, and the
// names of the capture's own folders and pipes.
#pragma once

#include <windows.h>

#include <string>

namespace vemo::win32 {

inline std::string WindowsError(DWORD code) { return "Windows error " + std::to_string(code); }

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// A name no one else would take, for a folder or a pipe: the process id,
// the time and a count (private_folder.cpp).
std::string NewName();

}  // namespace vemo::win32
