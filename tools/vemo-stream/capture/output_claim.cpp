/*
 * Puts together the exit status and the wording for an output that is refused before the library
 * is loaded. Most of it only formats what the caller found out; OutputPlaceProblem alone looks at
 * the file system, and OpenRefusal uses its answer for both the text and the status.
 */
#include "capture/output_claim.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vemo {

namespace fs = std::filesystem;

OutputRefusal NoReaderRefusal(std::string const& path, double seconds, bool waited, std::string const& note) {
    char time[32];
    std::snprintf(time, sizeof time, "%g s", seconds);
    std::string text = waited ? "no reader opened the named pipe " + path + " within " + time +
                                    " (--wait-for-reader); start its reader, or give a longer wait "
                                    "(--wait-for-reader=TIME)"
                              : "the named pipe " + path +
                                    " has no reader yet; start its reader first, or give --wait-for-reader[=TIME] "
                                    "to wait for one (" +
                                    std::to_string(static_cast<int>(kReaderWaitSeconds)) + " s without a TIME)";
    if (!note.empty()) text += ": " + note;
    return {kExitNotSetUp, text + "; nothing was written"};
}

// Uses the error-code forms of the file system calls, so a path that cannot be looked at does not
// throw.
std::string OutputPlaceProblem(std::string const& path) {
    std::error_code ec;
    fs::path const given(path);
    if (fs::is_directory(given, ec)) return path + " is a folder; the output must be a file";
    fs::path const folder = given.parent_path();
    // A bare name goes in the current folder, which is there.
    if (folder.empty() || folder == given.root_path()) return {};
    fs::file_status const status = fs::status(folder, ec);
    // Tested without regard to the error code, which may be set for a missing folder too.
    if (status.type() == fs::file_type::not_found) return "there is no folder " + folder.string() + " for " + path;
    // For "a.txt/out.bin" with a.txt a regular file, this names a.txt. Any other failure to look
    // at the folder gives no answer, and the reason of the open has to stand alone.
    if (!ec && status.type() != fs::file_type::directory)
        return folder.string() + " is not a folder, so " + path + " cannot be made in it";
    return {};
}

// Gives for example "process 4120 (vemo-stream)"; without a process id the program's name is not
// used.
std::string OutputHolderText(std::optional<std::uint64_t> pid, std::string const& program) {
    if (!pid) return "another process";
    std::string text = "process " + std::to_string(*pid);
    if (!program.empty()) text += " (" + program + ")";
    return text;
}

OutputRefusal HeldRefusal(std::string const& path, std::string const& holder) {
    return {kExitNotSetUp, path + " is the output of another capture: " + holder +
                               " holds its lock; nothing was loaded, and the file was left as it is"};
}

// A fault found in the place outweighs the caller's pathWrong: a missing folder ends as kExitUsage
// even when that is false, while a file without write permission in a good folder ends as
// kExitCannotWrite.
OutputRefusal OpenRefusal(std::string const& path, std::string const& reason, bool pathWrong) {
    std::string const place = OutputPlaceProblem(path);
    std::string text = "cannot open the output " + path + " for writing: " + reason;
    if (!place.empty()) text += " (" + place + ")";
    text += "; nothing was loaded or written";
    return {pathWrong || !place.empty() ? kExitUsage : kExitCannotWrite, text};
}

}  // namespace vemo
