#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "file/stream_unpack.h"
#include "os/standard_streams.h"
#include "os/win32/names.h"

namespace vemo {

using win32::kPipePrefix;
using win32::NewName;
using win32::WindowsError;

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

}  // namespace vemo
