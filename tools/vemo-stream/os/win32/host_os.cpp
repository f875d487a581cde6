#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "file/hex_text.h"
#include "os/host_os.h"
#include "library/report_reader.h"
#include "file/stream_unpack.h"

namespace vemo {

namespace {

// The stand-in DLL by the name it was built with, which a copy renamed to
// the product's name (to try a host application without a board) keeps in
// its version resource; a DLL without one by its file's name.
bool IsStandIn(HMODULE module) {
    char path[MAX_PATH + 1];
    DWORD const length = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    path[length] = '\0';
    char const* name = std::strrchr(path, '\\');
    name = name != nullptr ? name + 1 : path;
    DWORD ignored = 0;
    DWORD const size = ::GetFileVersionInfoSizeA(path, &ignored);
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

namespace {

std::int64_t Ticks(FILETIME const& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// A name such as NUL or CON can answer the attribute query like a file of
// no size, so what it is comes from the opened handle's own type.
bool IsDiskFile(std::string const& path) {
    HANDLE const handle = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    bool const disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    ::CloseHandle(handle);
    return disk;
}

}  // namespace

FileFacts StatFile(std::string const& path) {
    FileFacts facts;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        if (!IsDiskFile(path)) facts.exists = true;
        return facts;
    }
    facts.exists = true;
    facts.regular =
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 && IsDiskFile(path);
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.modified = Ticks(data.ftLastWriteTime);
    facts.changed = Ticks(data.ftCreationTime);
    return facts;
}

namespace {

std::string WindowsError(DWORD code) { return "Windows error " + std::to_string(code); }

class Win32NewFile final : public NewFile {
public:
    Win32NewFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~Win32NewFile() override { ::CloseHandle(file_); }
    bool Write(void const* data, std::size_t length, std::string& error) override {
        auto const* p = static_cast<char const*>(data);
        while (length > 0) {
            DWORD const ask = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
            DWORD done = 0;
            if (!::WriteFile(file_, p, ask, &done, nullptr) || done == 0) {
                error = "writing " + path_ + " failed: " + WindowsError(::GetLastError());
                return false;
            }
            p += done;
            length -= done;
        }
        return true;
    }
    bool Sync(std::string& error) override {
        if (::FlushFileBuffers(file_)) return true;
        error = "flushing " + path_ + " to the disk failed: " + WindowsError(::GetLastError());
        return false;
    }

private:
    HANDLE file_;
    std::string path_;
};

class BcryptSha512 final : public Sha512 {
public:
    BcryptSha512(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash) : algorithm_(algorithm), hash_(hash) {}
    ~BcryptSha512() override {
        ::BCryptDestroyHash(hash_);
        ::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void Update(void const* data, std::size_t length) override {
        auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
        while (length > 0) {
            ULONG const piece = length > (1u << 30) ? (1u << 30) : static_cast<ULONG>(length);
            ::BCryptHashData(hash_, p, piece, 0);
            p += piece;
            length -= piece;
        }
    }
    std::string HexDigest() override {
        UCHAR digest[64];
        ::BCryptFinishHash(hash_, digest, sizeof digest, 0);
        return HexText(digest, sizeof digest);
    }

private:
    BCRYPT_ALG_HANDLE algorithm_;
    BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(std::string const& path, std::string& error, Kind kind) {
    DWORD const flags =
        kind == Kind::Scratch ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL;
    // Deleting on close needs the right to delete.
    DWORD const access = kind == Kind::Scratch ? GENERIC_WRITE | DELETE : GENERIC_WRITE;
    // Others may delete it while it is open (it goes once closed), which
    // is how an interrupted conversion removes its partial output.
    HANDLE const file = ::CreateFileA(path.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create " + path + ": " + WindowsError(::GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32NewFile>(file, path);
}

std::unique_ptr<Sha512> Sha512::Create(std::string& error) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0) < 0) {
        error = "BCrypt has no SHA-512";
        return nullptr;
    }
    if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
        error = "BCrypt cannot start a SHA-512 hash";
        return nullptr;
    }
    return std::make_unique<BcryptSha512>(algorithm, hash);
}

void IgnoreWriteSignals() {}

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kFolderPrefix[] = "vemo-stream-";

bool StartsWithNoCase(std::string const& text, char const* prefix) {
    std::size_t const length = std::strlen(prefix);
    return text.size() >= length && ::_strnicmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

OutputKind KindOfOutput(std::string const& path) {
    if (StartsWithNoCase(path, kPipePrefix)) return OutputKind::Pipe;
    HANDLE const handle = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return OutputKind::File;
    DWORD const type = ::GetFileType(handle);
    ::CloseHandle(handle);
    if (type == FILE_TYPE_CHAR) return OutputKind::Device;
    if (type == FILE_TYPE_PIPE) return OutputKind::Pipe;
    return OutputKind::File;
}

namespace {

// Whether `path` is the file `standard` is: both disk files of one volume
// and one index. Pipes and the console have no such identity.
bool IsFileOf(std::string const& path, DWORD standard) {
    HANDLE const stream = ::GetStdHandle(standard);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE || ::GetFileType(stream) != FILE_TYPE_DISK) return false;
    HANDLE const file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    bool const same = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &a) &&
                      ::GetFileInformationByHandle(stream, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(file);
    return same;
}

// Whether `path` names the console: CON or CONOUT$, in any folder, of any
// case, with an extension, a colon or trailing spaces, also behind \\.\.
bool NamesConsole(std::string const& path) {
    std::size_t const slash = path.find_last_of("\\/");
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (slash == std::string::npos && name.size() > 2 && name[1] == ':') name = name.substr(2);
    std::size_t const dot = name.find_first_of(".:");
    if (dot != std::string::npos) name.resize(dot);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return _stricmp(name.c_str(), "CON") == 0 || _stricmp(name.c_str(), "CONOUT$") == 0;
}

// Empty when the standard stream `which` is open; otherwise what it is.
std::string UnusableState(DWORD which) {
    HANDLE const stream = ::GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return "closed";
    ::SetLastError(NO_ERROR);
    if (::GetFileType(stream) == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return "not open";
    return {};
}

}  // namespace

bool IsStandardOutput(std::string const& path) { return IsFileOf(path, STD_OUTPUT_HANDLE); }

std::string OwnTextProblem(std::string const& path) {
    if (NamesConsole(path))
        return path + " is the console, where vemo-stream's own text goes, which would land in the capture's data; "
                      "use -o - to stream the capture to standard output";
    if (IsFileOf(path, STD_ERROR_HANDLE))
        return path + " is standard error, where vemo-stream's own text goes, which would land in the capture's "
                      "data; send standard error elsewhere, or the capture to another file";
    return {};
}

std::string StandardOutputProblem() {
    for (DWORD const which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        std::string const state = UnusableState(which);
        if (!state.empty())
            return std::string("standard ") + (which == STD_OUTPUT_HANDLE ? "output" : "error") + " is " + state +
                   ": the capture's stream needs standard output and its text standard error, both open for writing";
    }
    return {};
}

namespace {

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

// A name no one else would take: the process id, the time and a count.
std::string NewName() {
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu-%llx%x", kFolderPrefix, static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(::GetTickCount64()), namesMade.fetch_add(1));
    return name;
}

}  // namespace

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

namespace {

// The relay of --output -: a named pipe of one instance, which only this
// process serves; the library connects to it when it opens its output. A
// write to standard output that a stalled consumer holds cannot be made to
// wait less, so once a hurried end's grace has run out a guard thread
// cancels it (CancelSynchronousIo) and disconnects the library's pipe, so
// that its writes fail. Where a write cannot be cancelled (wine's pipes), the
// relay's thread is left behind in it, with the state it uses, until the
// process ends.
class Win32StreamRelay final : public StreamRelay {
    struct State {
        State(std::string p, HANDLE in, HANDLE o, RelayHooks h, FileLayout const* unpack)
            : path(std::move(p)),
              pipe(in),
              out(o),
              hooks(std::move(h)),
              unpacker(unpack ? std::make_unique<StreamUnpacker>(*unpack) : nullptr) {}
        ~State() {
            ::CloseHandle(pipe);
            ::CloseHandle(out);
            if (self != nullptr) ::CloseHandle(self);
        }
        std::string const path;
        HANDLE const pipe;
        HANDLE const out;  // standard output as it was: it carries the library's text meanwhile
        RelayHooks const hooks;
        std::unique_ptr<StreamUnpacker> const unpacker;  // --unpack; the relay's thread's alone
        std::atomic<bool> connected{false};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> abandoned{false};
        std::mutex mutex;
        std::condition_variable wake;
        bool ended = false;      // the relay's thread is through
        bool guardDone = false;  // the guard is to end
        std::string failure;     // set by the relay's thread before `ended`
        std::string hurriedBy;   // set by the guard before `abandoned`
        HANDLE self = nullptr;   // the relay's thread, for the guard's cancel
    };

public:
    Win32StreamRelay(std::string path, HANDLE pipe, HANDLE out, RelayHooks hooks, FileLayout const* unpack)
        : state_(std::make_shared<State>(std::move(path), pipe, out, std::move(hooks), unpack)),
          thread_([state = state_] { Run(*state); }),
          guard_([this] { Guard(*state_); }) {}
    ~Win32StreamRelay() override { Finish(); }
    std::string const& Path() const override { return state_->path; }
    std::uint64_t Bytes() const override { return state_->bytes.load(); }
    void Finish() override {
        if (finished_) return;
        finished_ = true;
        State& state = *state_;
        // A library that never opened the pipe leaves the thread waiting for
        // a client: this process is one, with nothing to say.
        if (!state.connected.load()) {
            HANDLE const client = ::CreateFileA(state.path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr);
            if (client != INVALID_HANDLE_VALUE) ::CloseHandle(client);
        }
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            // Once the grace has run out, a second more for the cancel to land.
            while (!state.ended) {
                if (state.abandoned.load()) {
                    state.wake.wait_for(lock, std::chrono::seconds(1), [&] { return state.ended; });
                    break;
                }
                state.wake.wait_for(lock, std::chrono::milliseconds(100));
            }
            ended = state.ended;
            failure_ = state.failure;
            state.guardDone = true;
        }
        state.wake.notify_all();
        guard_.join();
        if (ended)
            thread_.join();
        else
            thread_.detach();
        if (state.abandoned.load())
            failure_ = "the consumer had not taken the rest " + std::to_string(kRelayGraceSeconds) + " s after " +
                       state.hurriedBy + ", so the relay let go of it";
    }
    std::string Failure() const override { return failure_; }
    bool Abandoned() const override { return state_->abandoned.load(); }

private:
    static void Run(State& state) {
        HANDLE self = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.self = self;
        }
        std::string failure;
        if (!::ConnectNamedPipe(state.pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
            failure = "the library's pipe took no client: " + WindowsError(::GetLastError());
        state.connected.store(true);
        std::vector<char> buffer(1u << 20);
        std::vector<std::uint8_t> unpacked;
        std::uint64_t written = 0;
        bool begun = false;
        while (failure.empty() && !state.abandoned.load()) {
            DWORD got = 0;
            if (!::ReadFile(state.pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0)
                break;
            if (!begun && state.hooks.begun) state.hooks.begun();
            begun = true;
            char const* data = buffer.data();
            if (state.unpacker) {
                unpacked.clear();
                state.unpacker->Take(reinterpret_cast<std::uint8_t const*>(buffer.data()), got, unpacked);
                data = reinterpret_cast<char const*>(unpacked.data());
                got = static_cast<DWORD>(unpacked.size());
            }
            DWORD at = 0;
            while (at < got && !state.abandoned.load()) {
                DWORD put = 0;
                if (!::WriteFile(state.out, data + at, got - at, &put, nullptr) || put == 0) {
                    DWORD const code = ::GetLastError();
                    if (state.abandoned.load()) break;
                    failure = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED
                                  ? "Broken pipe"
                                  : WindowsError(code);
                    break;
                }
                at += put;
                written += put;
                state.bytes.store(state.unpacker ? state.unpacker->CaptureBytesOf(written) : written);
            }
        }
        if (failure.empty() && state.unpacker && state.unpacker->Pending() > 0 && !state.abandoned.load())
            failure = PartialGroupText(state.unpacker->Pending());
        // With the pipe disconnected, the library's next write fails.
        ::DisconnectNamedPipe(state.pipe);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.failure = failure;
            state.ended = true;
        }
        state.wake.notify_all();
    }

    static void Guard(State& state) {
        std::unique_lock<std::mutex> lock(state.mutex);
        std::optional<std::chrono::steady_clock::time_point> deadline;
        while (!state.guardDone) {
            state.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return state.guardDone; });
            if (state.guardDone || state.ended) continue;
            if (!deadline && state.hooks.hurried) {
                std::string by = state.hooks.hurried();
                if (!by.empty()) {
                    state.hurriedBy = std::move(by);
                    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayGraceSeconds);
                }
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                if (!state.abandoned.exchange(true)) ::DisconnectNamedPipe(state.pipe);
                // Again at every turn: a write may begin just after a cancel.
                if (state.self != nullptr) ::CancelSynchronousIo(state.self);
                state.wake.notify_all();
            }
        }
    }

    std::shared_ptr<State> state_;
    bool finished_ = false;
    std::string failure_;
    std::thread thread_;
    std::thread guard_;
};

}  // namespace

std::unique_ptr<StreamRelay> StreamRelay::Open(PrivateFolder const&, RelayHooks hooks, std::string& error,
                                               FileLayout const* unpack) {
    std::string const path = std::string(kPipePrefix) + NewName();
    HANDLE const pipe = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, 0, 1u << 20, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        error = "cannot make the pipe " + path + ": " + WindowsError(::GetLastError());
        return nullptr;
    }
    HANDLE out = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetCurrentProcess(), &out, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        error = "cannot take standard output: " + WindowsError(::GetLastError());
        ::CloseHandle(pipe);
        return nullptr;
    }
    return std::make_unique<Win32StreamRelay>(path, pipe, out, std::move(hooks), unpack);
}

