// Windows side of child_process.h and os.h: CreateProcessA with two
// anonymous pipes, a named pipe for the capture's output, a C runtime pipe
// for the writer, and TMP and TEMP.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>

#include "support/child_process.h"
#include "support/os.h"

namespace support {

// Needs no ended flag or reaping: the open process handle keeps the exit code readable and the id
// from being reused until the destructor closes it.
struct ChildProcess::Impl {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE input = nullptr;   // the child's standard input, our writing end
    HANDLE output = nullptr;  // the child's standard output, our reading end
    std::string pending;
};

namespace {

std::string HelperPath() {
    char self[MAX_PATH] = {};
    DWORD const n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A return value equal to the buffer size means the path was cut off, so it is treated as a
    // failure.
    if (n == 0 || n >= MAX_PATH) return {};
    std::string path(self, n);
    // Both separators count, and the last one is kept: C:\build\run.exe becomes
    // C:\build\lock_child.exe.
    return path.substr(0, path.find_last_of("\\/") + 1) + "lock_child.exe";
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(std::vector<std::string> const& args) {
    std::string const path = HelperPath();
    // Windows passes one string rather than an argument array; the quotes keep a path or argument
    // with blanks in one piece.
    std::string commandLine = "\"" + path + "\"";
    for (auto const& a : args) commandLine += " \"" + a + "\"";

    // Only the child's ends are inherited; the tests start one child at a
    // time, so no child gets another one's pipe.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, ourIn = nullptr, ourOut = nullptr, childOut = nullptr;
    // Both ends start out inheritable, and the flag is taken off our two below. A child holding a
    // copy of ourIn would never see the end of its own input.
    if (!::CreatePipe(&childIn, &ourIn, &inherit, 0)) return nullptr;
    if (!::CreatePipe(&ourOut, &childOut, &inherit, 0)) {
        ::CloseHandle(childIn);
        ::CloseHandle(ourIn);
        return nullptr;
    }
    ::SetHandleInformation(ourIn, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(ourOut, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // With this flag all three standard handles are taken from the structure, so the error stream
    // has to be filled in too; the child shares ours.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Handle inheritance must be TRUE here for childIn and childOut to reach the child. The
    // command line is passed as a writable buffer, as the parameter's type demands.
    BOOL const started = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &info);
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    // Our copies of the child's ends are closed by now on either outcome. If childOut stayed open
    // here, Receive could not tell that the child had gone and would wait out its timeout.
    if (!started) {
        ::CloseHandle(ourIn);
        ::CloseHandle(ourOut);
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    auto impl = std::make_unique<Impl>();
    impl->process = info.hProcess;
    impl->processId = info.dwProcessId;
    impl->input = ourIn;
    impl->output = ourOut;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    // Comes first because it still needs the process handle closed below.
    Kill();
    ::CloseHandle(impl_->input);
    ::CloseHandle(impl_->output);
    ::CloseHandle(impl_->process);
}

bool ChildProcess::Send(std::string const& line) {
    std::string const text = line + "\n";
    DWORD written = 0;
    return ::WriteFile(impl_->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool ChildProcess::Receive(std::string& line, std::uint32_t timeoutMs) {
    // The 64-bit tick count does not wrap in practice, so deadlines can be compared directly.
    ULONGLONG const deadline = ::GetTickCount64() + timeoutMs;
    for (;;) {
        std::size_t const end = impl_->pending.find('\n');
        if (end != std::string::npos) {
            line = impl_->pending.substr(0, end);
            // A child writing in text mode ends its lines with "\r\n"; "ok\r\n" must come out as
            // "ok", the same answer as on POSIX.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            impl_->pending.erase(0, end + 1);
            return true;
        }
        // Anonymous pipes cannot be waited on; look, and read only what is
        // there, until the deadline.
        DWORD available = 0;
        // Fails once the child has closed its end and the pipe is drained, which ends the wait
        // early. Output written just before the child ended is still read first.
        if (!::PeekNamedPipe(impl_->output, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) {
            // The deadline counts only while the pipe is empty, so data already there is taken
            // even after it has passed.
            if (::GetTickCount64() >= deadline) return false;
            ::Sleep(1);
            continue;
        }
        char buffer[512];
        DWORD n = 0;
        // Asking for no more than the peek reported keeps ReadFile from blocking. With 700 bytes
        // there, one round takes 512 and the next 188.
        if (!::ReadFile(impl_->output, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) ||
            n == 0)
            return false;
        impl_->pending.append(buffer, n);
    }
}

namespace {

// Ends the process and returns once it is gone with its handles.
bool TerminateAndWait(HANDLE process) {
    // TerminateProcess only starts the end, so the wait is what makes it certain. False can also
    // mean that the process was not gone within 30 seconds.
    return ::TerminateProcess(process, kKilledExitCode) && ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
}

}  // namespace

void ChildProcess::Kill() {
    // A wait of 0 ms only asks whether the child has already ended; if so, its own exit code stays
    // for Wait to report.
    if (::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) return;
    TerminateAndWait(impl_->process);
}

int ChildProcess::Wait(std::uint32_t timeoutMs) {
    // Both a timeout and a failed wait give -1. A child ended by Kill gives kKilledExitCode, 137,
    // the same number the POSIX side works out from SIGKILL.
    if (::WaitForSingleObject(impl_->process, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(impl_->process, &code);
    return static_cast<int>(code);
}

std::uint32_t ChildProcess::processId() const { return impl_->processId; }

bool EndProcessAbruptly(std::uint32_t processId) {
    // TerminateProcess needs the first right and the wait after it the second.
    HANDLE const process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return false;
    bool const ended = TerminateAndWait(process);
    ::CloseHandle(process);
    return ended;
}

// Windows drops a named object when its last handle is closed, so there is nothing to delete.
void RemoveNamedObject(std::string const&) {}

void UseTempFolder(std::string const& folder) {
    ::SetEnvironmentVariableA("TMP", folder.c_str());
    ::SetEnvironmentVariableA("TEMP", folder.c_str());
}

OutputPipe::OutputPipe() {
    static int counter = 0;
    path_ = "\\\\.\\pipe\\vemo-capture-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // Inbound, byte mode, one instance, small buffers: the capture's writes
    // block until the test reads.
    HANDLE pipe = ::CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    // Stored only when valid: the destructor tests for null, while a failed creation returns
    // INVALID_HANDLE_VALUE.
    handle_ = pipe;
    ok_ = true;
}

OutputPipe::~OutputPipe() {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

std::size_t OutputPipe::Read(void* buffer, std::size_t bytes) {
    // The capture has opened the pipe by now; connecting only completes that.
    if (fd_ < 0) {
        ::ConnectNamedPipe(static_cast<HANDLE>(handle_), nullptr);
        // Here fd_ is no descriptor but a mark that the pipe is connected, so later reads skip
        // that step.
        fd_ = 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        DWORD n = 0;
        // Each read is capped at 1 MiB, which keeps the cast to DWORD in range; a request for 3
        // MiB takes at least three rounds.
        DWORD const want = static_cast<DWORD>(bytes - done > (1u << 20) ? (1u << 20) : bytes - done);
        if (!::ReadFile(static_cast<HANDLE>(handle_), static_cast<char*>(buffer) + done, want, &n, nullptr) || n == 0)
            break;
        done += n;
    }
    return done;
}

PipedStandardInput::PipedStandardInput() {
    int fds[2];
    if (::_pipe(fds, 4096, _O_BINARY) != 0) return;
    // The C runtime drops what stdin read ahead.
    std::fflush(stdin);
    // Keeps the original input open under another number, so the destructor can put it back as
    // descriptor 0.
    saved_ = ::_dup(0);
    ::_dup2(fds[0], 0);
    ::_close(fds[0]);
    std::clearerr(stdin);
    // Set last, as the success mark: after a failed _pipe it stays -1 and the destructor restores
    // nothing.
    writeEnd_ = fds[1];
}

PipedStandardInput::~PipedStandardInput() {
    if (writeEnd_ < 0) return;
    // Discards pipe text still buffered in stdin before the original input returns.
    std::fflush(stdin);
    ::_dup2(saved_, 0);
    ::_close(saved_);
    ::_close(writeEnd_);
    std::clearerr(stdin);
}

void PipedStandardInput::Write(std::string const& text) {
    ::_write(writeEnd_, text.data(), static_cast<unsigned>(text.size()));
}

bool MakeFifo(std::string const&) { return false; }

std::string FullDevicePath() { return ""; }

std::string NullDevicePath() { return "NUL"; }

bool OpenTestPipe(TestPipe& pipe) {
    // The C runtime reports a write to a pipe without a reader as EPIPE.
    int fds[2];
    // Binary mode keeps the bytes unchanged, with no line-end translation, so the counts of
    // ReadTestPipe match what was written.
    if (::_pipe(fds, 65536, _O_BINARY) != 0) return false;
    pipe.readEnd = fds[0];
    pipe.writeEnd = ::_fdopen(fds[1], "wb");
    return pipe.writeEnd != nullptr;
}

std::size_t ReadTestPipe(TestPipe& pipe, void* buffer, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        // _read takes an unsigned count but returns an int, so one call asks for at most INT_MAX
        // bytes and the loop fetches the rest.
        std::size_t const chunk = bytes - done < INT_MAX ? bytes - done : INT_MAX;
        int const n = ::_read(pipe.readEnd, static_cast<char*>(buffer) + done, static_cast<unsigned>(chunk));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CloseReadEnd(TestPipe& pipe) {
    if (pipe.readEnd >= 0) ::_close(pipe.readEnd);
    // Makes a second call harmless; without it, that call could close a descriptor number that has
    // since been given out again.
    pipe.readEnd = -1;
}

}  // namespace support
