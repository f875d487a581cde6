/*
 * Points the temp-folder variables at a private folder from Enter until Leave puts the saved
 * values back; the destructor calls Leave before it deletes the folder, and ignores a failed
 * delete.
 */
#include <filesystem>

#include "host_os.h"

namespace vemo {

PrivateFolder::~PrivateFolder() {
    Leave();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void PrivateFolder::Enter() {
    if (entered_) return;
    std::string const folder = path_.substr(0, path_.size() - 1);
    saved_.clear();
    for (std::string const& name : TempFolderVariables()) {
        saved_.push_back({name, GetVariable(name)});
        SetVariable(name, folder);
    }
    entered_ = true;
}

void PrivateFolder::Leave() {
    if (!entered_) return;
    for (Saved const& saved : saved_) SetVariable(saved.name, saved.value);
    entered_ = false;
}

}  // namespace vemo