namespace {

bool SamePlace(COORD a, COORD b) { return a.X == b.X && a.Y == b.Y; }

// The library prints through the C runtime's standard output, which a host
// cannot hook, but which this program shares with it (msvcrt.dll): its
// descriptor 1 and the process's standard output handle are pointed at a
// pipe for the call, and one thread hands each chunk to the reader of the
// library's text and passes on what it returns. A console loses the
// library's colour so (the attribute is set on the pipe, which has none);
// the relay sets it again around the data-error lines.
//
// The progress line is drawn into the console of standard error with
// WriteConsoleOutputCharacterA, which leaves the cursor where it is, under
// the lock the relay holds while it writes: the cursor then moves only by
// someone else's output, and the line is never drawn in the middle of it.
// Once the cursor has moved, the line ends, and only the cells that still
// show its own characters are blanked, so nothing written over them is lost.
class Win32LibraryOutput final : public LibraryOutput {
public:
    explicit Win32LibraryOutput(LibraryText& text) : text_(text) {}
    ~Win32LibraryOutput() override { Close(); }
    bool Tap(bool toStandardError, std::string& error);
    void Arm() override;
    bool Draw(std::string const& text) override;
    bool OnTerminal() const override { return console_ != nullptr; }
    bool Say(std::function<std::string(LibraryReport const&)> const& line) override;
    void Close() override;

private:
    void Forward();
    void PassLocked(std::vector<PassedText> const& pieces);
    void ArmLocked();
    void EndLocked(COORD cursor);
    void Blank(SHORT fromColumn);

