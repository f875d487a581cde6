#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/exports.h"

namespace vemo {

namespace {

// The stand-in DLL by the name it was built with, which a copy renamed to
// the product's name (to try a host application without a board) keeps in
// its version resource; a DLL without one by its file's name.
bool IsStandIn(HMODULE module) {
    char path[MAX_PATH + 1];
    DWORD const length = ::GetModuleFileNameA(module, path, MAX_PATH);
    // A path cut short makes the call return MAX_PATH, so that length counts as failure too.
    if (length == 0 || length >= MAX_PATH) return false;
    path[length] = '\0';
    char const* name = std::strrchr(path, '\\');
    name = name != nullptr ? name + 1 : path;
    DWORD ignored = 0;
    DWORD const size = ::GetFileVersionInfoSizeA(path, &ignored);
    // The version resource's name is a pointer into this buffer, which must therefore live until
    // the final comparison.
    std::vector<char> info(size);
    char* original = nullptr;
    UINT originalLength = 0;
    if (size != 0 && ::GetFileVersionInfoA(path, 0, size, info.data()) &&
        ::VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename",
                         reinterpret_cast<void**>(&original), &originalLength) &&
        originalLength > 0)
        name = original;
    return ::_stricmp(name, VEMO_STAND_IN_NAME) == 0;
}

}  // namespace

bool LoadExports(std::string const& path, Exports& exports, std::string& error) {
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "LoadLibraryA failed with error " + std::to_string(::GetLastError());
        return false;
    }
    auto const find = [module](char const* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); };
    exports.pciStatus = reinterpret_cast<float (*)()>(find("PCI_Status"));
    exports.runStream = reinterpret_cast<int (*)(char const*)>(find("RunStream"));
    exports.stopStream = reinterpret_cast<void (*)()>(find("StopStream"));
    exports.transferringData = reinterpret_cast<int (*)()>(find("TransferringData"));
    // By now the table's old pointers are overwritten, perhaps with nulls, and standIn is not yet
    // set, so a caller must not use it after false.
    if (!exports.pciStatus || !exports.runStream || !exports.stopStream || !exports.transferringData) {
        error = "it lacks one of PCI_Status, RunStream, StopStream and TransferringData";
        return false;
    }
    exports.standIn = IsStandIn(module);
    return true;
}

std::string LockObjectsInTheWay() { return {}; }

std::string DefaultLibrary() {
    if (::GetFileAttributesA(VEMO_DEFAULT_LIBRARY) != INVALID_FILE_ATTRIBUTES) return VEMO_DEFAULT_LIBRARY;
    return VEMO_LIBRARY_NAME;
}

}  // namespace vemo
