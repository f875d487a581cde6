// Fixtures of the tests that claim locks: named objects of a test's own, a raw
// view of a table's section, a thread that keeps its identity across steps,
// and the conversation with the lock_child helper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "locks/lock_table_layout.h"
#include "locks/shared_lock_table.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace support {

// Names of a mutex and a section that belong to this test alone (process id
// and a counter), so the test controls who holds them. While it lives, the
// tables created in this process use them; its end restores the real names
// and removes what the objects left behind.
class PrivateObjects {
public:
    PrivateObjects();
    ~PrivateObjects();
    PrivateObjects(PrivateObjects const&) = delete;
    PrivateObjects& operator=(PrivateObjects const&) = delete;

    std::string const& mutexName() const { return mutexName_; }
    std::string const& sectionName() const { return sectionName_; }

private:
    std::string mutexName_;
    std::string sectionName_;
};

#if !defined(_WIN32)
// The file in /dev/shm behind the named object `name` of user `uid` (by
// default the calling user).
std::string ObjectFile(std::string const& name);
std::string ObjectFile(std::string const& name, unsigned uid);
#endif

// A lock name no other test process uses.
std::string UniqueLockName(char const* what);

// A view of a table's section as another program sees it, opened by name
// through the platform calls. It holds the section like any table does, so
// open it after the table whose creation the test watches.
class RawTable {
public:
    explicit RawTable(std::string const& sectionName);
    ~RawTable();
    RawTable(RawTable const&) = delete;
    RawTable& operator=(RawTable const&) = delete;

    bool ok() const { return view_ != nullptr; }
    bool existed() const { return existed_; }
    locks::LockTableHeader& header() { return *static_cast<locks::LockTableHeader*>(view_); }
    locks::LockSlot& slot(std::uint32_t index);
    int CountHeld(locks::LockKey const& key);
    // Index of the held slot with the key, or -1.
    int Find(locks::LockKey const& key);
    int CountHeldBy(std::uint32_t processId);

private:
    platform::Handle section_ = nullptr;
    void* view_ = nullptr;
    bool existed_ = false;
};

// A thread that runs the steps given to it one after the other, so a test
// can act as one and the same thread at several points.
class Worker {
public:
    Worker();
    ~Worker();
    // Runs the step on the worker and returns its result when it is done.
    template <class F>
    auto Run(F step) -> decltype(step()) {
        return Post(std::move(step)).get();
    }
    // Starts the step on the worker; the future gives its result.
    template <class F>
    auto Post(F step) -> std::future<decltype(step())> {
        auto task = std::make_shared<std::packaged_task<decltype(step())()>>(std::move(step));
        auto result = task->get_future();
        Enqueue([task] { (*task)(); });
        return result;
    }

private:
    void Enqueue(std::function<void()> step);

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> steps_;
    bool done_ = false;
    std::thread thread_;
};

// A reusable meeting point for a fixed number of threads. std::barrier is
// not used: the mingw-w64 build of libstdc++ loses its wake-ups under wine.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}
    // Blocks until all parties have arrived in this round.
    void ArriveAndWait();

private:
    std::mutex lock_;
    std::condition_variable all_;
    int const parties_;
    int arrived_ = 0;
    unsigned long round_ = 0;
};

// The lock_child helper, on the real names or on the given ones.
std::unique_ptr<ChildProcess> StartChild();
std::unique_ptr<ChildProcess> StartChild(PrivateObjects const& objects);

// How long a test waits for a child told to exit (or to die) to be gone: a
// child under an instrumented build on a busy machine can take seconds to
// end, and only a hung one comes near this.
inline constexpr std::uint32_t kChildEndMs = 60000;

// Sends one command and returns the child's one-line answer ("<no answer>"
// when none comes within a generous bound).
std::string Ask(ChildProcess& child, std::string const& command);

// The code a call raised, 0 when it returned.
template <class F>
int RaisedCode(F call) {
    try {
        call();
        return 0;
    } catch (locks::LockRegistryError const& e) {
        return e.code();
    }
}

}  // namespace support
