/*
 * Runs a helper executable with its standard input and output on two anonymous pipes. The
 * constructor makes the pipes, hands one end of each to the child by inheritance and sets started_
 * only once the process exists. ReadLine blocks on the output pipe, while Finish closes the input,
 * waits and keeps the exit code for later calls.
 */
#include <windows.h>

#include "child_process.h"

namespace board::test {

namespace {

std::string OwnFolder() {
    char path[MAX_PATH];
    DWORD const n = ::GetModuleFileNameA(nullptr, path, sizeof path);
    // A result that fills the buffer means the path was cut, so it is treated like a failure.
    if (n == 0 || n >= sizeof path) return ".";
    std::string own(path, n);
    return own.substr(0, own.find_last_of("\\/"));
}

// Takes the member by reference and nulls it, so closing the same one again does nothing.
void Close(void*& handle) {
    if (handle != nullptr) ::CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

ChildProcess::ChildProcess(std::string const& program, std::vector<std::string> const& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        ::CloseHandle(inRead);
        ::CloseHandle(inWrite);
        return;
    }
    // The parent's ends stay with the parent, or the child would hold its
    // own input open and never see it end.
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    input_ = inWrite;
    output_ = outRead;

    std::string command = "\"" + OwnFolder() + "\\" + program + "\"";
    for (std::string const& a : args) command += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the child to get its pipe ends. The parent then closes its
    // own copies: with outWrite still open here, ReadLine would never see the output end.
    BOOL const ok = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                     &info);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    if (!ok) return;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    started_ = true;
}

ChildProcess::~ChildProcess() {
    Finish();
    Close(output_);
}

std::string ChildProcess::ReadLine() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    // Once the child's end is closed and the pipe is empty, ReadFile fails and the line read so
    // far is returned.
    while (output_ != nullptr && ::ReadFile(output_, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') break;
        if (c != '\r') line += c;
    }
    return line;
}

int ChildProcess::Finish() {
    Close(input_);
    if (started_) {
        started_ = false;
        DWORD code = 0;
        bool const ended = ::WaitForSingleObject(process_, kChildEndDeadlineMs) == WAIT_OBJECT_0;
        if (!ended) ::TerminateProcess(process_, 1);
        // A child that had to be terminated reports -1, not the 1 passed to TerminateProcess.
        exitCode_ = ended && ::GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
        Close(process_);
    }
    return exitCode_;
}

}  // namespace board::test
