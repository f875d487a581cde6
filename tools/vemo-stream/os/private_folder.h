// A capture's own temporary folder, where the library writes its error-time
// log. What all systems share is in private_folder.cpp; making and finding
// the folders, and the variables that name them, in posix/private_folder.cpp
// and win32/private_folder.cpp, chosen by the build.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

// What marks a capture's own folder as live: a lock on a file in it, held
// for the folder's life (POSIX: an open-file-description lock; Windows:
// LockFileEx), which the system lets go of however the capture ends.
class FolderHold {
public:
    virtual ~FolderHold() = default;
};

// Empty when `folder` (ending in the separator) has room for the library's
// error-time log, tried by writing a file of the log's largest size there
// and removing it; otherwise why not.
std::string LogRoomProblem(std::string const& folder);

// A folder of one capture's own below the temporary folder, which only this
// user may enter (POSIX: made by mkdtemp, mode 0700; Windows: a new folder
// of a name no one had, below %TEMP%). The library writes its error-time log
// there, so no other capture, and nothing planted in the shared temporary
// folder, can mix with it. Removed, with all it holds, when destroyed.
class PrivateFolder {
public:
    // `usable` says why a folder's path would not serve (empty when it
    // would). The system's temporary folder is tried first ($TMPDIR, else
    // /tmp; on Windows GetTempPathA's), then /tmp (the Windows folder's
    // Temp); `note` tells the user when the first was passed over. A folder
    // without room for the error-time log does not serve (LogRoomProblem).
    // nullptr, with `error` set, when none serves. Folders of this kind that
    // no capture holds (a capture killed, in whatever PID namespace) are
    // removed on the way.
    static std::unique_ptr<PrivateFolder> Make(std::function<std::string(std::string const&)> const& usable,
                                               std::string& note, std::string& error);
    // Takes over `path` (ending in the separator), made for it, and the
    // hold on it, let go of before the folder is removed.
    PrivateFolder(std::string path, std::unique_ptr<FolderHold> hold)
        : path_(std::move(path)), hold_(std::move(hold)) {}
    ~PrivateFolder();
    PrivateFolder(PrivateFolder const&) = delete;
    PrivateFolder& operator=(PrivateFolder const&) = delete;
    std::string const& Path() const { return path_; }
    // Points the process's temporary folder (TMPDIR; TMP and TEMP, which
    // GetTempPathA reads) at this folder; Leave puts back what was there.
    // Call both on the main thread, with no other thread reading the
    // environment.
    void Enter();
    void Leave();

private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::string path_;
    std::unique_ptr<FolderHold> hold_;
    bool entered_ = false;
    std::vector<Saved> saved_;
};

// The variables the system's temporary folder is named by, and one
// variable read and set (nothing: not set).
std::vector<std::string> TempFolderVariables();
std::optional<std::string> GetVariable(std::string const& name);
void SetVariable(std::string const& name, std::optional<std::string> const& value);

}  // namespace vemo