    LibraryText& text_;
    HANDLE read_ = nullptr;
    int realOut_ = -1;
    HANDLE destination_ = nullptr;
    bool destinationConsole_ = false;
    bool destinationFailed_ = false;
    std::thread forwarder_;
    std::mutex mutex_;
    bool closed_ = false;

    HANDLE console_ = nullptr;  // standard error's console, for the progress line
    COORD origin_{};
    SHORT width_ = 0;
    std::string drawn_;
    bool armed_ = false;
    bool ended_ = false;
    bool lineStart_ = true;  // the library's text passed on so far ends a line
};

bool Win32LibraryOutput::Tap(bool toStandardError, std::string& error) {
    HANDLE const errorHandle = ::GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (errorHandle != nullptr && errorHandle != INVALID_HANDLE_VALUE &&
        ::GetConsoleScreenBufferInfo(errorHandle, &info))
        console_ = errorHandle;
    std::fflush(stdout);
    realOut_ = ::_dup(1);
    if (realOut_ < 0) {
        error = "standard output is not open";
        return false;
    }
    destination_ = toStandardError ? errorHandle : reinterpret_cast<HANDLE>(::_get_osfhandle(realOut_));
    DWORD mode = 0;
    destinationConsole_ = ::GetConsoleMode(destination_, &mode) != 0;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read_, &write, nullptr, 0)) {
        error = "no pipe: " + WindowsError(::GetLastError());
        return false;
    }
    // Text mode, as standard output has: the line ends the library writes
    // reach the user as they always did.
    int const fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_TEXT);
    if (fd < 0 || ::_dup2(fd, 1) != 0) {
        error = "cannot take standard output";
        if (fd >= 0) ::_close(fd); else ::CloseHandle(write);
        return false;
    }
    ::_close(fd);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    // Each print leaves at once, so that the prompt is seen before the
    // answer is read and nothing waits in a buffer when the process ends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    forwarder_ = std::thread([this] { Forward(); });
    return true;
}

