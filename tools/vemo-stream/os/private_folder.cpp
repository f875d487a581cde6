#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/private_folder.h"

namespace vemo {

namespace {

// The most the library's log can take: 256 times of "%.3f\n" (a day's
// seconds are 10 characters so), or "Err", with room to spare.
constexpr std::size_t kLogRoomBytes = 8192;
constexpr char kProbeName[] = "room-probe";

}  // namespace

std::string LogRoomProblem(std::string const& folder) {
    std::string const path = folder + kProbeName;
    std::FILE* const probe = std::fopen(path.c_str(), "wb");
    if (probe == nullptr) return std::string("no file can be written there: ") + std::strerror(errno);
    std::vector<char> const bytes(kLogRoomBytes, '0');
    errno = 0;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), probe) == bytes.size();
    written = std::fflush(probe) == 0 && written;
    int const failure = errno;
    written = std::fclose(probe) == 0 && written;
    std::remove(path.c_str());
    if (written) return {};
    return "no room for the error-time log of " + std::to_string(kLogRoomBytes) +
           " bytes: " + std::strerror(failure != 0 ? failure : errno);
}

PrivateFolder::~PrivateFolder() {
    Leave();
    // The hold goes first: Windows removes no file that is still open.
    hold_.reset();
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
