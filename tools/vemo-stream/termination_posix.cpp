// SIGTERM during a capture, taken by sigwait on a thread of the host's own:
// no work in signal context, and the library's threads, started from the
// main thread after the block, never see the signal.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "termination.h"

namespace vemo {
namespace {

constexpr auto kStopRepeat = std::chrono::milliseconds(50);

sigset_t TermOnly() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    return set;
}

class PosixTerminationWatch final : public TerminationWatch {
public:
    PosixTerminationWatch(std::function<void()> stop, sigset_t saved) : stop_(std::move(stop)), saved_(saved) {}
    ~PosixTerminationWatch() override { Finish(); }

    bool Begin(std::string& error) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (std::system_error const& e) {
            error = std::string("no thread to watch for SIGTERM: ") + e.what();
            return false;
        }
        return true;
    }

    void Finish() override {
        if (finished_) return;
        finished_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            // A watch still waiting in sigwait takes this one, finds it is
            // to end, and does not count it.
            if (!received_.load()) ::pthread_kill(thread_.native_handle(), SIGTERM);
            thread_.join();
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    std::string Received() const override { return received_.load() ? "SIGTERM" : ""; }

    void Done(int) override {}

private:
    void Run() {
        sigset_t const set = TermOnly();
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (finishing_) return;
        received_.store(true);
        while (!finishing_) {
            lock.unlock();
            stop_();
            lock.lock();
            wake_.wait_for(lock, kStopRepeat, [this] { return finishing_; });
        }
    }

    std::function<void()> stop_;
    sigset_t saved_;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::atomic<bool> received_{false};
    std::thread thread_;
};

// SIGTERM ignored by whoever started the program: it stays ignored, and
// nothing is watched.
class IgnoredTermination final : public TerminationWatch {
public:
    void Finish() override {}
    std::string Received() const override { return {}; }
    void Done(int) override {}
};

}  // namespace

std::unique_ptr<TerminationWatch> TerminationWatch::Start(std::function<void()> stop, std::string& error) {
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
        return std::make_unique<IgnoredTermination>();
    sigset_t const term = TermOnly();
    sigset_t saved;
    if (int const failed = ::pthread_sigmask(SIG_BLOCK, &term, &saved); failed != 0) {
        error = std::string("cannot block SIGTERM: ") + std::strerror(failed);
        return nullptr;
    }
    auto watch = std::make_unique<PosixTerminationWatch>(std::move(stop), saved);
    // On failure the watch's Finish, run as it goes, unblocks the signal again.
    if (!watch->Begin(error)) return nullptr;
    return watch;
}

}  // namespace vemo