void Win32LibraryOutput::PassLocked(std::vector<PassedText> const& pieces) {
    for (PassedText const& piece : pieces) {
        if (piece.bytes.empty()) continue;
        if (piece.afterMark && !armed_) ArmLocked();
        if (armed_ && !ended_) {
            CONSOLE_SCREEN_BUFFER_INFO info{};
            COORD cursor = origin_;
            if (::GetConsoleScreenBufferInfo(console_, &info)) cursor = info.dwCursorPosition;
            EndLocked(cursor);
        }
        ended_ = ended_ || armed_;
        if (destinationFailed_) continue;
        if (piece.red && destinationConsole_) ::SetConsoleTextAttribute(destination_, 4);
        DWORD at = 0;
        while (at < piece.bytes.size()) {
            DWORD put = 0;
            if (!::WriteFile(destination_, piece.bytes.data() + at, static_cast<DWORD>(piece.bytes.size() - at), &put,
                             nullptr) ||
                put == 0) {
                destinationFailed_ = true;
                break;
            }
            at += put;
        }
        if (piece.red && destinationConsole_) ::SetConsoleTextAttribute(destination_, 7);
        lineStart_ = piece.bytes.back() == '\n';
    }
    // The mark arms the line also when nothing follows it yet.
    if (text_.Marked() && !armed_) ArmLocked();
}

