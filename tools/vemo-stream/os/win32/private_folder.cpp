#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/private_folder.h"
#include "os/win32/names.h"

namespace vemo {

using win32::NewName;
using win32::WindowsError;

namespace {

constexpr char kFolderPrefix[] = "vemo-stream-";

// A process id's process has ended: it cannot be opened, or it has an exit code.
bool ProcessEnded(DWORD pid) {
    HANDLE const process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    bool const ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Locked (LockFileEx) for the folder's life: a lock, unlike a process id,
// is let go of by the system however its holder ends.
constexpr char kLockName[] = "vemo-stream.lock";

class Win32FolderHold final : public FolderHold {
public:
    explicit Win32FolderHold(HANDLE file) : file_(file) {}
    ~Win32FolderHold() override { ::CloseHandle(file_); }

private:
    HANDLE file_;
};

// The first byte of the lock file, without waiting.
bool TakeLock(HANDLE file) {
    OVERLAPPED at{};
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

HANDLE OpenLockFile(std::string const& folder, DWORD disposition) {
    return ::CreateFileA((folder + kLockName).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Removes the private folders below `base` (which ends in a separator) that
// no capture holds: a lock file whose lock this process can take. A folder
// without one is an older version's, or one whose maker has not yet taken
// its lock: kept while its process lives (an age rule would remove an older
// version's capture of hours).
void RemoveLeftFolders(std::string const& base) {
    WIN32_FIND_DATAA found{};
    HANDLE const search = ::FindFirstFileA((base + kFolderPrefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> left;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            continue;
        char* end = nullptr;
        unsigned long const pid = std::strtoul(found.cFileName + sizeof kFolderPrefix - 1, &end, 10);
        if (pid == 0 || *end != '-') continue;
        std::string const path = base + found.cFileName + "\\";
        HANDLE const lock = OpenLockFile(path, OPEN_EXISTING);
        if (lock != INVALID_HANDLE_VALUE) {
            // Let go of before the removal, which an open file would stop;
            // no new capture takes a name that exists.
            bool const free = TakeLock(lock);
            ::CloseHandle(lock);
            if (free) left.push_back(path);
        } else if (::GetLastError() == ERROR_FILE_NOT_FOUND && ProcessEnded(pid)) {
            left.push_back(path);
        }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    std::error_code ec;
    for (std::string const& path : left) std::filesystem::remove_all(path, ec);
}

std::string TempFolder() {
    char folder[MAX_PATH + 1];
    DWORD const length = ::GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH) return {};
    return std::string(folder, length);
}

std::string WindowsTempFolder() {
    char folder[MAX_PATH + 1];
    UINT const length = ::GetWindowsDirectoryA(folder, MAX_PATH - 6);
    if (length == 0 || length >= MAX_PATH - 6) return {};
    return std::string(folder, length) + "\\Temp\\";
}

std::atomic<unsigned> namesMade{0};

}  // namespace

std::string win32::NewName() {
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu-%llx%x", kFolderPrefix, static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(::GetTickCount64()), namesMade.fetch_add(1));
    return name;
}

std::vector<std::string> TempFolderVariables() { return {"TMP", "TEMP"}; }

std::optional<std::string> GetVariable(std::string const& name) {
    char value[32768];
    DWORD const length = ::GetEnvironmentVariableA(name.c_str(), value, sizeof value);
    if (length == 0 || length >= sizeof value) return std::nullopt;
    return std::string(value, length);
}

void SetVariable(std::string const& name, std::optional<std::string> const& value) {
    ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

std::unique_ptr<PrivateFolder> PrivateFolder::Make(std::function<std::string(std::string const&)> const& usable,
                                                   std::string& note, std::string& error) {
    std::vector<std::string> bases;
    for (std::string const& base : {TempFolder(), WindowsTempFolder()})
        if (!base.empty() && (bases.empty() || ::_stricmp(bases.front().c_str(), base.c_str()) != 0))
            bases.push_back(base);
    std::string passedOver;
    for (std::string const& base : bases) {
        RemoveLeftFolders(base);
        std::string why;
        // A folder that exists already is someone else's: a new name.
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string const path = base + NewName() + "\\";
            why = usable(path);
            if (!why.empty()) break;
            if (::CreateDirectoryA(path.c_str(), nullptr)) {
                HANDLE const lock = OpenLockFile(path, CREATE_NEW);
                if (lock == INVALID_HANDLE_VALUE || !TakeLock(lock)) {
                    why = "its lock cannot be taken: " + WindowsError(::GetLastError());
                    if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
                    std::error_code ec;
                    std::filesystem::remove_all(path, ec);
                    break;
                }
                auto folder = std::make_unique<PrivateFolder>(path, std::make_unique<Win32FolderHold>(lock));
                why = LogRoomProblem(path);
                if (!why.empty()) break;
                if (!passedOver.empty())
                    note = "the temporary folder " + passedOver + "; the capture's own folder is made below " + base;
                return folder;
            }
            why = WindowsError(::GetLastError());
            if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
        }
        std::string const told = base + " cannot hold the capture's own folder (" + why + ")";
        passedOver += passedOver.empty() ? told : "; " + told;
    }
    error = passedOver.empty() ? "the system names no temporary folder" : passedOver;
    return nullptr;
}

}  // namespace vemo