void Win32LibraryOutput::Forward() {
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Take(std::string_view(buffer, got)));
    }
}

// The line is drawn where the cursor stands once the transfer is seen.
void Win32LibraryOutput::ArmLocked() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console_ == nullptr || ended_ || !::GetConsoleScreenBufferInfo(console_, &info)) return;
    origin_ = info.dwCursorPosition;
    width_ = static_cast<SHORT>(info.dwSize.X - origin_.X - 1);
    armed_ = width_ > 0;
}

void Win32LibraryOutput::Arm() {
    DWORD put = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(::_get_osfhandle(1)), "", 1, &put, nullptr);
}

void Win32LibraryOutput::Blank(SHORT fromColumn) {
    if (fromColumn >= static_cast<SHORT>(drawn_.size())) return;
    std::string shown(drawn_.size() - static_cast<std::size_t>(fromColumn), '\0');
    DWORD count = 0;
    COORD const at{static_cast<SHORT>(origin_.X + fromColumn), origin_.Y};
    if (!::ReadConsoleOutputCharacterA(console_, shown.data(), static_cast<DWORD>(shown.size()), at, &count)) return;
    if (shown.compare(0, count, drawn_, static_cast<std::size_t>(fromColumn), count) != 0) return;
    std::string const spaces(count, ' ');
    ::WriteConsoleOutputCharacterA(console_, spaces.data(), count, at, &count);
}

void Win32LibraryOutput::EndLocked(COORD cursor) {
    ended_ = true;
    if (drawn_.empty()) return;
    if (cursor.Y == origin_.Y && cursor.X >= origin_.X) {
        // The output went on along the line: what lies past the cursor is ours.
        Blank(static_cast<SHORT>(cursor.X - origin_.X));
        return;
    }
    // The output left the line: blank the longest tail still showing ours.
    std::string shown(drawn_.size(), '\0');
    DWORD count = 0;
    if (!::ReadConsoleOutputCharacterA(console_, shown.data(), static_cast<DWORD>(shown.size()), origin_, &count))
        return;
    SHORT from = static_cast<SHORT>(count);
    while (from > 0 && shown[static_cast<std::size_t>(from) - 1] == drawn_[static_cast<std::size_t>(from) - 1]) --from;
    Blank(from);
}

bool Win32LibraryOutput::Draw(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (console_ == nullptr || ended_ || closed_) return false;
    if (!armed_) return true;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(console_, &info) || !SamePlace(info.dwCursorPosition, origin_)) {
        EndLocked(info.dwCursorPosition);
        return false;
    }
    std::string line = text.substr(0, static_cast<std::size_t>(width_));
    std::size_t const visible = line.size();
    if (line.size() < drawn_.size()) line.append(drawn_.size() - line.size(), ' ');
    DWORD written = 0;
    ::WriteConsoleOutputCharacterA(console_, line.data(), static_cast<DWORD>(line.size()), origin_, &written);
    drawn_ = line.substr(0, visible);
    return true;
}

bool Win32LibraryOutput::Say(std::function<std::string(LibraryReport const&)> const& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !lineStart_) return false;
    // Through the C runtime, in text mode, as the program's other messages.
    std::string const text = line(text_.Report()) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return true;
}

void Win32LibraryOutput::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (armed_ && !ended_) {
            CONSOLE_SCREEN_BUFFER_INFO info{};
            COORD cursor = origin_;
            if (::GetConsoleScreenBufferInfo(console_, &info)) cursor = info.dwCursorPosition;
            EndLocked(cursor);
        }
    }
    std::fflush(stdout);
    if (realOut_ >= 0) {
        // Descriptor 1 lets go of the pipe, whose reader then sees its end.
        ::_dup2(realOut_, 1);
        ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
        DWORD mode = 0;
        bool const console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
        std::setvbuf(stdout, nullptr, console ? _IONBF : _IOFBF, BUFSIZ);
    }
    if (forwarder_.joinable()) forwarder_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Finish());
    }
    if (read_ != nullptr) ::CloseHandle(read_);
    read_ = nullptr;
    if (realOut_ >= 0) ::_close(realOut_);
    realOut_ = -1;
}

}  // namespace

std::unique_ptr<LibraryOutput> LibraryOutput::Open(LibraryText& text, bool toStandardError, std::string& error) {
    auto output = std::make_unique<Win32LibraryOutput>(text);
    if (!output->Tap(toStandardError, error)) {
        output->Close();
        return nullptr;
    }
    return output;
}

namespace {

// Runs on a thread of its own while the program goes on; a file still open
// (created with FILE_SHARE_DELETE) goes once the process has closed it.
BOOL WINAPI RemoveOnConsoleEvent(DWORD) {
    for (char const* path : RemovedIfInterrupted::armed)
        if (path != nullptr) ::DeleteFileA(path);
    return FALSE;  // the next handler, the system's own, ends the process
}

}  // namespace

RemovedIfInterrupted::RemovedIfInterrupted() { ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, TRUE); }

RemovedIfInterrupted::~RemovedIfInterrupted() {
    ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, FALSE);
    for (char const* volatile& path : armed) path = nullptr;
}

std::FILE* BinaryStandardInput(OutputKind& kind) {
    HANDLE const in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE || ::_fileno(stdin) < 0) return nullptr;
    DWORD const type = ::GetFileType(in);
    kind = type == FILE_TYPE_CHAR ? OutputKind::Device : type == FILE_TYPE_PIPE ? OutputKind::Pipe : OutputKind::File;
    // Text mode would end a capture at its first 0x1A byte and drop every CR
    // before an LF.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    return stdin;
}

}  // namespace vemo
